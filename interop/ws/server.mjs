// A ws server as the peer of our WebSocket client. Usage:
//   node server.mjs [--tls DIR] [--max-payload BYTES]
// DIR holds server.crt and server.key. Prints "LISTENING <port>" once bound on 127.0.0.1, then
// one line "CLOSED <code> <reason>" whenever a connection ends; stops when standard input
// closes.
//
// Each connection first gets a text message: JSON of the request's URL and headers. Then text
// messages are commands, and anything else is echoed with its own type:
//   "fragment-me"   a text message sent in two fragments ("frag-" and "ment")
//   "ping-me"       a ping with payload "srv"; its pong is reported as "pong:<payload>"
//   "big:<n>"       a binary message of n bytes
//   "bad-utf8"      a text frame whose payload is not UTF-8
//   "close:<code>:<reason>"  closes the connection with that code and reason
// A ping from the client is reported as the text "ping:<payload>" (after ws's own pong).
import https from 'node:https';
import { ws, args, read } from './common.mjs';

const opts = args(process.argv.slice(2));
const serverOpts = { maxPayload: Number(opts['max-payload'] || 64 * 1024 * 1024) };
let httpsServer = null;
if (opts.tls) {
  httpsServer = https.createServer({ cert: read(opts.tls + '/server.crt'), key: read(opts.tls + '/server.key') });
  serverOpts.server = httpsServer;
} else {
  serverOpts.host = '127.0.0.1';
  serverOpts.port = 0;
}
const wss = new ws.WebSocketServer(serverOpts);

wss.on('connection', (sock, req) => {
  sock.send(JSON.stringify({ url: req.url, headers: req.headers }));
  sock.on('ping', (data) => sock.send('ping:' + data.toString()));
  sock.on('pong', (data) => sock.send('pong:' + data.toString()));
  sock.on('message', (data, isBinary) => {
    if (isBinary) {
      sock.send(data, { binary: true });
      return;
    }
    const text = data.toString();
    if (text === 'fragment-me') {
      sock.send('frag-', { fin: false });
      sock.send('ment', { fin: true });
    } else if (text === 'ping-me') {
      sock.ping('srv');
    } else if (text.startsWith('big:')) {
      sock.send(Buffer.alloc(Number(text.slice(4)), 7), { binary: true });
    } else if (text === 'bad-utf8') {
      sock.send(Buffer.from([0x61, 0xff, 0x62]), { binary: false });
    } else if (text.startsWith('close:')) {
      const [, code, reason] = text.split(':');
      sock.close(Number(code), reason);
    } else {
      sock.send(text);
    }
  });
  sock.on('close', (code, reason) => console.log('CLOSED ' + code + ' ' + reason.toString()));
  sock.on('error', () => {});
});

function listening(port) {
  console.log('LISTENING ' + port);
}
if (httpsServer) {
  httpsServer.listen(0, '127.0.0.1', () => listening(httpsServer.address().port));
} else {
  wss.on('listening', () => listening(wss.address().port));
}
const stop = () => {
  for (const c of wss.clients) c.terminate();
  wss.close();
  if (httpsServer) httpsServer.close();
};
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
