// An independent fabric link peer, written from the link negotiation and header MAC rules alone:
// X25519 (@noble/curves), ML-KEM-768 (@noble/post-quantum), HKDF-SHA256 and HMAC-SHA256
// (@noble/hashes), messages by protobufjs from proto/dataplane.proto.
//
// Usage: node link_peer.mjs PROTO LABELS_HEADER ROLE PQC PEER_NAME LOCAL_NAME [TARGET]
//   ROLE       initiator (the peer opens the link) or responder (it accepts one)
//   PQC        1 to require the hybrid key agreement
//   PEER_NAME  the name the peer subscribes to, LOCAL_NAME the one it publishes to, each as
//              "org/ns/agent/c0/c1/c2" with the encoded components in decimal
//   TARGET     "host:port" of a data-plane server: the peer (an initiator) opens the link as
//              an OpenChannel call over @grpc/grpc-js, in clear text
// Without a target, messages travel on standard input and output, each as a 4-byte big-endian
// length and the protobuf encoding of one dataplane.proto.v1.Message. The outcome is one JSON
// line on standard error.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'package.json'));
const protobuf = require('protobufjs');

const [protoPath, labelsPath, role, pqcArg, peerNameArg, localNameArg, target] = process.argv.slice(2);
const pqc = pqcArg === '1';
const initiator = role === 'initiator';

// The labels are read from the one header that every node builds with.
const labelsText = readFileSync(labelsPath, 'utf8');
const label = (name) => {
  const m = labelsText.match(new RegExp(`${name}\\s*=\\s*"([^"]*)"`));
  if (!m) throw new Error(`label ${name} not found`);
  return m[1];
};
const INFO_CLASSICAL = label('kLinkKeyInfoClassical');
const INFO_HYBRID = label('kLinkKeyInfoHybrid');
const MAC_DOMAIN = label('kHeaderMacDomain');

const root = new protobuf.Root().loadSync(protoPath, { keepCase: true });
const Message = root.lookupType('dataplane.proto.v1.Message');
const toObject = (m) => Message.toObject(m, { longs: String, bytes: Array, oneofs: true });
const te = new TextEncoder();

// ---- framing ------------------------------------------------------------------------------

// Messages received and not yet taken, and the takers waiting for one; null marks the end.
const received = [];
const waiters = [];
let ended = false;
function pump() {
  while (waiters.length && (received.length || ended)) {
    waiters.shift()(received.length ? received.shift() : null);
  }
}
const next = () =>
  new Promise((resolve) => {
    waiters.push(resolve);
    pump();
  });
const encode = (obj) => Buffer.from(Message.encode(Message.fromObject(obj)).finish());

let send;
let closeTransport;
if (target && !initiator) throw new Error('a peer that dials a server is the initiator');
if (target) {
  // One OpenChannel call over grpc-js: its request stream carries our messages, its response
  // stream the node's.
  const grpc = require('@grpc/grpc-js');
  const client = new grpc.Client(target, grpc.credentials.createInsecure());
  const call = client.makeBidiStreamRequest('/dataplane.proto.v1.DataPlaneService/OpenChannel',
    (obj) => encode(obj), (bytes) => toObject(Message.decode(bytes)), new grpc.Metadata(), {});
  let status = null;
  const statusSeen = [];
  call.on('data', (m) => {
    received.push(m);
    pump();
  });
  call.on('error', () => {});
  call.on('status', (s) => {
    status = s;
    ended = true;
    pump();
    statusSeen.forEach((f) => f());
  });
  send = (obj) => call.write(obj);
  // Half-close, then wait (a bounded time) for the node to end the call, so that everything
  // written has been taken.
  closeTransport = (done) => {
    call.end();
    const finish = () => {
      client.close();
      done({ grpc_status: status ? status.code : null });
    };
    if (status) return finish();
    statusSeen.push(finish);
    setTimeout(finish, 5000).unref();
  };
} else {
  let pending = Buffer.alloc(0);
  process.stdin.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32BE(0)) {
      const len = pending.readUInt32BE(0);
      received.push(toObject(Message.decode(pending.subarray(4, 4 + len))));
      pending = pending.subarray(4 + len);
    }
    pump();
  });
  process.stdin.on('end', () => {
    ended = true;
    pump();
  });
  send = (obj) => {
    const body = encode(obj);
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    process.stdout.write(Buffer.concat([len, body]));
  };
  closeTransport = (done) => process.stdout.end(() => done({}));
}

