#!/usr/bin/env bash
# Runs one benchmark program and passes its output through; fails when the program does not end
# normally or prints a figure that is not a finite number ("nan", "-nan", "inf", a ratio "-nanx"),
# which is what a program shows when it measured nothing.
#
#   check_figures.sh [--missed-target-ok] PROGRAM [ARGS...]
#
# A program ends with status 3 when it measured but missed a target; that status is passed on,
# or taken as success with --missed-target-ok (where only the figures themselves are checked).
set -uo pipefail
missed_ok=0
if [[ "${1:-}" == "--missed-target-ok" ]]; then
  missed_ok=1
  shift
fi
[[ $# -ge 1 ]] || { echo "usage: $0 [--missed-target-ok] PROGRAM [ARGS...]" >&2; exit 2; }
name="$(basename "$1")"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if grep -Eiq '(^|[^[:alpha:]])(nan|inf)(x|[^[:alpha:]]|$)' "$out"; then
  echo "!!! $name printed a figure that is not a finite number:" >&2
  grep -Ei '(^|[^[:alpha:]])(nan|inf)(x|[^[:alpha:]]|$)' "$out" | head -5 >&2
  exit 1
fi
if [[ $status -eq 3 ]]; then
  echo "!!! $name missed a target (status 3)" >&2
  [[ $missed_ok -eq 1 ]] && exit 0
  exit 3
fi
if [[ $status -ne 0 ]]; then
  echo "!!! $name ended with status $status" >&2
  exit 1
fi
exit 0
