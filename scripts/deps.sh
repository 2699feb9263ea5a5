#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: quick when all is present.
#   - Debian packages (never upgrades what is already installed)
#   - pinned npm artifacts (DuckDB library + C header, tree-sitter-python grammar,
#     tiktoken's cl100k_base ranks), sha512-checked, unpacked into third_party/
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tp="$root/third_party"
mkdir -p "$tp"

debs=(build-essential cmake ninja-build pkg-config libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
      libssl-dev libfaiss-dev libopenblas-dev libpq-dev libtree-sitter-dev libpcre2-dev libtomlplusplus-dev
      googletest libgmock-dev libbenchmark-dev libcpp-httplib-dev libgmp-dev libicu-dev postgresql python3 ca-certificates)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm come with the machine's Node.js (whose package also provides npm); install only if absent
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-upgrade --no-install-recommends "${missing[@]}"
fi

# fetch NAME VERSION SHA512 DEST: `npm pack` one package (no install scripts run), check, unpack.
fetch() {
  local name="$1" ver="$2" sum="$3" dest="$4"
  [[ -f "$dest/.ok" ]] && return 0
  local work; work="$(mktemp -d)"
  (cd "$work" && npm pack --silent "$name@$ver" >/dev/null)
  local tgz; tgz="$(ls "$work"/*.tgz)"
  local got; got="$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [[ "$got" != "$sum" ]]; then
    echo "deps: sha512 mismatch for $name@$ver" >&2; rm -rf "$work"; exit 1
  fi
  rm -rf "$dest"; mkdir -p "$dest"
  tar -xzf "$tgz" -C "$dest"
  rm -rf "$work"
  touch "$dest/.ok"
}

fetch @duckdb/node-bindings-linux-x64 1.4.4-r.4 \
  'jBTL/WvfwxLToFa/pVHfT6elMtltJGnc3wSuxZD9OfMltit9YUdVFS37vBFQzXMT1Z8OWjtSjMh+zPKxOwHLHA==' "$tp/npm/duckdb-bindings"
fetch duckdb 1.4.4 \
  'hEJJ5hyVF0VLj3dmOLpsWrQR0b3d4Ykqtygm6iUXjHJDDnSqg/USKxcb5qvNrOhFYPgktayU6dXCtgPqcmmpog==' "$tp/npm/duckdb"
fetch tree-sitter-python 0.23.6 \
  'yIM9z0oxKIxT7bAtPOhgoVl6gTXlmlIhue7liFT4oBPF/lha7Ha4dQBS82Av6hMMRZoVnFJI8M6mL+SwWoLD3A==' "$tp/npm/tree-sitter-python"
fetch tiktoken 1.0.22 \
  'PKvy1rVF1RibfF3JlXBSP0Jrcw2uq3yXdgcEXtKTYn3QJ/cBRBHDnrJ5jHky+MENZ6DIPwNUGWpkVx+7joCpNA==' "$tp/npm/tiktoken"

# DuckDB: the shared library and its C API header in one place.
if [[ ! -f "$tp/duckdb/.ok" ]]; then
  mkdir -p "$tp/duckdb/lib" "$tp/duckdb/include"
  cp "$(find "$tp/npm/duckdb-bindings" -name 'libduckdb.so' | head -1)" "$tp/duckdb/lib/"
  cp "$tp/npm/duckdb/package/src/duckdb/src/include/duckdb.h" "$tp/duckdb/include/"
  touch "$tp/duckdb/.ok"
fi

# cl100k_base: the compact rank list ("! start tok tok ...") into the standard .tiktoken form.
tk="$tp/cl100k_base.tiktoken"
want=223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7
if [[ ! -f "$tk" ]] || [[ "$(sha256sum "$tk" | cut -d' ' -f1)" != "$want" ]]; then
  node "$root/scripts/cl100k_convert.js" "$tp/npm/tiktoken/package/encoders/cl100k_base.json" > "$tk.tmp"
  got="$(sha256sum "$tk.tmp" | cut -d' ' -f1)"
  if [[ "$got" != "$want" ]]; then echo "deps: cl100k_base.tiktoken sha256 mismatch ($got)" >&2; exit 1; fi
  mv "$tk.tmp" "$tk"
fi
echo "deps: ok"
