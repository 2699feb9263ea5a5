#!/usr/bin/env bash
# Builds: corvantis-chat-host fake-openai fake-milvus
# The main job: one chat turn through the supervisor orchestrator (examples/chat_host.cpp).
# No model service is reachable on a fresh machine without a key, so the turn runs against the
# project's fake OpenAI-compatible service (a scripted planner and agent: one subtask that calls
# the registry's calculator tool) and the fake Milvus server for the vector-store warm-up.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/scripts/demo.d"
if [[ -d "$build/bin" ]]; then bin="$(cd "$build/bin" && pwd)"; else bin="$root/$build/bin"; fi
source "$here/lib.sh"
require_programs chat "$bin" corvantis-chat-host fake-openai fake-milvus
work="$(mktemp -d)"
start_chat_fakes "$bin" "$here/90-chat.json" "$work"
port="$FAKE_PORT"
milvus_uri="$FAKE_MILVUS_URI"

# The settings the turn means, in the settings file the host reads. The OpenAI client takes its
# service address from the environment (OPENAI_BASE_URL), and the placeholder key stays there too.
write_chat_settings "$work" "$milvus_uri"

echo
echo "=== Chat turn: corvantis-chat-host against the fake model on port $port and fake Milvus at $milvus_uri"
echo "    (settings file: $work/corvantis.toml)"
(cd "$work" && env -u CV_CONFIG_FILE -u LLM_PROVIDER -u OPENAI_MODEL -u MILVUS_URI -u CV_DATA_DIR \
   OPENAI_API_KEY=demo-placeholder-key OPENAI_BASE_URL="http://127.0.0.1:$port/v1" \
   "$bin/corvantis-chat-host" --user demo --thread t1 --org demo_org --show-steps "What is 6 times 7?" \
   2>"$work/chat.log") || { echo "chat host failed:"; cat "$work/chat.log"; exit 1; }
grep -v "^$" "$work/chat.log" | cut -c1-160 > "$work/chat.short" || true
echo "(its warnings, $(wc -l < "$work/chat.short") lines, went to a log file; nothing is saved in the thread yet, so its memory summary is empty)"
head -3 "$work/chat.short" | sed "s/^/    log: /"
