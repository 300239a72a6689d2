// A stand-in model server on 127.0.0.1 for the real coding-agent programs: it answers the
// Anthropic Messages API (streamed as server-sent events or whole), the OpenAI Responses API
// and the OpenAI Chat Completions API, each as the programs call them, with answers the test
// scripts.
//
//   node model_server.mjs --dir D
//
// prints "listening <port>" once it accepts connections. Every request is appended to
// D/requests.jsonl as one JSON line: the API, the path, the model, whether tools were offered,
// the system text, the conversation (role and text of each message, oldest first), the last
// user text and the answer given. The answers come from D/rules.json, read again for every
// request so that a test may change them while programs run:
//
//   { "rules": [ { "match": "text in the last user message", "reply": "the answer" },
//                { "match": "...", "anywhere": true, "reply": "..." },   // system or any message
//                { "match": "...", "status": 500 },                      // or 401: an error
//                { "match": "...", "hang": true },                       // never answered
//                { "match": "...", "reply": "unit", "repeat": 1000, "end": "." },  // long
//                { "match": "...", "calls": [ { "name": "Write", "input": { ... } } ],
//                  "reply": "the answer once the tools have run" },
//                { "api": "responses", "system": "text in the system text", "reply": "..." } ],
//     "default": "the answer when no rule matches" }
//
// The last user text is that of the last user message which is not only tool results: the
// user's request, also while the program runs the tools it was asked to. A rule without "match"
// matches every such text; "api" ("anthropic", "responses" or "chat") and "system" narrow a
// rule to one API and to system texts holding the given text. A rule holds for requests that
// offer tools (the program's own turn); requests without tools (titles, summaries the program
// makes for itself) get "Untitled" unless a rule says "aux": true.
//
// "repeat" answers "reply" that many times, then "end". "calls" (Anthropic API only) are tool
// calls made one per turn, in order, before the answer: the turns the program has answered
// since the request are counted in the conversation it sends.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { args } from '../args.mjs';

const opts = args(process.argv.slice(2));
const dir = opts.dir;
if (!dir) {
  console.error('usage: model_server.mjs --dir DIR');
  process.exit(2);
}

function readRules() {
  try {
    return JSON.parse(readFileSync(join(dir, 'rules.json'), 'utf8'));
  } catch {
    return { rules: [] };
  }
}

// text of a message content: a string, or the text of its text blocks.
function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((b) => {
      if (typeof b === 'string') return b;
      if (b && typeof b.text === 'string') return b.text;
      if (b && b.type === 'tool_result') return textOf(b.content);
      return '';
    })
    .filter((t) => t.length > 0)
    .join('\n');
}

// onlyToolResults: a message content that carries nothing but the results of tool calls.
function onlyToolResults(content) {
  return Array.isArray(content) && content.length > 0 &&
    content.every((b) => b && b.type === 'tool_result');
}

// The request in one form for every API: system text, messages, tools offered.
function normalise(api, body) {
  const messages = [];
  let system = '';
  const systems = [];
  if (api === 'anthropic') {
    systems.push(textOf(body.system));
    for (const m of body.messages || []) {
      messages.push({ role: m.role, text: textOf(m.content), tool_results: onlyToolResults(m.content) });
    }
  } else if (api === 'responses') {
    if (typeof body.instructions === 'string') systems.push(body.instructions);
    const input = typeof body.input === 'string' ? [{ role: 'user', content: body.input }] : body.input || [];
    for (const item of input) {
      if (item.type && item.type !== 'message') continue;
      if (item.role === 'system' || item.role === 'developer') systems.push(textOf(item.content));
      else messages.push({ role: item.role, text: textOf(item.content) });
    }
  } else {
    for (const m of body.messages || []) {
      if (m.role === 'system' || m.role === 'developer') systems.push(textOf(m.content));
      else messages.push({ role: m.role, text: textOf(m.content) });
    }
  }
  system = systems.filter((s) => s.length > 0).join('\n');
  let asked = -1;
  messages.forEach((m, i) => {
    if (m.role === 'user' && !m.tool_results) asked = i;
  });
  const lastUser = asked >= 0 ? messages[asked].text : '';
  // The turns the program has taken since the request: one per tool call answered.
  const turnsSince = asked >= 0 ? messages.slice(asked + 1).filter((m) => m.role === 'assistant').length : 0;
  const tools = Array.isArray(body.tools) && body.tools.length > 0;
  return { api, system, messages, lastUser, turnsSince, tools, model: body.model || '', stream: body.stream === true };
}

function choose(req) {
  const doc = readRules();
  for (const rule of doc.rules || []) {
    if (!req.tools && !rule.aux) continue;
    if (rule.api && rule.api !== req.api) continue;
    if (rule.system && !req.system.includes(rule.system)) continue;
    const where = rule.anywhere
      ? [req.system, ...req.messages.map((m) => m.text)].join('\n')
      : req.lastUser;
    if (rule.match === undefined || where.includes(rule.match)) return rule;
  }
  if (!req.tools) return { reply: 'Untitled' };
  return { reply: doc.default ?? 'stand-in model answer' };
}

function log(entry) {
  appendFileSync(join(dir, 'requests.jsonl'), JSON.stringify(entry) + '\n');
}

let counter = 0;
const nextId = (prefix) => `${prefix}_${Date.now().toString(36)}${(++counter).toString(36)}`;

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const [name, data] of events) {
    if (name) res.write(`event: ${name}\n`);
    res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

const usage = { input_tokens: 10, output_tokens: 5 };

function answerAnthropic(res, req, text, call) {
  const id = nextId('msg');
  const message = {
    id, type: 'message', role: 'assistant', model: req.model, content: [],
    stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 0 },
  };
  if (call) return callAnthropic(res, req, message, call);
  if (!req.stream) {
    return json(res, 200, { ...message, content: [{ type: 'text', text }], stop_reason: 'end_turn', usage });
  }
  sse(res, [
    ['message_start', { type: 'message_start', message }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 5 } }],
    ['message_stop', { type: 'message_stop' }],
  ]);
}

