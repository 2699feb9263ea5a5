#!/usr/bin/env node
// Writes the token-count corpus (tokens_corpus.json) and the reference counts for it
// (tokens_golden.json), taken from js-tiktoken's cl100k_base with encode(text, [], []) so that
// special-token spellings count as ordinary text.
//
// js-tiktoken is not a dependency of the project: install the pinned version into the ignored
// bench/node_modules first, then run this script once and commit both files:
//   bash bench/tallykit_vs_js.sh --install-only
//   node tests/golden/tokens_generate.js
// The C++ test (corvantis/context/tallykit_test.cpp) reads the committed files; it never runs node.
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const JS_TIKTOKEN_VERSION = '1.0.21';
const pkgDir = path.join(root, 'bench', 'node_modules', 'js-tiktoken');
const pkg = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
if (pkg.version !== JS_TIKTOKEN_VERSION) throw new Error(`js-tiktoken ${pkg.version} found, ${JS_TIKTOKEN_VERSION} expected`);
const { getEncoding } = require(pkgDir);
const enc = getEncoding('cl100k_base');

// A deterministic generator for the long and mixed texts.
let seed = 20240501;
function rnd(n) {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return (seed >>> 8) % n;
}
function pick(arr) { return arr[rnd(arr.length)]; }

const prose = [
  'The quick brown fox jumps over the lazy dog.',
  'Memory tiers keep what a user said last week within reach of today\'s answer.',
  'It was the best of times, it was the worst of times, it was the age of wisdom, it was the age of foolishness.',
  'A tokenizer splits text into pieces, then merges bytes by rank until no known pair remains.',
  'Please summarise the meeting notes below and list three follow-up actions, with owners and dates.',
  'In 1969, Apollo 11 landed on the Moon; 600 million people watched the broadcast.',
];
const code = [
  'def fib(n):\n    """Return the n-th Fibonacci number."""\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b\n    return a\n',
  '#include <vector>\n\nint main() {\n\tstd::vector<int> v{1, 2, 3};\n\tfor (auto& x : v) x *= 2;\n\treturn v.size() == 3 ? 0 : 1;\n}\n',
  '{"user_id": "u1", "thread_id": "t1", "scores": [0.25, 1e-05, 3.0], "ok": true, "meta": null}',
  'SELECT id, subject, predicate FROM facts WHERE json_extract_string(metadata, \'$.user_id\') = ? ORDER BY created_at DESC LIMIT 10;',
  '<div class="card">\n  <h1>Title &amp; more</h1>\n  <p style="color:#ff0">Hello</p>\n</div>',
  'const f = async (x) => { await sleep(10); return x?.y ?? [..."abc"].map((c) => c.charCodeAt(0)); };',
  'fn main() -> Result<(), Box<dyn Error>> {\n    let s: &str = "héllo";\n    println!("{s:?} {}", s.len());\n    Ok(())\n}',
  '    indented with four spaces\n\t\ttwo tabs\n        eight spaces then text\n',
];
const cjk = [
  '今天天气很好，我们去公园散步吧。',
  '東京は日本の首都です。ひらがなとカタカナと漢字を使います。',
  '안녕하세요. 오늘은 날씨가 정말 좋네요!',
  '机器学习模型需要大量的训练数据。',
  '私はコーヒーが好きです、でも紅茶も飲みます。',
  '中文、日本語、한국어 mixed with English words and 123 numbers.',
];
const emoji = [
  '👍', '😀😃😄😁', 'Family: 👨‍👩‍👧‍👦 and flags 🇫🇷🇯🇵🇺🇸', 'Skin tones: 👋🏻👋🏼👋🏽👋🏾👋🏿',
  'I ❤️ coffee ☕ and 🍕 pizza!', '🚀 launch at T-10s ⏱️ …', 'Keycaps: 1️⃣2️⃣3️⃣ #️⃣', '🧑🏽‍💻 writes code',
];
const other = [
  'Ça va? Où est la bibliothèque? Größe, Straße, naïve café, résumé.',
  'Привет, мир! Как дела? Съешь же ещё этих мягких французских булок.',
  'مرحبا بالعالم، كيف حالك اليوم؟',
  'नमस्ते दुनिया, आप कैसे हैं?',
  'สวัสดีครับ ยินดีที่ได้รู้จัก',
  'Ελληνικά: Γειά σου Κόσμε! αβγδε ΑΒΓΔΕ',
  '∑_{i=1}^{n} i² = n(n+1)(2n+1)/6 ≈ ∞ ≠ ∅ ⊂ ℝ → λx.x',
  'Zero\u200bwidth\u200cjoiner\u200dtest and soft\u00adhyphen',
  'BOM\ufeffinside and NEL\u0085line and nbsp\u00a0here and ideographic\u3000space',
  'Combining: e\u0301 a\u0308 n\u0303 — precomposed: é ä ñ',
];
const whitespace = [
  '', ' ', '  ', '   ', '\n', '\n\n', '\n\n\n\n', '\r\n', '\r\n\r\n', '\t', '\t\t\t', ' \n ', '  \n\n  ',
  'a  b   c    d', 'trailing spaces   ', '   leading spaces', 'line\n\n\nbreaks\n', 'tab\tseparated\tvalues\n',
  ' \t \n \r\n \t', 'word\u00a0\u00a0word', 'end with newline\n', '\n\nstart with newlines',
  'x' + ' '.repeat(40) + 'y', ' '.repeat(100), '\n'.repeat(50), '\t'.repeat(33) + 'z',
];
const digits = [
  '0', '7', '42', '123', '1234', '12345', '123456', '1234567', '12345678901234567890',
  '3.14159265358979', '1,000,000', '2024-05-01T12:30:00+00:00', 'v1.2.3', '0x1F9A', '1e-05 1e+16',
  'Call 555-0123 or +44 20 7946 0958', '١٢٣٤٥ arabic-indic digits', '１２３ fullwidth', '½ ¾ ² ³ Ⅻ',
  '9'.repeat(31),
];
const contractions = [
  "don't", "I'm", "we've", "they'll", "she'd", "it's", "You're", "DON'T", "I'M", "WE'VE", "They'LL",
  "y'all'd've", "rock 'n' roll", "'s 't 're 've 'm 'll 'd", "'S 'T 'RE 'VE 'M 'LL 'D", "o'clock",
  "Don’t use curly ’quotes’", "the dog's bone and the dogs' bones", "'tis the season",
];
const special = [
  '<|endoftext|>', 'Before <|endoftext|> after', '<|fim_prefix|>a<|fim_middle|>b<|fim_suffix|>c',
  '<|endofprompt|>', '<|im_start|>user hello<|im_end|>', '<|endoftext|><|endoftext|>',
];

