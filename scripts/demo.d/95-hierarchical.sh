#!/usr/bin/env bash
# Builds: corvantis-chat-host fake-openai fake-milvus
# One request through the hierarchical orchestrator (corvantis-chat-host --hierarchical), twice,
# against the project's fake OpenAI-compatible service: a scripted coordinator plans four stages;
# the retrieval stage searches thread memory, the processing stage saves a note there (found by
# the second request), the decision stage upserts a fact. Memory tiers and the fact graph live in
# a temporary data directory, the vector store in the fake Milvus server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# The settings the request means go to the settings file the host reads; the service address and
# the placeholder key come from the environment.
chat_demo_start hierarchical 95-hierarchical.json "${1:-build}"

ask() {
  run_chat_host "$work/hier.log" --hierarchical --user demo --thread t1 --org demo_org --show-steps \
    "What should I drink this afternoon?" \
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
