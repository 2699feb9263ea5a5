#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs of the build (bench_*), then each
# side-by-side script (bench/*_vs_*.sh), which installs its own npm peer into bench/node_modules.
# Every program gets the same arguments; the programs that time by hand accept Google Benchmark's
# flags and take their own counts from named options (--rounds=N ...). A program that fails,
# misses its target or prints a figure that is not finite (check_figures.sh) does not stop the
# run, but the run ends with a failing status naming it.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
failed=()
for b in "$build"/bin/bench_*; do
  [[ -x "$b" ]] || continue
  echo "=== $(basename "$b")"
  bash bench/check_figures.sh "$b" --benchmark_min_time=0.2 || failed+=("$(basename "$b")")
done
for s in bench/*_vs_*.sh; do
  [[ -e "$s" ]] || continue
  echo "=== $s"
  bash "$s" "$build" || failed+=("$s")
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "benchmarks that failed, missed a target or printed no real figures: ${failed[*]}" >&2
  exit 1
fi
