// oauth2-mock-server on 127.0.0.1 with scripted answers, for the token-provider tests' failure
// cases. Prints its issuer URL on the first line of standard output, then serves until its
// standard input closes.
//
// Test control, besides the mock's own endpoints:
//   POST /__script  {"discovery": [answer...], "token": [answer...]}: queue answers for the next
//                   discovery or token requests; an answer is {"status", "body" (text, or
//                   base64 with "encoding": "base64"), "content_type", "headers", "delay_ms"}
//                   or {"token": {...}} to let the mock answer and then replace or drop members
//                   of its JSON ({"member": value}, null drops it).
//   GET  /__requests: every request seen since the last reset: method, path, the
//                   authorization, content-type and user-agent headers, and the body.
//   POST /__reset:  forgets queued answers and recorded requests.
import http from 'node:http';
import { OAuth2Issuer, OAuth2Service } from 'oauth2-mock-server';

const issuer = new OAuth2Issuer();
await issuer.keys.generate('RS256');
const service = new OAuth2Service(issuer);

const queues = { discovery: [], token: [] };
let seen = [];
let pendingEdit = null;

service.on('beforeResponse', (response) => {
  if (!pendingEdit) return;
  for (const [k, v] of Object.entries(pendingEdit)) {
    if (v === null) delete response.body[k];
    else response.body[k] = v;
  }
  pendingEdit = null;
});

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
  });
}

function answer(res, a) {
  const send = () => {
    res.writeHead(a.status ?? 200, {
      'content-type': a.content_type ?? 'application/json',
      ...(a.headers ?? {}),
    });
    res.end(Buffer.from(a.body ?? '', a.encoding ?? 'utf8'));
  };
  if (a.delay_ms) setTimeout(send, a.delay_ms);
  else send();
}

const server = http.createServer(async (req, res) => {
  // The path as sent: "//x" must not read as a host.
  const url = { pathname: req.url.split('?')[0] };
  if (url.pathname === '/__script' && req.method === 'POST') {
    const script = JSON.parse((await readBody(req)).toString());
    for (const k of ['discovery', 'token']) queues[k].push(...(script[k] ?? []));
    res.end('ok');
    return;
  }
  if (url.pathname === '/__requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(seen));
    return;
  }
  if (url.pathname === '/__reset') {
    queues.discovery = [];
    queues.token = [];
    seen = [];
    pendingEdit = null;
    res.end('ok');
    return;
  }
  const body = await readBody(req);
  seen.push({
    method: req.method,
    path: url.pathname,
    authorization: req.headers['authorization'] ?? null,
    content_type: req.headers['content-type'] ?? null,
    user_agent: req.headers['user-agent'] ?? null,
    body: body.toString(),
  });
  const kind = url.pathname.endsWith('/.well-known/openid-configuration')
    ? 'discovery'
    : url.pathname === '/token' ? 'token' : null;
  if (kind && queues[kind].length > 0) {
    const a = queues[kind].shift();
    if (!a.token) {
      answer(res, a);
      return;
    }
    pendingEdit = a.token;
  }
  // Hand the request, with its body, to the mock.
  const { Readable } = await import('node:stream');
  const replay = Object.assign(Readable.from([body]), {
    method: req.method, url: req.url, headers: req.headers, httpVersion: req.httpVersion,
    socket: req.socket, connection: req.socket,
  });
  service.requestHandler(replay, res);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
issuer.url = `http://127.0.0.1:${server.address().port}`;
console.log(issuer.url);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
