// A grpc-js client of dataplane.proto.v1.DataPlaneService. Usage:
//   node client.mjs PROTO_PATH 127.0.0.1:PORT
// Prints one JSON object per case: {"case", "code", "details", "replies", ...}.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'package.json'));
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [protoPath, target] = process.argv.slice(2);
const definition = protoLoader.loadSync(protoPath, { keepCase: true, defaults: true, oneofs: true, longs: String });
const pkg = grpc.loadPackageDefinition(definition).dataplane.proto.v1;
const service = pkg.DataPlaneService.service;
const encode = service.OpenChannel.requestSerialize;
const decode = service.OpenChannel.responseDeserialize;
const creds = grpc.credentials.createInsecure();
const deadline = () => Date.now() + 10000;

const name = (a, b, c) => ({ str_name: { str_component_0: a, str_component_1: b, str_component_2: c } });
const sample = {
  publish: {
    header: { source: name('org', 'ns', 'a'), destination: name('org', 'ns', 'b'), fanout: 1 },
    session: { session_message_type: 'SESSION_MESSAGE_TYPE_MSG', message_id: 7 },
    msg: { app_payload: { payload_type: 'text', blob: Buffer.from([1, 2, 3]) } },
  },
  metadata: { 'x-client': 'grpc-js' },
};

function finish(call, onData) {
  return new Promise((resolve) => {
    const replies = [];
    call.on('data', (m) => replies.push(onData(m)));
    call.on('error', () => {});
    call.on('status', (s) => resolve({ code: s.code, details: s.details, replies }));
  });
}

const summary = (m) => ({
  type: m.message_type,
  message_id: m.publish && m.publish.session ? m.publish.session.message_id : null,
  source: m.publish && m.publish.header ? m.publish.header.source.str_name.str_component_2 : null,
  blob: m.publish && m.publish.msg ? [...m.publish.msg.app_payload.blob] : null,
  metadata: m.metadata,
});

const results = [];

// 1. OpenChannel through the loaded service: one message out, its echo back.
{
  const Client = pkg.DataPlaneService;
  const client = new Client(target, creds);
  const call = client.OpenChannel({ deadline: deadline() });
  const done = finish(call, summary);
  call.write(sample);
  call.end();
  results.push({ case: 'echo', ...(await done) });
  client.close();
}

const raw = new grpc.Client(target, creds);
const id = (x) => x;

// 2. Another method of the service.
{
  const call = raw.makeBidiStreamRequest('/dataplane.proto.v1.DataPlaneService/Other', id, id, null,
    { deadline: deadline() });
  const done = finish(call, (b) => b.length);
  call.write(encode(sample));
  call.end();
  results.push({ case: 'unknown', ...(await done) });
}

// 3. A valid message, then bytes that are no Message.
{
  const call = raw.makeBidiStreamRequest('/dataplane.proto.v1.DataPlaneService/OpenChannel', id, id,
    null, { deadline: deadline() });
  const done = finish(call, (b) => summary(decode(b)));
  call.write(encode(sample));
  call.write(Buffer.from([0x0f]));
  call.end();
  results.push({ case: 'undecodable', ...(await done) });
}
raw.close();

for (const r of results) console.log(JSON.stringify(r));
process.exit(0);
