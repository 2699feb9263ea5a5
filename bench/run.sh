#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs of the build (bench_*), then each
# side-by-side script (bench/*_vs_*.sh), which installs its own npm peer into bench/node_modules.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
for b in "$build"/bin/bench_*; do
  [[ -x "$b" ]] || continue
  echo "=== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*_vs_*.sh; do
  [[ -e "$s" ]] || continue
  echo "=== $s"
  bash "$s" "$build"
done
