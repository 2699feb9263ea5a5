#!/usr/bin/env bash
# count_tokens side by side with the npm reference tokenizer (js-tiktoken under node) on the
# same texts: the committed token corpus, each text copied with distinct prefixes so that the
# set is larger than the memo (every C++ call then misses the memo: the cold case).
#
#   bash bench/tallykit_vs_js.sh [build-dir]     # default build dir: build
#   bash bench/tallykit_vs_js.sh --install-only  # only install js-tiktoken into bench/node_modules
#
# js-tiktoken and its one dependency are fetched with `npm pack` at pinned versions into the
# git-ignored bench/node_modules; nothing of them is committed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

JS_TIKTOKEN=js-tiktoken@1.0.21
BASE64_JS=base64-js@1.5.1
nm="$root/bench/node_modules"

install_pkg() {  # name@version dir-name
  local spec="$1" name="$2"
  local want="${spec##*@}"
  if [[ -f "$nm/$name/package.json" ]] &&
     [[ "$(node -p "require('$nm/$name/package.json').version")" == "$want" ]]; then
    return 0
  fi
  local tmp; tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack "$spec" --silent >/dev/null)
  rm -rf "${nm:?}/$name"
  mkdir -p "$nm/$name"
  tar xzf "$tmp"/*.tgz -C "$nm/$name" --strip-components=1
  rm -rf "$tmp"
}

command -v node >/dev/null || { echo "node is required for the side-by-side benchmark" >&2; exit 1; }
install_pkg "$JS_TIKTOKEN" js-tiktoken
install_pkg "$BASE64_JS" base64-js
if [[ "${1:-}" == "--install-only" ]]; then
  echo "js-tiktoken installed in $nm"
  exit 0
fi

build="${1:-build}"
bench="$build/bin/bench_tallykit"
[[ -x "$bench" ]] || { echo "missing $bench: build the benchmarks first" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The JSON lines of both sides: {"name": ..., "bytes_per_second": ...}
node bench/tallykit_js.js > "$tmp/js.json"
"$bench" --benchmark_min_time=0.5 --benchmark_format=json > "$tmp/cpp.json" 2>/dev/null

node - "$tmp/js.json" "$tmp/cpp.json" <<'JS'
const fs = require('fs');
const js = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const cpp = JSON.parse(fs.readFileSync(process.argv[3], 'utf8')).benchmarks;
const get = (n) => { const b = cpp.find((x) => x.name === n || x.run_name === n); if (!b) throw new Error('no ' + n); return b.bytes_per_second; };
const mb = (x) => (x / 1e6).toFixed(1) + ' MB/s';
const jsCold = js.bytes_per_second;
const cold = get('BM_CountTokensCold');
const enc = get('BM_EncodingCount');
const hit = get('BM_CountTokensMemoHit');
console.log(`texts: ${js.texts} (${(js.bytes / 1e6).toFixed(2)} MB per pass), js-tiktoken ${js.version} on node ${process.version}`);
console.log(`js-tiktoken encode(text, [], []).length : ${mb(jsCold)}`);
console.log(`count_tokens, memo miss (cold)          : ${mb(cold)}   ratio ${(cold / jsCold).toFixed(2)}x`);
console.log(`Encoding::count (no memo)               : ${mb(enc)}   ratio ${(enc / jsCold).toFixed(2)}x`);
console.log(`count_tokens, memo hit                  : ${mb(hit)}   ratio ${(hit / jsCold).toFixed(2)}x`);
console.log(`target: cold ratio >= 3x -> ${cold / jsCold >= 3 ? 'met' : 'NOT met'}`);
JS
