// Converts tiktoken's compact rank list into the standard .tiktoken file (base64 token, space, rank).
// The pinned package holds one group: a label, the start rank, then the base64 tokens of
// consecutive ranks. The caller checks the result's sha256, so any change of layout is caught.
'use strict';
const fs = require('fs');
const data = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const parts = data.bpe_ranks.split(' ');
let rank = parseInt(parts[1], 10);
const out = [];
for (let i = 2; i < parts.length; i++) out.push(parts[i] + ' ' + (rank++));
process.stdout.write(out.join('\n') + '\n');
