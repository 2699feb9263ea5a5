# Shared by the demonstrations: start the project's fake OpenAI-compatible service with a script
# and export its base URL. Usage: start_fake_openai BIN_DIR SCRIPT.json WORK_DIR
start_fake_openai() {
  local bin="$1" script="$2" work="$3"
  "$bin/fake-openai" --port 0 --script "$script" > "$work/fake.port" &
  FAKE_PID=$!
  for _ in $(seq 50); do [[ -s "$work/fake.port" ]] && break; sleep 0.1; done
  FAKE_PORT="$(head -1 "$work/fake.port")"
  export OPENAI_BASE_URL="http://127.0.0.1:$FAKE_PORT/v1"
}

# Ends the demonstration quietly (status 0) unless every named program is built in BIN_DIR.
# Usage: require_programs DEMO_NAME BIN_DIR PROGRAM...
require_programs() {
  local name="$1" bin="$2" p
  shift 2
  for p in "$@"; do
    if [[ ! -x "$bin/$p" ]]; then
      echo "($name demo skipped: $p is not built; build with tests to get the fake services)"
      exit 0
    fi
  done
}

# Shared by the chat demonstrations: the fake OpenAI-compatible service with a script (as
# start_fake_openai) and the fake Milvus server, both stopped and WORK_DIR removed when the
# demonstration ends. Sets FAKE_PORT and FAKE_MILVUS_URI. Usage: start_chat_fakes BIN_DIR SCRIPT.json WORK_DIR
start_chat_fakes() {
  local bin="$1" script="$2" work="$3" line
  start_fake_openai "$bin" "$script" "$work"
  coproc MILVUS { exec "$bin/fake-milvus"; }
  FAKE_MILVUS_PID=$MILVUS_PID
  trap "kill \$FAKE_PID \$FAKE_MILVUS_PID 2>/dev/null || true; rm -rf $(printf %q "$work")" EXIT
  read -r line <&"${MILVUS[0]}"
  FAKE_MILVUS_URI="${line#listening on }"
}

# Shared by the chat demonstrations: the settings a chat host run means, in WORK_DIR/corvantis.toml,
# the settings file the host reads from its working directory (the model provider and name and the
# data directory are read only from there): the fake model's name, WORK_DIR/data, the fake Milvus.
# Usage: write_chat_settings WORK_DIR MILVUS_URI
write_chat_settings() {
  local work="$1" milvus_uri="$2"
  cat > "$work/corvantis.toml" <<TOML
LLM_PROVIDER = "openai"
OPENAI_MODEL = "demo-model"
DATA_DIR = "$work/data"

[MILVUS]
URI = "$milvus_uri"
TOML
}

# The start of a chat demonstration, in the calling script: resolves BUILD (its first argument)
# to BIN, skips the demonstration unless the chat host and the fakes are built, starts the fakes
# with SCRIPT.json in a new WORK directory and writes the settings file there.
# Sets build, here, bin, work, port and milvus_uri. Usage: chat_demo_start NAME SCRIPT.json BUILD
chat_demo_start() {
  local name="$1" script="$2"
  build="${3:-build}"
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  local root; root="$(cd "$here/../.." && pwd)"
  if [[ -d "$build/bin" ]]; then bin="$(cd "$build/bin" && pwd)"; else bin="$root/$build/bin"; fi
  require_programs "$name" "$bin" corvantis-chat-host fake-openai fake-milvus
  work="$(mktemp -d)"
  start_chat_fakes "$bin" "$here/$script" "$work"
  port="$FAKE_PORT"
  milvus_uri="$FAKE_MILVUS_URI"
  write_chat_settings "$work" "$milvus_uri"
}

# Runs the chat host in WORK with the settings file only (settings of the calling shell that the
# host would read are unset), the fake model's address and the placeholder key; its standard
# error is appended to LOG. Usage: run_chat_host LOG ARG...
run_chat_host() {
  local log="$1"
  shift
  (cd "$work" && env -u CV_CONFIG_FILE -u LLM_PROVIDER -u OPENAI_MODEL -u MILVUS_URI -u CV_DATA_DIR \
     OPENAI_API_KEY=demo-placeholder-key OPENAI_BASE_URL="http://127.0.0.1:$port/v1" \
     "$bin/corvantis-chat-host" "$@" 2>>"$log")
}
