#!/usr/bin/env bash
# Builds: corvantis-chat-host fake-openai fake-milvus
# The main job: one chat turn through the supervisor orchestrator (examples/chat_host.cpp).
# No model service is reachable on a fresh machine without a key, so the turn runs against the
# project's fake OpenAI-compatible service (a scripted planner and agent: one subtask that calls
# the registry's calculator tool) and the fake Milvus server for the vector-store warm-up.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# The settings the turn means go to the settings file the host reads; the OpenAI client takes its
# service address from the environment (OPENAI_BASE_URL), and the placeholder key stays there too.
chat_demo_start chat 90-chat.json "${1:-build}"

echo
echo "=== Chat turn: corvantis-chat-host against the fake model on port $port and fake Milvus at $milvus_uri"
echo "    (settings file: $work/corvantis.toml)"
run_chat_host "$work/chat.log" --user demo --thread t1 --org demo_org --show-steps "What is 6 times 7?" \
  || { echo "chat host failed:"; cat "$work/chat.log"; exit 1; }
grep -v "^$" "$work/chat.log" | cut -c1-160 > "$work/chat.short" || true
echo "(its warnings, $(wc -l < "$work/chat.short") lines, went to a log file; nothing is saved in the thread yet, so its memory summary is empty)"
head -3 "$work/chat.short" | sed "s/^/    log: /"
