#!/usr/bin/env bash
# Builds: corvantis-chat-host fake-openai fake-milvus
# One request through the hierarchical orchestrator (corvantis-chat-host --hierarchical), twice,
# against the project's fake OpenAI-compatible service: a scripted coordinator plans four stages;
# the retrieval stage searches thread memory, the processing stage saves a note there (found by
# the second request), the decision stage upserts a fact. Memory tiers and the fact graph live in
# a temporary data directory, the vector store in the fake Milvus server.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/scripts/demo.d"
if [[ -d "$build/bin" ]]; then bin="$(cd "$build/bin" && pwd)"; else bin="$root/$build/bin"; fi
source "$here/lib.sh"
require_programs hierarchical "$bin" corvantis-chat-host fake-openai fake-milvus
work="$(mktemp -d)"
start_chat_fakes "$bin" "$here/95-hierarchical.json" "$work"
port="$FAKE_PORT"
milvus_uri="$FAKE_MILVUS_URI"

# The settings the request means, in the settings file the host reads; the service address and
# the placeholder key come from the environment.
write_chat_settings "$work" "$milvus_uri"

ask() {
  (cd "$work" && env -u CV_CONFIG_FILE -u LLM_PROVIDER -u OPENAI_MODEL -u MILVUS_URI -u CV_DATA_DIR \
     OPENAI_BASE_URL="http://127.0.0.1:$port/v1" OPENAI_API_KEY=demo-placeholder-key \
     "$bin/corvantis-chat-host" --hierarchical --user demo --thread t1 --org demo_org --show-steps \
     "What should I drink this afternoon?" 2>>"$work/hier.log") \
    || { echo "hierarchical chat host failed:"; cat "$work/hier.log"; exit 1; }
}
echo
echo "=== Hierarchical request: corvantis-chat-host --hierarchical against the fake model on port $port"
echo "    (settings file: $work/corvantis.toml)"
ask
echo "--- the same request again: the retrieval stage now finds the note the first one saved"
ask | grep -E "data_retrieval output|Reply:"
grep -v "^$" "$work/hier.log" | cut -c1-160 > "$work/hier.short" || true
echo "(its warnings, $(wc -l < "$work/hier.short") lines, went to a log file)"
head -2 "$work/hier.short" | sed "s/^/    log: /"
