// The ws package's side of the WebSocket benchmark: a ws client streams binary messages to a
// ws echo server in this same process (one thread, as node runs) over loopback and counts the
// echoes. Usage:
//   node bench.mjs --messages N --size BYTES
// Prints "RESULT <messages per second>". At most 1024 messages are in flight, since ws's send
// queues without limit.
import { ws, args } from './common.mjs';

const opts = args(process.argv.slice(2));
const total = Number(opts.messages || 200000);
const size = Number(opts.size || 128);
const window = 1024;

const wss = new ws.WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('connection', (sock) => {
  sock.on('message', (data, isBinary) => sock.send(data, { binary: isBinary }));
});
await new Promise((resolve) => wss.on('listening', resolve));

const client = new ws.WebSocket('ws://127.0.0.1:' + wss.address().port + '/', { perMessageDeflate: false });
await new Promise((resolve) => client.on('open', resolve));
const payload = Buffer.alloc(size, 7);
let sent = 0;
let received = 0;
const start = process.hrtime.bigint();
const done = new Promise((resolve) => {
  client.on('message', () => {
    received++;
    if (received === total) resolve();
    else if (sent < total && sent - received < window / 2) pump();
  });
});
function pump() {
  while (sent < total && sent - received < window) {
    client.send(payload, { binary: true });
    sent++;
  }
}
pump();
await done;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log('RESULT ' + Math.round(total / seconds));
client.terminate();
wss.close();
