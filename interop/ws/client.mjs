// A ws client that checks our WebSocket server. Usage:
//   node client.mjs --url ws://127.0.0.1:PORT/echo [--ca FILE] [--token T] [--query 1]
// The server under test echoes every message with its own type, answers the text "ping-me"
// with a ping "srv", closes with <code> and <reason> on "close-me:<code>:<reason>", refuses
// upgrades without "authorization: Bearer good" with 401 (T in place of good with --token; with
// --query the token travels as the "token" query parameter instead of the header), and takes messages up to 2 MiB.
// Prints "PASS <case>" or "FAIL <case>: <why>" per case, then exits 0 only when every case
// passed.
import { ws, args, read } from './common.mjs';

const opts = args(process.argv.slice(2));
const tlsOpts = opts.ca ? { ca: read(opts.ca) } : {};

const token = opts.token || 'good';
const withToken = opts.query
  ? { headers: {}, path: '?x=1&token=' + encodeURIComponent(token) }
  : { headers: { authorization: 'Bearer ' + token }, path: '?x=1' };

function open(headers = withToken.headers, path = withToken.path) {
  return new Promise((resolve, reject) => {
    const sock = new ws.WebSocket(opts.url + path, { headers, ...tlsOpts });
    sock.once('open', () => resolve(sock));
    sock.once('unexpected-response', (req, res) => reject(new Error('status ' + res.statusCode)));
    sock.once('error', reject);
  });
}

function next(sock, event) {
  return new Promise((resolve) => sock.once(event, (...a) => resolve(a)));
}

async function echo(sock, data, options) {
  const got = next(sock, 'message');
  sock.send(data, options);
  return got;
}

const cases = {
  async unauthorized() {
    try {
      await open({}, '?x=1');
    } catch (e) {
      if (e.message === 'status 401') return;
      throw e;
    }
    throw new Error('upgraded without a token');
  },
  async text() {
    const s = await open();
    const [data, isBinary] = await echo(s, 'héllo wörld');
    if (isBinary || data.toString() !== 'héllo wörld') throw new Error('got ' + data);
    s.close();
  },
  async binary() {
    const s = await open();
    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    const [data, isBinary] = await echo(s, bytes);
    if (!isBinary || !Buffer.from(data).equals(bytes)) throw new Error('binary differs');
    s.close();
  },
  async fragmented() {
    const s = await open();
    const got = next(s, 'message');
    s.send('part-one/', { fin: false });
    s.send('part-two', { fin: true });
    const [data] = await got;
    if (data.toString() !== 'part-one/part-two') throw new Error('got ' + data);
    s.close();
  },
  async large() {
    const s = await open();
    const bytes = Buffer.alloc(2 * 1024 * 1024, 3);
    const [data] = await echo(s, bytes);
    if (!Buffer.from(data).equals(bytes)) throw new Error('large message differs');
    s.close();
  },
  async clientPing() {
    const s = await open();
    const pong = next(s, 'pong');
    s.ping('from-node');
    const [data] = await pong;
    if (data.toString() !== 'from-node') throw new Error('pong ' + data);
    s.close();
  },
  async serverPing() {
    const s = await open();
    const ping = next(s, 'ping');
    s.send('ping-me');
    const [data] = await ping;
    if (data.toString() !== 'srv') throw new Error('ping ' + data);
    s.close();
  },
  async tooBig() {
    const s = await open();
    const closed = next(s, 'close');
    s.send(Buffer.alloc(2 * 1024 * 1024 + 1, 1));
    const [code] = await closed;
    if (code !== 1009) throw new Error('close code ' + code);
  },
  async invalidUtf8() {
    const s = await open();
    const closed = next(s, 'close');
    s.send(Buffer.from([0x61, 0xc0, 0x62]), { binary: false });
    const [code] = await closed;
    if (code !== 1007) throw new Error('close code ' + code);
  },
  async serverCloses() {
    const s = await open();
    const closed = next(s, 'close');
    s.send('close-me:4001:server bye');
    const [code, reason] = await closed;
    if (code !== 4001 || reason.toString() !== 'server bye') throw new Error('close ' + code + ' ' + reason);
  },
  async clientCloses() {
    const s = await open();
    const closed = next(s, 'close');
    s.close(4002, 'client bye');
    const [code, reason] = await closed;
    // The server answers with the same code and reason.
    if (code !== 4002 || reason.toString() !== 'client bye') throw new Error('close ' + code + ' ' + reason);
  },
};

let failed = false;
for (const [name, fn] of Object.entries(cases)) {
  try {
    await fn();
    console.log('PASS ' + name);
  } catch (e) {
    failed = true;
    console.log('FAIL ' + name + ': ' + (e && e.message));
  }
}
process.exit(failed ? 1 : 0);
