// A control plane written with @grpc/grpc-js from proto/controller.proto: it serves
// controller.proto.v1.ControllerService/OpenControlChannel, waits for a node to connect and
// drives it through registration, configuration commands and listings, then restarts (a new
// server on the same port) and waits for the node to register again. Usage:
//   node control_plane.mjs PROTO_DIR NODE_ID PEER_ENDPOINT C0 C1 C2
// where C0..C2 are the encoded components of the route name org/ns/agent (decimal). Prints
// "PORT <port>" once listening, then "PASS <case>" or "FAIL <case>: <why>" per case.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'package.json'));
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [protoDir, nodeId, peerEndpoint, c0, c1, c2] = process.argv.slice(2);
const definition = protoLoader.loadSync('controller.proto', {
  keepCase: true, defaults: true, oneofs: true, longs: String, includeDirs: [protoDir],
});
const pkg = grpc.loadPackageDefinition(definition).controller.proto.v1;

let failures = 0;
const check = (name, ok, why) => {
  if (ok) console.log(`PASS ${name}`);
  else { failures++; console.log(`FAIL ${name}: ${why}`); }
};
const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timeout: ${what}`)), ms));

// One served stream as a queue of received messages.
class Stream {
  constructor(call) {
    this.call = call;
    this.queue = [];
    this.waiters = [];
    this.ended = false;
    call.on('data', (m) => { this.queue.push(m); this.wake(); });
    call.on('end', () => { this.ended = true; this.wake(); });
    call.on('error', () => { this.ended = true; this.wake(); });
  }
  wake() { for (const w of this.waiters.splice(0)) w(); }
  async next(what) {
    for (;;) {
      if (this.queue.length) return this.queue.shift();
      if (this.ended) throw new Error(`stream ended waiting for ${what}`);
      await Promise.race([new Promise((r) => this.waiters.push(r)), timeout(20000, what)]);
    }
  }
  async nextOf(kind) {
    for (;;) {
      const m = await this.next(kind);
      if (m.payload === kind) return m;
    }
  }
  send(id, kind, body) { this.call.write({ message_id: id, [kind]: body }); }
}

let pending = null;
function serve(port) {
  return new Promise((resolve, reject) => {
    const server = new grpc.Server();
    server.addService(pkg.ControllerService.service, {
      OpenControlChannel: (call) => { if (pending) { const p = pending; pending = null; p(new Stream(call)); } },
    });
    server.bindAsync(`127.0.0.1:${port}`, grpc.ServerCredentials.createInsecure(), (err, bound) => {
      if (err) reject(err); else resolve({ server, port: bound });
    });
  });
}
const nextStream = () => new Promise((resolve) => { pending = resolve; });

const routeName = {
  name: { component_0: c0, component_1: c1, component_2: c2, name_id: { id_0: '0', id_1: '0' } },
  str_name: { str_component_0: 'org', str_component_1: 'ns', str_component_2: 'agent' },
};
const link = (id) => ({ link_id: id, config_data: JSON.stringify({ endpoint: peerEndpoint, link_id: id, connection_type: 'remote' }) });

async function command(s, id, body) {
  s.send(id, 'configuration_command', body);
  const m = await s.nextOf('configuration_command_ack');
  return m.configuration_command_ack;
}

async function listing(s, id, kind, responseKind) {
  s.send(id, kind, {});
  const batches = [];
  for (;;) {
    const m = await s.nextOf(responseKind);
    batches.push({ message_id: m.message_id, ...m[responseKind] });
    if (m[responseKind].done) return batches;
  }
}

async function main() {
  let { server, port } = await serve(0);
  console.log(`PORT ${port}`);

  const s = await Promise.race([nextStream(), timeout(20000, 'first stream')]);
  const reg = await s.nextOf('register_node_request');
  check('register', reg.register_node_request.node_id === nodeId, JSON.stringify(reg.register_node_request.node_id));
  s.send('reg-reply', 'register_node_response', { original_message_id: reg.message_id, success: true });

  let ack = await command(s, 'create-1', { connections_to_create: [link('L1')] });
  check('create-connection', ack.original_message_id === 'create-1' && ack.connections_status.length === 1 &&
        ack.connections_status[0].success, JSON.stringify(ack));

  const route = { name: routeName, link_id: 'L1' };
  ack = await command(s, 'set-1', { routes_to_set: [route, { name: routeName }] });
  check('set-route', ack.routes_status.length === 2 && ack.routes_status[0].success &&
        !ack.routes_status[1].success && ack.routes_status[1].error_msg === 'Connection with link_id <none> not found',
        JSON.stringify(ack.routes_status));

  const routes = await listing(s, 'routes-1', 'route_list_request', 'route_list_response');
  const entries = routes.flatMap((b) => b.entries);
  const ids = new Set(routes.map((b) => b.message_id));
  check('route-list-batches', routes.length >= 2 && routes.slice(0, -1).every((b) => b.entries.length === 100 && !b.done) &&
        routes.every((b) => b.original_message_id === 'routes-1') && ids.size === routes.length,
        routes.map((b) => `${b.entries.length}/${b.done}`).join(','));
  check('route-list-link', entries.some((e) => e.connections.some((c) => c.link_id === 'L1')), 'no entry on L1');

  const conns = await listing(s, 'conns-1', 'connection_list_request', 'connection_list_response');
  const l1 = conns.flatMap((b) => b.entries).find((c) => c.link_id === 'L1');
  check('connection-list', conns.length === 1 && conns[0].done && l1 && l1.direction === 0 &&
        JSON.parse(l1.config_data).endpoint === peerEndpoint, JSON.stringify(conns));

  ack = await command(s, 'del-route', { routes_to_delete: [route] });
  check('delete-route', ack.routes_status.length === 1 && ack.routes_status[0].success, JSON.stringify(ack.routes_status));

  ack = await command(s, 'reconcile', { reconcile: true });
  check('reconcile', ack.connections_status.length === 1 && ack.connections_status[0].link_id === 'L1' &&
        ack.connections_status[0].success, JSON.stringify(ack.connections_status));

  ack = await command(s, 'create-2', { connections_to_create: [link('L2')] });
  const created = ack.connections_status.length === 1 && ack.connections_status[0].success;
  ack = await command(s, 'delete-2', { connections_to_delete: ['L2', 'L9'] });
  check('delete-connection', created && ack.connections_status[0].success && !ack.connections_status[1].success &&
        ack.connections_status[1].error_msg === 'Connection with link_id L9 not found', JSON.stringify(ack.connections_status));

  // Restart: the server goes away and comes back on the same port.
  server.forceShutdown();
  ({ server } = await serve(port));
  const s2 = await Promise.race([nextStream(), timeout(20000, 'stream after restart')]);
  const reg2 = await s2.nextOf('register_node_request');
  check('reregister', reg2.register_node_request.node_id === nodeId, JSON.stringify(reg2.register_node_request));
  s2.send('reg-reply-2', 'register_node_response', { original_message_id: reg2.message_id, success: true });
  const after = await listing(s2, 'conns-2', 'connection_list_request', 'connection_list_response');
  check('list-after-restart', after.length >= 1 && after[after.length - 1].done, JSON.stringify(after));

  server.forceShutdown();
  process.exit(failures ? 1 : 0);
}

main().catch((e) => { console.log(`FAIL run: ${e.message}`); process.exit(1); });
