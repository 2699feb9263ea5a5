#!/usr/bin/env bash
# Demonstration: the tool registry's smoke run (corvantis-kitroster) against the project's fake
# OpenAI-compatible service, which plays a model that calls the shipped calculator tool.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$(cd "$build/bin" && pwd)"
work="$(mktemp -d)"
port_file="$work/port"
"$bin/fake-openai" --port 0 --script "$here/kitroster_script.json" > "$port_file" &
fake=$!
trap 'kill $fake 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [[ -s "$port_file" ]] && break; sleep 0.1; done
port="$(head -1 "$port_file")"
echo
echo "=== Tool registry: corvantis-kitroster against a local fake model on port $port"
(cd "$work" && OPENAI_BASE_URL="http://127.0.0.1:$port/v1" OPENAI_API_KEY=demo-placeholder-key LLM_PROVIDER=openai \
   "$bin/corvantis-kitroster" 2>"$work/kitroster.log")
echo "(its log lines went to a file; the program logs at debug level by design)"
