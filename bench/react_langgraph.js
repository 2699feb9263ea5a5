// One ReAct turn (one tool call, then the answer) with LangGraph.js's createReactAgent over
// ChatOpenAI, against the fake OpenAI-compatible server given on the command line, and the bare
// HTTP baseline of the same two requests. Prints one JSON object.
//
//   node bench/react_langgraph.js <base-url> <iterations> <warmup>
// <base-url> is the server's OpenAI base URL ("http://127.0.0.1:PORT/v1"). Run by
// bench/react_vs_langgraph.sh with the peer installed in bench/node_modules/.react_peer.
const path = require('path');
const peer = path.join(__dirname, 'node_modules', '.react_peer', 'node_modules');
const req = (m) => require(require.resolve(m, { paths: [peer] }));

const { createReactAgent } = req('@langchain/langgraph/prebuilt');
const { ChatOpenAI } = req('@langchain/openai');
const { tool } = req('@langchain/core/tools');
const { z } = req('zod');

const baseURL = process.argv[2];
const iterations = parseInt(process.argv[3] || '200', 10);
const warmup = parseInt(process.argv[4] || '20', 10);
const serverURL = baseURL.replace(/\/v1$/, '');

const getWeather = tool(async ({ city }) => `sunny in ${city}`, {
  name: 'get_weather',
  description: 'Current weather of a city',
  schema: z.object({ city: z.string().describe('the city') }),
});

const llm = new ChatOpenAI({
  model: 'fake-gpt',
  configuration: { baseURL },
  apiKey: 'test',
  maxRetries: 0,
  timeout: 10000,
});
const agent = createReactAgent({ llm, tools: [getWeather] });
const input = () => ({ messages: [{ role: 'user', content: 'What is the weather in Paris?' }] });

async function turn() {
  const out = await agent.invoke(input());
  const last = out.messages[out.messages.length - 1];
  if (!String(last.content).includes('sunny') || out.messages.length !== 4) {
    throw new Error('unexpected turn: ' + JSON.stringify(out.messages.map((m) => m.content)));
  }
}

async function recordedBodies() {
  await fetch(serverURL + '/__fake__/requests', { method: 'DELETE' });
  await turn();
  const rec = await (await fetch(serverURL + '/__fake__/requests')).json();
  const list = Array.isArray(rec) ? rec : rec.requests;
  const chats = list.filter((r) => String(r.path).endsWith('/chat/completions'));
  if (chats.length !== 2) throw new Error('expected 2 chat requests, got ' + chats.length);
  return chats.map((r) => r.body);
}

async function bare(bodies) {
  for (const body of bodies) {
    const r = await fetch(baseURL + '/chat/completions', {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer test' },
      body,
    });
    const j = await r.json();
    if (!j.choices) throw new Error('bad answer');
  }
}

async function timeIt(fn, n) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await fn();
  return Number(process.hrtime.bigint() - t0) / 1e6 / n;  // ms per call
}

(async () => {
  for (let i = 0; i < warmup; i++) await turn();
  const bodies = await recordedBodies();
  for (let i = 0; i < warmup; i++) await bare(bodies);
  // Interleave rounds so that drift of the machine hits both equally.
  const rounds = 5;
  let turnMs = 0, bareMs = 0;
  for (let r = 0; r < rounds; r++) {
    turnMs += await timeIt(turn, Math.ceil(iterations / rounds));
    bareMs += await timeIt(() => bare(bodies), Math.ceil(iterations / rounds));
  }
  turnMs /= rounds;
  bareMs /= rounds;
  const version = (m) => JSON.parse(require('fs').readFileSync(path.join(peer, m, 'package.json'), 'utf8')).version;
  console.log(JSON.stringify({
    turn_ms: turnMs,
    bare_ms: bareMs,
    framework_ms: turnMs - bareMs,
    iterations,
    request_bodies: bodies.map((b) => JSON.parse(b)),
    versions: { node: process.version, langgraph: version('@langchain/langgraph'),
                openai: version('@langchain/openai'), core: version('@langchain/core') },
  }));
})().catch((e) => { console.error(e); process.exit(1); });
