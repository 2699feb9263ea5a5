#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds examples/consumer against it with
# find_package(Corvantis), then runs the consumer. Works on any configured and built tree: for a
# sanitizer build (CI's build-asan) the consumer is compiled and linked with the same sanitizers,
# as every program linking instrumented libraries must be.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[[ "$build" = /* ]] || build="$root/$build"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
consumer_flags=()
cache="$build/CMakeCache.txt"
if grep -q '^CORVANTIS_SANITIZE:BOOL=ON' "$cache"; then
  consumer_flags+=("-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow")
elif grep -q '^CORVANTIS_TSAN:BOOL=ON' "$cache"; then
  consumer_flags+=("-DCMAKE_CXX_FLAGS=-fsanitize=thread")
fi
cmake -S "$root/examples/consumer" -B "$prefix/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  "${consumer_flags[@]}" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer"
echo "install-check: ok"