// callAnthropic answers with one tool call: the tool's name and its input.
function callAnthropic(res, req, message, call) {
  const block = { type: 'tool_use', id: nextId('toolu'), name: call.name, input: call.input || {} };
  if (!req.stream) return json(res, 200, { ...message, content: [block], stop_reason: 'tool_use', usage });
  sse(res, [
    ['message_start', { type: 'message_start', message }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { ...block, input: {} } }],
    ['content_block_delta', { type: 'content_block_delta', index: 0,
      delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 5 } }],
    ['message_stop', { type: 'message_stop' }],
  ]);
}

function answerResponses(res, req, text) {
  const id = nextId('resp');
  const itemId = nextId('msg');
  const part = { type: 'output_text', text, annotations: [] };
  const item = { id: itemId, type: 'message', status: 'completed', role: 'assistant', content: [part] };
  const usageR = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 };
  const response = { id, object: 'response', created_at: Math.floor(Date.now() / 1000), model: req.model,
    status: 'completed', output: [item], usage: usageR };
  if (!req.stream) return json(res, 200, response);
  let seq = 0;
  const ev = (type, rest) => [type, { type, sequence_number: seq++, ...rest }];
  sse(res, [
    ev('response.created', { response: { ...response, status: 'in_progress', output: [], usage: null } }),
    ev('response.in_progress', { response: { ...response, status: 'in_progress', output: [], usage: null } }),
    ev('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', content: [] } }),
    ev('response.content_part.added', { item_id: itemId, output_index: 0, content_index: 0, part: { ...part, text: '' } }),
    ev('response.output_text.delta', { item_id: itemId, output_index: 0, content_index: 0, delta: text }),
    ev('response.output_text.done', { item_id: itemId, output_index: 0, content_index: 0, text }),
    ev('response.content_part.done', { item_id: itemId, output_index: 0, content_index: 0, part }),
    ev('response.output_item.done', { output_index: 0, item }),
    ev('response.completed', { response }),
  ]);
}

function answerChat(res, req, text) {
  const id = nextId('chatcmpl');
  const created = Math.floor(Date.now() / 1000);
  const usageC = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
  if (!req.stream) {
    return json(res, 200, { id, object: 'chat.completion', created, model: req.model,
      choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }], usage: usageC });
  }
  const chunk = (delta, finish, extra = {}) => [null, { id, object: 'chat.completion.chunk', created,
    model: req.model, choices: [{ index: 0, delta, finish_reason: finish }], ...extra }];
  sse(res, [
    chunk({ role: 'assistant', content: '' }, null),
    chunk({ content: text }, null),
    chunk({}, 'stop', { usage: usageC }),
    [null, '[DONE]'],
  ]);
}

function fail(res, api, status) {
  const message = status === 401 ? 'invalid api key' : 'the stand-in model failed';
  if (api === 'anthropic') {
    const type = status === 401 ? 'authentication_error' : 'api_error';
    return json(res, status, { type: 'error', error: { type, message } });
  }
  const code = status === 401 ? 'invalid_api_key' : 'server_error';
  json(res, status, { error: { message, type: code, code } });
}

const server = createServer((httpReq, res) => {
  const chunks = [];
  httpReq.on('data', (c) => chunks.push(c));
  httpReq.on('end', () => {
    const path = new URL(httpReq.url, 'http://127.0.0.1').pathname;
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      body = {};
    }
    let api = null;
    if (httpReq.method === 'POST' && path.endsWith('/messages/count_tokens')) {
      log({ api: 'anthropic', path, count_tokens: true });
      return json(res, 200, { input_tokens: 10 });
    }
    if (httpReq.method === 'POST' && path.endsWith('/messages')) api = 'anthropic';
    else if (httpReq.method === 'POST' && path.endsWith('/responses')) api = 'responses';
    else if (httpReq.method === 'POST' && path.endsWith('/chat/completions')) api = 'chat';
    if (!api) {
      log({ api: null, method: httpReq.method, path });
      if (path.endsWith('/models')) {
        return json(res, 200, { object: 'list', data: [{ id: 'stand-in', object: 'model', owned_by: 'parlanx' }] });
      }
      return json(res, 404, { error: { message: `no such path ${path}` } });
    }
    const req = normalise(api, body);
    const rule = choose(req);
    const entry = { api, path, model: req.model, tools: req.tools, stream: req.stream, system: req.system,
      messages: req.messages, last_user: req.lastUser };
    if (rule.hang) {
      log({ ...entry, answer: { hang: true } });
      return;  // never answered; the connection stays open until the program goes
    }
    if (rule.status) {
      log({ ...entry, answer: { status: rule.status } });
      return fail(res, api, rule.status);
    }
    const calls = api === 'anthropic' && Array.isArray(rule.calls) ? rule.calls : [];
    const call = req.turnsSince < calls.length ? calls[req.turnsSince] : null;
    if (call) {
      log({ ...entry, answer: { call: call.name } });
      return answerAnthropic(res, req, '', call);
    }
    let reply = rule.reply;
    if (rule.repeat) {
      reply = String(rule.reply).repeat(rule.repeat) + (rule.end || '');
      log({ ...entry, answer: { bytes: Buffer.byteLength(reply) } });
    } else {
      log({ ...entry, answer: { reply } });
    }
    if (api === 'anthropic') answerAnthropic(res, req, reply);
    else if (api === 'responses') answerResponses(res, req, reply);
    else answerChat(res, req, reply);
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
