#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds examples/consumer against it with
# find_package(Corvantis), then runs the consumer.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$root/$build" --prefix "$prefix" >/dev/null
cmake -S "$root/examples/consumer" -B "$prefix/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer"
echo "install-check: ok"
