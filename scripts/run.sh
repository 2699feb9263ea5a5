#!/usr/bin/env bash
# The main job: the start-up guard, then a short demonstration of what the library does.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bin="$build/bin"
if [[ -z "${OPENAI_API_KEY:-}" ]]; then
  echo "(no OPENAI_API_KEY set: the demonstration uses a placeholder key and the project's local fake services)"
  export OPENAI_API_KEY=demo-placeholder-key
fi
"$bin/corvantis-bootstrap"
for demo in "$root"/scripts/demo.d/[0-9]*.sh; do
  [[ -e "$demo" ]] || continue
  bash "$demo" "$build"
done
