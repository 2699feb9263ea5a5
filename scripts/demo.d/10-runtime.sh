#!/usr/bin/env bash
# Builds: runtime_tour
# Runtime support: token counts, a cancelled request, the client context, safe_call, DuckDB.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[[ "$build" = /* ]] || build="$root/$build"
tour="$build/bin/runtime_tour"
if [[ ! -x "$tour" ]]; then
  echo "(runtime demo skipped: $tour not built)"
  exit 0
fi
echo "--- Runtime support: tokens, cancellation, client context, safe_call, shared DuckDB connection ---"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
CV_LOG_LEVEL=error "$tour" "$work"
