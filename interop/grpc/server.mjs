// A grpc-js server of the test service, as a peer for our client.
// Usage: node server.mjs [--tls DIR]   (DIR holds server.crt, server.key)
// Prints "LISTENING <port>" once bound on 127.0.0.1; stops when standard input closes.
import { grpc, Echo, args, read } from './common.mjs';

const opts = args(process.argv.slice(2));
const server = new grpc.Server();

server.addService(Echo.service, {
  Unary(call, callback) {
    const text = call.request.text;
    if (text === 'fail') {
      callback({ code: grpc.status.NOT_FOUND, details: 'no such thing: ünïcode 100%' });
      return;
    }
    if (text === 'slow') return; // never answers: the client's deadline ends the call
    if (text === 'meta') {
      const got = call.metadata.get('x-test');
      const initial = new grpc.Metadata();
      initial.set('x-initial', 'hello');
      call.sendMetadata(initial);
      const trailing = new grpc.Metadata();
      trailing.set('x-echo', got.length ? String(got[0]) : 'none');
      callback(null, { text: 'meta-ok', n: 0 }, trailing);
      return;
    }
    callback(null, { text: 'echo:' + text, n: call.request.n + 1 });
  },
  ServerStream(call) {
    for (let i = 0; i < call.request.n; i++) call.write({ text: call.request.text + '-' + i, n: i });
    if (call.request.text === 'abort') {
      call.emit('error', { code: grpc.status.ABORTED, details: 'stopped after ' + call.request.n });
      return;
    }
    call.end();
  },
  Bidi(call) {
    call.on('data', (m) => call.write({ text: m.text.toUpperCase(), n: m.n * 2 }));
    call.on('end', () => call.end());
  },
});

let creds = grpc.ServerCredentials.createInsecure();
if (opts.tls) {
  creds = grpc.ServerCredentials.createSsl(null, [
    { cert_chain: read(opts.tls + '/server.crt'), private_key: read(opts.tls + '/server.key') },
  ]);
}
server.bindAsync('127.0.0.1:0', creds, (err, port) => {
  if (err) {
    console.error('bind failed: ' + err.message);
    process.exit(1);
  }
  console.log('LISTENING ' + port);
});
process.stdin.on('end', () => server.forceShutdown());
process.stdin.on('close', () => server.forceShutdown());
process.stdin.resume();
