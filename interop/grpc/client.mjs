// A grpc-js client that checks our server. Usage:
//   node client.mjs --target 127.0.0.1:PORT [--tls DIR] [--name localhost]
// DIR holds ca.crt. Prints "PASS <case>" or "FAIL <case>: <why>" per case, then exits 0 only
// when every case passed.
import { grpc, Echo, args, read } from './common.mjs';

const opts = args(process.argv.slice(2));
let creds = grpc.credentials.createInsecure();
const options = {};
if (opts.tls) {
  creds = grpc.credentials.createSsl(read(opts.tls + '/ca.crt'));
  if (opts.name) options['grpc.ssl_target_name_override'] = opts.name;
}
const client = new Echo(opts.target, creds, options);

function unary(req, md = new grpc.Metadata(), callOpts = {}) {
  return new Promise((resolve) => {
    let initial = null;
    let trailing = null;
    const call = client.Unary(req, md, callOpts, (err, res) => resolve({ err, res, initial, trailing: () => trailing }));
    call.on('metadata', (m) => (initial = m));
    call.on('status', (s) => (trailing = s.metadata));
  });
}

function collect(stream) {
  return new Promise((resolve) => {
    const items = [];
    stream.on('data', (m) => items.push(m));
    stream.on('error', (err) => resolve({ items, err }));
    stream.on('end', () => resolve({ items, err: null }));
  });
}

const cases = {
  async unary() {
    const r = await unary({ text: 'hi', n: 41 });
    if (r.err) throw new Error(r.err.message);
    if (r.res.text !== 'echo:hi' || r.res.n !== 42) throw new Error(JSON.stringify(r.res));
  },
  async status() {
    const r = await unary({ text: 'fail', n: 0 });
    if (!r.err || r.err.code !== grpc.status.NOT_FOUND) throw new Error('code ' + (r.err && r.err.code));
    if (r.err.details !== 'no such thing: ünïcode 100%') throw new Error('details ' + r.err.details);
  },
  async metadata() {
    const md = new grpc.Metadata();
    md.set('x-test', 'value-1');
    const r = await unary({ text: 'meta', n: 0 }, md);
    if (r.err) throw new Error(r.err.message);
    const init = r.initial && r.initial.get('x-initial');
    if (!init || init[0] !== 'hello') throw new Error('initial ' + JSON.stringify(init));
    const echo = r.trailing() && r.trailing().get('x-echo');
    if (!echo || echo[0] !== 'value-1') throw new Error('trailing ' + JSON.stringify(echo));
  },
  async deadline() {
    const r = await unary({ text: 'slow', n: 0 }, new grpc.Metadata(), { deadline: Date.now() + 300 });
    if (!r.err || r.err.code !== grpc.status.DEADLINE_EXCEEDED) throw new Error('code ' + (r.err && r.err.code));
  },
  async unimplemented() {
    const raw = new grpc.Client(opts.target, creds, options);
    const err = await new Promise((resolve) =>
      raw.makeUnaryRequest('/parlanx.test.Echo/Nope', (x) => x, (x) => x, Buffer.alloc(0), (e) => resolve(e)),
    );
    raw.close();
    if (!err || err.code !== grpc.status.UNIMPLEMENTED) throw new Error('code ' + (err && err.code));
  },
  async serverStream() {
    const r = await collect(client.ServerStream({ text: 'item', n: 5 }));
    if (r.err) throw new Error(r.err.message);
    const texts = r.items.map((m) => m.text).join(',');
    if (texts !== 'item-0,item-1,item-2,item-3,item-4') throw new Error(texts);
  },
  async serverStreamError() {
    const r = await collect(client.ServerStream({ text: 'abort', n: 2 }));
    if (r.items.length !== 2) throw new Error('items ' + r.items.length);
    if (!r.err || r.err.code !== grpc.status.ABORTED || r.err.details !== 'stopped after 2')
      throw new Error('status ' + (r.err && r.err.code) + ' ' + (r.err && r.err.details));
  },
  async bidi() {
    const call = client.Bidi();
    const done = collect(call);
    for (let i = 0; i < 50; i++) call.write({ text: 'm' + i, n: i });
    call.end();
    const r = await done;
    if (r.err) throw new Error(r.err.message);
    if (r.items.length !== 50 || r.items[49].text !== 'M49' || r.items[49].n !== 98)
      throw new Error('items ' + r.items.length);
  },
  async unauthenticated() {
    const md = new grpc.Metadata();
    md.set('x-auth', 'deny401');
    const r = await unary({ text: 'hi', n: 0 }, md);
    if (!r.err || r.err.code !== grpc.status.UNAUTHENTICATED) throw new Error('code ' + (r.err && r.err.code));
  },
  async permissionDenied() {
    const md = new grpc.Metadata();
    md.set('x-auth', 'deny403');
    const r = await unary({ text: 'hi', n: 0 }, md);
    if (!r.err || r.err.code !== grpc.status.PERMISSION_DENIED) throw new Error('code ' + (r.err && r.err.code));
  },
};

let failed = 0;
const only = opts.cases ? opts.cases.split(',') : Object.keys(cases);
for (const name of only) {
  try {
    await cases[name]();
    console.log('PASS ' + name);
  } catch (e) {
    failed++;
    console.log('FAIL ' + name + ': ' + e.message);
  }
}
client.close();
process.exit(failed ? 1 : 0);
