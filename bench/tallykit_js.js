// js-tiktoken's throughput on the benchmark's texts (the same list bench_tallykit builds: every
// corpus text but the 'long-run' ones copied 25 times with the prefix "[k] "). Prints one JSON object.
'use strict';
const fs = require('fs');
const path = require('path');
const root = path.resolve(__dirname, '..');
const pkgDir = path.join(__dirname, 'node_modules', 'js-tiktoken');
const version = require(path.join(pkgDir, 'package.json')).version;
const { getEncoding } = require(pkgDir);

const COPIES = 25;
const corpus = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'golden', 'tokens_corpus.json'), 'utf8'));
const texts = [];
for (let k = 0; k < COPIES; ++k) for (const e of corpus) if (e.kind !== 'long-run') texts.push(`[${k}] ` + e.text);
const bytes = texts.reduce((a, t) => a + Buffer.byteLength(t, 'utf8'), 0);

const enc = getEncoding('cl100k_base');
let sink = 0;
const pass = () => { for (const t of texts) sink += enc.encode(t, [], []).length; };
pass();  // warm-up: let the JIT compile the hot paths
let passes = 0;
const t0 = process.hrtime.bigint();
let elapsed = 0;
while (passes < 2 || elapsed < 3e9) {
  pass();
  ++passes;
  elapsed = Number(process.hrtime.bigint() - t0);
}
console.log(JSON.stringify({ version, texts: texts.length, bytes, passes, seconds: elapsed / 1e9,
  bytes_per_second: (bytes * passes) / (elapsed / 1e9), tokens: sink }));