// ---- header MAC input ---------------------------------------------------------------------

class Writer {
  constructor() {
    this.parts = [];
  }
  u8(v) {
    this.parts.push(Uint8Array.of(v));
  }
  u32(v) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v >>> 0);
    this.parts.push(b);
  }
  u64(v) {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(v));
    this.parts.push(b);
  }
  bytes(b) {
    this.u32(b.length);
    this.parts.push(Uint8Array.from(b));
  }
  text(s) {
    this.bytes(te.encode(s));
  }
  raw(b) {
    this.parts.push(Uint8Array.from(b));
  }
  done() {
    return Uint8Array.from(Buffer.concat(this.parts.map((p) => Buffer.from(p))));
  }
}

function writeName(w, n) {
  if (!n) return w.u8(0);
  w.u8(1);
  if (n.name) {
    w.u8(1);
    w.u64(n.name.component_0 ?? 0);
    w.u64(n.name.component_1 ?? 0);
    w.u64(n.name.component_2 ?? 0);
    if (n.name.name_id) {
      w.u8(1);
      w.u64(n.name.name_id.id_0 ?? 0);
      w.u64(n.name.name_id.id_1 ?? 0);
    } else w.u8(0);
  } else w.u8(0);
  if (n.str_name) {
    w.u8(1);
    w.text(n.str_name.str_component_0 ?? '');
    w.text(n.str_name.str_component_1 ?? '');
    w.text(n.str_name.str_component_2 ?? '');
  } else w.u8(0);
}

function macInput(h, linkId) {
  const w = new Writer();
  w.raw(te.encode(MAC_DOMAIN));
  w.u8(0);
  w.text(linkId);
  writeName(w, h.source);
  writeName(w, h.destination);
  w.text(h.identity ?? '');
  w.u32(h.fanout ?? 0);
  for (const f of ['recv_from', 'forward_to']) {
    if (h[f] !== undefined && h[f] !== null) {
      w.u8(1);
      w.u64(h[f]);
    } else w.u8(0);
  }
  if (h.error !== undefined && h.error !== null) {
    w.u8(1);
    w.u8(h.error ? 1 : 0);
  } else w.u8(0);
  w.u32(h.ttl ?? 0);
  return w.done();
}

const tagOf = (key, h, linkId) => hmac(sha256, key, macInput(h, linkId));
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// ---- names and messages -------------------------------------------------------------------

function parseName(s) {
  const [o, n, a, c0, c1, c2] = s.split('/');
  return {
    name: { component_0: c0, component_1: c1, component_2: c2 },
    str_name: { str_component_0: o, str_component_1: n, str_component_2: a },
  };
}
const peerName = parseName(peerNameArg);
const localName = parseName(localNameArg);

function header(dst) {
  return { source: peerName, destination: dst, identity: '', fanout: 1, version: '2.3.2', ttl: 8 };
}

// ---- the exchange -------------------------------------------------------------------------

const out = { role, pqc, ok: false };
function finish(extra) {
  Object.assign(out, extra);
  closeTransport((more) => {
    Object.assign(out, more);
    process.stderr.write(JSON.stringify(out) + '\n', () => process.exit(0));
  });
}

