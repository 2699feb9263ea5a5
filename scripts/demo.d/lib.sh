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
