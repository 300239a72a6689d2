// A scripted Kubernetes API server for the EndpointSlice list-and-watch of peer discovery.
// Objects pass through @kubernetes/client-node's models (ObjectSerializer), so what is served
// has the shape that library gives them, not a hand-typed one.
//
//   node api_server.mjs <bearer token> <page size>
// Prints "listening <port>", then reads one JSON command per line on standard input and
// answers each with one JSON line:
//   {"op":"apply","slice":{...}}         create or replace a slice (ADDED or MODIFIED)
//   {"op":"delete","name":"s"}           delete it (DELETED)
//   {"op":"vanish","name":"s"}           delete it without an event and forget the history,
//                                        so watches from older versions get 410 Gone
//   {"op":"bookmark"}                    a BOOKMARK at the current version to open watches
//   {"op":"close_watches"}               end every open watch (as a server timeout does)
//   {"op":"fail","count":n}              answer the next n requests with 500
//   {"op":"expire_continue"}             answer the next page request that carries a
//                                        continue token with 410 Gone
//   {"op":"requests"}                    the request targets seen so far
import http from 'node:http';
import readline from 'node:readline';
import { ObjectSerializer } from '@kubernetes/client-node/dist/gen/models/ObjectSerializer.js';

const [token, pageSizeText] = process.argv.slice(2);
const pageSize = Number(pageSizeText || 500);
const COLLECTION = /^\/apis\/discovery\.k8s\.io\/v1\/namespaces\/([a-z0-9-]+)\/endpointslices$/;

let version = 1;
let oldest = 0;          // watches from a version below this get 410 Gone
const slices = new Map();  // name -> serialized V1EndpointSlice
const history = [];        // {rv, type, object}
const watches = new Set();
const requests = [];
let failures = 0;
let expireContinue = false;

const model = (obj, type) => ObjectSerializer.serialize(ObjectSerializer.deserialize(obj, type), type);
const status = (code, reason, message) =>
  model({ apiVersion: 'v1', kind: 'Status', status: 'Failure', code, reason, message }, 'V1Status');

function matches(slice, selector) {
  if (!selector) return true;
  const labels = (slice.metadata && slice.metadata.labels) || {};
  return selector.split(',').every((term) => {
    const [k, v] = term.split('=');
    return labels[k] === v;
  });
}

function emit(type, object) {
  history.push({ rv: version, type, object });
  for (const w of watches) if (matches(object, w.selector)) w.write(type, object);
}

function bump(obj) {
  version += 1;
  obj.metadata = { ...(obj.metadata || {}), resourceVersion: String(version) };
  return obj;
}

function answer(res, code, body) {
  res.writeHead(code, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  requests.push(req.url);
  if (req.headers.authorization !== `Bearer ${token}`)
    return answer(res, 401, status(401, 'Unauthorized', 'Unauthorized'));
  if (failures > 0) {
    failures -= 1;
    return answer(res, 500, status(500, 'InternalError', 'scripted failure'));
  }
  if (!COLLECTION.test(url.pathname)) return answer(res, 404, status(404, 'NotFound', 'not found'));
  const selector = url.searchParams.get('labelSelector') || '';
  if (url.searchParams.get('watch') === '1' || url.searchParams.get('watch') === 'true') {
    const from = Number(url.searchParams.get('resourceVersion') || 0);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (from < oldest) {
      res.end(JSON.stringify({ type: 'ERROR', object: status(410, 'Expired', 'too old resource version') }) + '\n');
      return;
    }
    const w = {
      selector,
      bookmarks: url.searchParams.get('allowWatchBookmarks') === 'true',
      write(type, object) { res.write(JSON.stringify({ type, object }) + '\n'); },
      end() { res.end(); },
    };
    for (const h of history) if (h.rv > from && matches(h.object, selector)) w.write(h.type, h.object);
    watches.add(w);
    req.on('close', () => watches.delete(w));
    return;
  }
  if (expireContinue && url.searchParams.get('continue')) {
    expireContinue = false;
    return answer(res, 410, status(410, 'Expired', 'the continue token has expired'));
  }
  const all = [...slices.values()].filter((s) => matches(s, selector))
    .sort((a, b) => a.metadata.name.localeCompare(b.metadata.name));
  const limit = Math.min(Number(url.searchParams.get('limit') || all.length), pageSize);
  const start = Number(url.searchParams.get('continue') || 0);
  const page = all.slice(start, start + limit);
  const next = start + limit < all.length ? String(start + limit) : undefined;
  const list = model({
    apiVersion: 'discovery.k8s.io/v1', kind: 'EndpointSliceList',
    metadata: { resourceVersion: String(version), continue: next }, items: page,
  }, 'V1EndpointSliceList');
  answer(res, 200, list);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  let out = { ok: true };
  switch (cmd.op) {
    case 'apply': {
      const existed = slices.has(cmd.slice.metadata.name);
      const obj = bump(model({ apiVersion: 'discovery.k8s.io/v1', kind: 'EndpointSlice', ...cmd.slice }, 'V1EndpointSlice'));
      slices.set(obj.metadata.name, obj);
      emit(existed ? 'MODIFIED' : 'ADDED', obj);
      break;
    }
    case 'delete': {
      const obj = slices.get(cmd.name);
      slices.delete(cmd.name);
      if (obj) emit('DELETED', bump({ ...obj }));
      break;
    }
    case 'vanish':
      slices.delete(cmd.name);
      version += 1;
      oldest = version;
      history.length = 0;
      for (const w of watches) w.end();
      watches.clear();
      break;
    case 'bookmark':
      for (const w of watches)
        if (w.bookmarks)
          w.write('BOOKMARK', model({ apiVersion: 'discovery.k8s.io/v1', kind: 'EndpointSlice',
            metadata: { resourceVersion: String(version) } }, 'V1EndpointSlice'));
      break;
    case 'close_watches':
      for (const w of watches) w.end();
      watches.clear();
      break;
    case 'fail':
      failures = cmd.count;
      break;
    case 'expire_continue':
      expireContinue = true;
      break;
    case 'requests':
      out = { requests };
      break;
    default:
      out = { ok: false, error: `unknown op ${cmd.op}` };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
process.stdin.on('end', () => process.exit(0));