async function negotiate() {
  const ecdh = x25519.utils.randomSecretKey();
  const ecdhPublic = x25519.getPublicKey(ecdh);
  let kem = null;
  let linkId;
  let peer;
  let kemSecret = null;
  if (initiator) {
    linkId = 'interop-link';
    if (pqc) kem = ml_kem768.keygen();
    const request = {
      link_id: linkId,
      kova_version: '2.3.2',
      is_reply: false,
      link_ecdh_public_key: Array.from(ecdhPublic),
      connection_type: 2, // Edge
      node_id: 'js-peer',
      deployment_name: '',
    };
    if (kem) request.link_kem_payload = Array.from(kem.publicKey);
    send({ link: { link_negotiation: request } });
    const reply = await next();
    peer = reply?.link?.link_negotiation;
    if (!peer || !peer.is_reply || peer.link_id !== linkId) throw new Error('bad reply');
    if (pqc) {
      if (!peer.link_kem_payload || peer.link_kem_payload.length !== 1088) throw new Error('no ciphertext');
      kemSecret = ml_kem768.decapsulate(Uint8Array.from(peer.link_kem_payload), kem.secretKey);
    }
  } else {
    const request = await next();
    peer = request?.link?.link_negotiation;
    if (!peer || peer.is_reply) throw new Error('bad request');
    linkId = peer.link_id;
    let ciphertext = null;
    const kemKey = peer.link_kem_payload;
    if (pqc && (!kemKey || kemKey.length !== 1184)) throw new Error('no ML-KEM key');
    if (kemKey && kemKey.length === 1184) {
      const enc = ml_kem768.encapsulate(Uint8Array.from(kemKey));
      ciphertext = enc.cipherText;
      kemSecret = enc.sharedSecret;
    }
    const reply = {
      link_id: linkId,
      kova_version: '2.3.2',
      is_reply: true,
      link_ecdh_public_key: Array.from(ecdhPublic),
      connection_type: peer.connection_type ?? 0,
      node_id: 'js-peer',
      deployment_name: '',
    };
    if (ciphertext) reply.link_kem_payload = Array.from(ciphertext);
    send({ link: { link_negotiation: reply } });
  }
  const shared = x25519.getSharedSecret(ecdh, Uint8Array.from(peer.link_ecdh_public_key));
  const ikm = kemSecret ? Uint8Array.from([...shared, ...kemSecret]) : shared;
  const info = kemSecret ? INFO_HYBRID : INFO_CLASSICAL;
  const key = hkdf(sha256, ikm, te.encode(linkId), te.encode(info), 32);
  return { key, linkId, hybrid: kemSecret !== null, remoteNode: peer.node_id };
}

async function main() {
  const { key, linkId, hybrid, remoteNode } = await negotiate();
  const keyCheck = Buffer.from(hmac(sha256, key, te.encode('key-check'))).toString('hex');

  // 1. A signed subscription, acknowledged. The node routes to a subscription once it has
  // recorded it and acknowledges once it has passed it on, so the publication may come first.
  const sub = { header: header(peerName), subscription_id: '7' };
  sub.header.header_mac = Array.from(tagOf(key, sub.header, linkId));
  send({ subscribe: sub });
  let ackOk = null;
  let publishMacOk = null;
  let payload = null;
  while (publishMacOk === null || ackOk === null) {
    const m = await next();
    if (!m) break;
    if (m.subscription_ack) ackOk = m.subscription_ack.success === true && m.subscription_ack.subscription_id === '7';
    // 2. A publication from the node, signed with the link key.
    if (m.publish) {
      const h = m.publish.header;
      const stored = Uint8Array.from(h.header_mac ?? []);
      publishMacOk = stored.length === 32 && equal(stored, tagOf(key, h, linkId));
      payload = Buffer.from(m.publish.msg?.app_payload?.blob ?? []).toString();
    }
  }
  // 3. Two publications to the node's local subscriber: one signed, one whose tag is flipped.
  const pub = (text, flip) => {
    const p = {
      header: header(localName),
      session: { session_type: 1, session_message_type: 1, session_id: 1, message_id: 1 },
      msg: { app_payload: { payload_type: 'text', blob: Array.from(te.encode(text)) } },
    };
    const tag = tagOf(key, p.header, linkId);
    if (flip) tag[0] ^= 1;
    p.header.header_mac = Array.from(tag);
    send({ publish: p });
  };
  pub('good', false);
  pub('flipped', true);
  pub('end', false);
  finish({ ok: true, hybrid, key_check: keyCheck, ack_ok: ackOk === true, publish_mac_ok: publishMacOk, payload, remote_node: remoteNode });
}

main().catch((e) => finish({ ok: false, error: String(e && e.message ? e.message : e) }));
