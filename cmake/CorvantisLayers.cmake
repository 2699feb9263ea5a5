# The layers of the source tree, bottom to top: a source file may include headers of its own layer
# and of the layers below it, never of a layer above. Each row: layer name, then the paths under
# the source root that belong to it. A path ending in "/" is a folder (with its subfolders), any
# other path is the stem of a file ("corvantis/cancellation" is cancellation.hpp and
# cancellation.cpp). The longest matching path decides, and every source file must match a row.
set(CORVANTIS_LAYERS
  "common|corvantis/common/"
  "io|corvantis/db/ corvantis/net/"
  "utils|corvantis/utils/"
  "core|corvantis/core/"
  "clients|corvantis/clients/"
  "stores|corvantis/stores/"
  "models|corvantis/llm/"
  "providers|corvantis/vectorstores/ corvantis/kgraph/"
  "caching|corvantis/cache/"
  "memory|corvantis/agents/memory/"
  "context|corvantis/context/"
  "registry|corvantis/registry/"
  "orchestrators|corvantis/agents/ corvantis/cancellation corvantis/bootstrap corvantis/bootstrap_main
                corvantis/aimsplitter corvantis/aimsplitter_main"
  "health|corvantis/health/"
  "codegen|corvantis/code_gen/")
