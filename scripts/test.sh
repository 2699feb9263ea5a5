#!/usr/bin/env bash
# Runs every test of a build tree. Services the tests need (PostgreSQL) are started by the tests
# themselves through testing/ helpers; nothing is left running afterwards.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
