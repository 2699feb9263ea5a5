#!/usr/bin/env bash
# Builds: corvantis-aimsplitter fake-openai
# Demonstration: the goal decomposer (corvantis-aimsplitter) against the fake model service.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$(cd "$build/bin" && pwd)"
work="$(mktemp -d)"
source "$here/lib.sh"
start_fake_openai "$bin" "$here/planning_script.json" "$work"
trap 'kill $FAKE_PID 2>/dev/null || true; rm -rf "$work"' EXIT
echo
echo "=== Goal decomposer: corvantis-aimsplitter against a local fake model"
(cd "$work" && OPENAI_API_KEY=demo-placeholder-key "$bin/corvantis-aimsplitter" 2>"$work/log")