const corpus = [];
const add = (kind, text) => corpus.push({ kind, text });
for (const t of prose) add('prose', t);
for (const t of code) add('code', t);
for (const t of cjk) add('cjk', t);
for (const t of emoji) add('emoji', t);
for (const t of other) add('unicode', t);
for (const t of whitespace) add('whitespace', t);
for (const t of digits) add('digits', t);
for (const t of contractions) add('contraction', t);
for (const t of special) add('special', t);

// Mixed medium texts.
const pools = [prose, code, cjk, emoji, other, digits, contractions, special];
for (let i = 0; i < 40; ++i) {
  let t = '';
  const parts = 2 + rnd(8);
  for (let j = 0; j < parts; ++j) t += pick(pick(pools)) + pick([' ', '\n', '  ', '\n\n', '', '\t']);
  add('mixed', t);
}
// Long texts.
{
  let t = '';
  while (t.length < 20000) t += pick(prose) + (rnd(5) === 0 ? '\n\n' : ' ');
  add('long', t);
  let c = '';
  while (c.length < 20000) c += pick(code) + '\n';
  add('long', c);
  let m = '';
  while (m.length < 20000) m += pick(pick(pools)) + pick([' ', '\n', '', '\t', '  ']);
  add('long', m);
  let k = '';
  while (k.length < 8000) k += pick(cjk);
  add('long', k);
  add('long-run', 'a'.repeat(3000));
  add('long-run', 'abc'.repeat(1500));
  add('long-run', 'Supercalifragilisticexpialidocious'.repeat(60));
  add('long-run', ' '.repeat(5000) + 'end');
  add('long-run', '\n'.repeat(3000));
  add('long', '0123456789'.repeat(300));
  add('long-run', '😀'.repeat(1000));
  add('long-run', '!@#$%^&*()'.repeat(400));
  // (The 'long-run' texts above are single pieces thousands of bytes long; the reference's merge
  // is quadratic in a piece's length, so the side-by-side benchmark leaves them out.)
  // Random code points from several blocks.
  const ranges = [[0x20, 0x7e], [0xa0, 0x24f], [0x370, 0x3ff], [0x400, 0x4ff], [0x4e00, 0x4fff], [0x3040, 0x30ff],
    [0xac00, 0xad00], [0x1f300, 0x1f64f], [0x2000, 0x206f], [0x600, 0x6ff]];
  for (let r = 0; r < 6; ++r) {
    let s = '';
    for (let i = 0; i < 1500; ++i) {
      const [lo, hi] = pick(ranges);
      s += String.fromCodePoint(lo + rnd(hi - lo + 1));
      if (rnd(7) === 0) s += pick([' ', '\n', '  ', '\t', "'s", '123']);
    }
    add('random', s);
  }
}

const golden = {
  reference: `js-tiktoken@${JS_TIKTOKEN_VERSION} getEncoding("cl100k_base").encode(text, [], [])`,
  counts: [],
  tokens: {},
};
corpus.forEach((entry, i) => {
  const toks = enc.encode(entry.text, [], []);
  golden.counts.push(toks.length);
  if (entry.text.length <= 300) golden.tokens[String(i)] = toks;
});

fs.writeFileSync(path.join(__dirname, 'tokens_corpus.json'), JSON.stringify(corpus, null, 1) + '\n');
fs.writeFileSync(path.join(__dirname, 'tokens_golden.json'), JSON.stringify(golden) + '\n');
console.log(`${corpus.length} texts, ${golden.counts.reduce((a, b) => a + b, 0)} tokens`);
