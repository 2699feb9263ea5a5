#!/usr/bin/env bash
# One ReAct turn (one tool call, then the answer) side by side: our agent over our OpenAI client
# (bench_react) and LangGraph.js's createReactAgent over @langchain/openai's ChatOpenAI
# (bench/react_langgraph.js), both driving ONE fake OpenAI-compatible server process with the same
# script (bench/react_script.json). Each side also measures the bare HTTP baseline of the same two
# requests in its own runtime; framework time per turn = turn - baseline.
#
#   bash bench/react_vs_langgraph.sh [build-dir]     # default build dir: build
#   bash bench/react_vs_langgraph.sh --install-only  # only install the peer
#
# The peer is installed at pinned versions into the git-ignored bench/node_modules/.react_peer
# with `npm install --ignore-scripts` (no install scripts run); nothing of it is committed.
# Streaming stays off and LangSmith tracing variables are unset for the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

peer="$root/bench/node_modules/.react_peer"
PINS=("@langchain/langgraph@1.7.5" "@langchain/openai@1.5.8" "@langchain/core@1.5.1" "zod@4.6.7")

installed_ok() {
  local spec name want
  for spec in "${PINS[@]}"; do
    name="${spec%@*}"
    want="${spec##*@}"
    [[ -f "$peer/node_modules/$name/package.json" ]] || return 1
    [[ "$(node -p "require('$peer/node_modules/$name/package.json').version")" == "$want" ]] || return 1
  done
}

command -v node >/dev/null || { echo "node is required for the side-by-side benchmark" >&2; exit 1; }
if ! installed_ok; then
  mkdir -p "$peer"
  npm install --no-save --ignore-scripts --no-audit --no-fund --silent --prefix "$peer" "${PINS[@]}"
  installed_ok || { echo "peer install failed" >&2; exit 1; }
fi
if [[ "${1:-}" == "--install-only" ]]; then
  echo "LangGraph.js peer installed in $peer"
  exit 0
fi

build="${1:-build}"
bench="$build/bin/bench_react"
fake="$build/bin/fake-openai"
for f in "$bench" "$fake"; do
  [[ -x "$f" ]] || { echo "missing $f: build the tests and benchmarks first" >&2; exit 1; }
done

unset LANGSMITH_TRACING LANGCHAIN_TRACING_V2 LANGCHAIN_TRACING LANGSMITH_API_KEY LANGCHAIN_API_KEY || true
unset OPENAI_BASE_URL LLM_TIMEOUT || true

tmp="$(mktemp -d)"
fake_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# One server for both sides; it lives as long as our end of the pipe stays open.
mkfifo "$tmp/lifetime"
"$fake" --script bench/react_script.json --stdin-lifetime < "$tmp/lifetime" > "$tmp/fake.out" 2>"$tmp/fake.err" &
fake_pid=$!
exec 3> "$tmp/lifetime"
port=""
for _ in $(seq 100); do
  port="$(head -n1 "$tmp/fake.out" 2>/dev/null || true)"
  [[ -n "$port" ]] && break
  sleep 0.05
done
[[ -n "$port" ]] || { echo "fake-openai did not start: $(cat "$tmp/fake.err")" >&2; exit 1; }
base="http://127.0.0.1:$port/v1"

iterations="${REACT_BENCH_ITERATIONS:-300}"
node bench/react_langgraph.js "$base" "$iterations" 30 > "$tmp/js.json"
CV_BENCH_OPENAI_BASE_URL="$base" "$bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json > "$tmp/cpp.json" 2>/dev/null
# LangGraph.js once more after ours, so that a drift of the machine shows in the two JS runs.
node bench/react_langgraph.js "$base" "$iterations" 10 > "$tmp/js2.json"

node - "$tmp/js.json" "$tmp/js2.json" "$tmp/cpp.json" <<'JS'
const fs = require('fs');
const js1 = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const js2 = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const cpp = JSON.parse(fs.readFileSync(process.argv[4], 'utf8')).benchmarks;
const median = (n) => {
  const b = cpp.find((x) => x.run_name === n && x.aggregate_name === 'median');
  if (!b) throw new Error('no median for ' + n);
  const unit = { ns: 1e-6, us: 1e-3, ms: 1 }[b.time_unit];
  return b.real_time * unit;  // ms
};
const f = (x) => x.toFixed(3) + ' ms';
const cppTurn = median('BM_ReactTurn/real_time');
const cppBare = median('BM_BareHttpTwoRequests/real_time');
const cppLocal = median('BM_ReactTurnNoNetwork');
const cppFw = cppTurn - cppBare;  // may come out near zero or below: it is within the noise of two HTTP round trips
const cppCounted = Math.max(cppFw, cppLocal);  // never count less than the measured work without the network
const jsTurn = (js1.turn_ms + js2.turn_ms) / 2;
const jsBare = (js1.bare_ms + js2.bare_ms) / 2;
const jsFw = jsTurn - jsBare;
const v = js1.versions;
console.log(`peer: @langchain/langgraph ${v.langgraph}, @langchain/openai ${v.openai}, @langchain/core ${v.core}, node ${v.node}`);
console.log(`LangGraph.js createReactAgent : turn ${f(jsTurn)} - bare HTTP ${f(jsBare)} = framework ${f(jsFw)} per turn` +
            `  (runs: ${f(js1.framework_ms)}, ${f(js2.framework_ms)})`);
console.log(`corvantis create_react_agent  : turn ${f(cppTurn)} - bare HTTP ${f(cppBare)} = framework ${f(cppFw)} per turn`);
console.log(`corvantis, same turn without the network (canned answers): ${f(cppLocal)} per turn`);
const ratio = cppCounted / jsFw;
console.log(`counted framework time for corvantis: max(turn - bare, no-network turn) = ${f(cppCounted)}`);
console.log(`ratio corvantis/LangGraph.js framework time: ${ratio.toFixed(4)} (target <= 0.1) -> ${ratio <= 0.1 ? 'met' : 'NOT met'}`);
JS
