// An A2A agent built on @a2a-js/sdk for the interop tests: it serves the JSON-RPC binding at
// /rpc, the HTTP+JSON binding at /rest and the gRPC binding, all on 127.0.0.1 with ports the OS
// picks, and prints {"jsonrpc": port, "rest": port, "grpc": port} as its first line.
//
// Every SendMessage is checked: one user text part, a version 7 UUID as message id, the
// protocol version "1.0", "a2a-dst-did" present exactly when EXPECT_DST_DID is set (and equal
// to it), and a text that is a DID-proof envelope verifying under its own did:key. A failed
// check is answered with an error whose message starts "peer check failed: ".
//
// The reply is chosen by a word in the proven task text: "reply=message", "reply=task",
// "reply=task-notext", "reply=auth" (AUTH_REQUIRED), "reply=failed" (FAILED).
import express from 'express';
import * as grpc from '@grpc/grpc-js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { base58btc } from 'multiformats/bases/base58';
import { jsonRpcHandler, restHandler, UserBuilder } from '@a2a-js/sdk/server/express';

const PROOF_MAGIC = utf8ToBytes('KORVO-DID-PROOF/1');
const ROLE_USER = 1;
const ROLE_AGENT = 2;
const STATE_COMPLETED = 3;
const STATE_FAILED = 4;
const STATE_AUTH_REQUIRED = 8;
const UUID_V7 = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function verifyEnvelope(text) {
  const envelope = utf8ToBytes(text);
  const prefix = concatBytes(PROOF_MAGIC, Uint8Array.of(0x0a));
  if (envelope.length < prefix.length || prefix.some((b, i) => envelope[i] !== b)) return null;
  const didEnd = envelope.indexOf(0x0a, prefix.length);
  if (didEnd < 0) return null;
  const sigEnd = envelope.indexOf(0x0a, didEnd + 1);
  if (sigEnd < 0) return null;
  const didBytes = envelope.slice(prefix.length, didEnd);
  const did = new TextDecoder().decode(didBytes);
  const sig = Buffer.from(new TextDecoder().decode(envelope.slice(didEnd + 1, sigEnd)), 'base64url');
  const payload = envelope.slice(sigEnd + 1);
  const decoded = base58btc.decode(did.slice('did:key:'.length));
  if (decoded.length !== 34 || decoded[0] !== 0xed || decoded[1] !== 0x01) return null;
  const input = concatBytes(PROOF_MAGIC, Uint8Array.of(0), didBytes, Uint8Array.of(0), payload);
  if (sig.length !== 64 || !ed25519.verify(sig, input, decoded.slice(2), { zip215: false })) return null;
  return { did, payload: new TextDecoder().decode(payload) };
}

function check(params, context) {
  const m = params.message;
  if (!m) return 'no message';
  if (m.role !== ROLE_USER) return 'role is not user';
  if (!UUID_V7.test(m.messageId)) return 'message id is not a UUID v7: ' + m.messageId;
  if (m.parts.length !== 1 || m.parts[0].content?.$case !== 'text') return 'not one text part';
  if (context.requestedVersion !== '1.0') return 'A2A version is ' + context.requestedVersion;
  const dst = m.metadata?.['a2a-dst-did'];
  const expected = process.env.EXPECT_DST_DID;
  if (expected ? dst !== expected : dst !== undefined) return 'a2a-dst-did is ' + dst;
  const proof = verifyEnvelope(m.parts[0].content.value);
  if (!proof) return 'the text is not a verifying DID-proof envelope';
  return proof;
}

function agentMessage(text) {
  return {
    messageId: crypto.randomUUID(), contextId: '', taskId: '', role: ROLE_AGENT,
    parts: [{ content: { $case: 'text', value: text }, metadata: undefined, filename: '', mediaType: '' }],
    metadata: undefined, extensions: [], referenceTaskIds: [],
  };
}

function task(id, state, text) {
  return {
    id, contextId: 'ctx', artifacts: [], history: [], metadata: undefined,
    status: { state, message: text === undefined ? undefined : agentMessage(text), timestamp: undefined },
  };
}

const notSupported = async () => { throw new Error('not supported by this peer'); };
const requestHandler = {
  async getAgentCard() { return card; },
  getAuthenticatedExtendedAgentCard: notSupported,
  async sendMessage(params, context) {
    const proof = check(params, context);
    if (typeof proof === 'string') throw new Error('peer check failed: ' + proof);
    const reply = /reply=([a-z-]+)/.exec(proof.payload)?.[1] ?? 'message';
    switch (reply) {
      case 'task': return task('peer-task-1', STATE_COMPLETED, 'task done by ' + proof.did.slice(0, 16));
      case 'task-notext': return task('peer-task-2', STATE_COMPLETED, undefined);
      case 'auth': return task('peer-task-3', STATE_AUTH_REQUIRED, 'prove again');
      case 'failed': return task('peer-task-4', STATE_FAILED, 'could not do it');
      default: return agentMessage('hello from the peer');
    }
  },
  sendMessageStream: notSupported, getTask: notSupported, cancelTask: notSupported,
  createTaskPushNotificationConfig: notSupported, getTaskPushNotificationConfig: notSupported,
  listTaskPushNotificationConfigs: notSupported, deleteTaskPushNotificationConfig: notSupported,
  resubscribe: notSupported, listTasks: notSupported,
};

const card = {
  name: 'interop-peer', description: 'scripted A2A peer',
  // The SDK's handlers accept the protocol versions that the card's interfaces name.
  supportedInterfaces: ['JSONRPC', 'HTTP+JSON', 'GRPC'].map((protocolBinding) => ({
    url: 'http://127.0.0.1', protocolBinding, tenant: '', protocolVersion: '1.0',
  })), version: '1.0.0',
  capabilities: { streaming: false, pushNotifications: false, extensions: [] },
  securitySchemes: {}, securityRequirements: [], defaultInputModes: ['text/plain'],
  defaultOutputModes: ['text/plain'], skills: [], signatures: [],
};

const app = express();
app.use('/rpc', jsonRpcHandler({ requestHandler, userBuilder: UserBuilder.noAuthentication }));
app.use('/rest', restHandler({ requestHandler, userBuilder: UserBuilder.noAuthentication }));
const http = app.listen(0, '127.0.0.1');
await new Promise((resolve) => http.once('listening', resolve));

// The gRPC binding needs the SDK's protobuf runtime; without it the port is null and the gRPC
// cases are skipped.
let grpcPort = null;
try {
  const { A2AService, grpcService } = await import('@a2a-js/sdk/server/grpc');
  const server = new grpc.Server();
  server.addService(A2AService, grpcService({ requestHandler, userBuilder: UserBuilder.noAuthentication }));
  grpcPort = await new Promise((resolve, reject) =>
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (e, p) => (e ? reject(e) : resolve(p))));
} catch (e) {
  process.stderr.write('gRPC binding unavailable: ' + e.message + '\n');
}

process.stdout.write(JSON.stringify({ jsonrpc: http.address().port, rest: http.address().port, grpc: grpcPort }) + '\n');
// The test closes our standard input when it is done.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
