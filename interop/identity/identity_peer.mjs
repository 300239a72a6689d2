// An independent peer for the agent identity interop tests: reads one JSON array of requests
// on standard input and writes one JSON array of answers on standard output. Bytes are hex.
//
// Operations:
//   derive    {seed, name}                 -> {pk, did}  agent key via HKDF-SHA256 + Ed25519
//   resolve   {did}                        -> {pk} or {error}, through the did:key resolver
//   did_of    {pk}                         -> {did}
//   proof     {seed, payload}              -> {envelope}  a DID-proof envelope signed here
//   verify    {envelope}                   -> {ok, did, payload}  strict verification
//   binding   {human_seed, agent_did, agent_name, expiry} -> {certificate}
//   jwks      {jwks}                       -> {keys: [{kid, pk}]}  imported as JWKs
import { ed25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { base58btc } from 'multiformats/bases/base58';
import { getResolver } from 'key-did-resolver';
import * as jose from 'jose';

const AGENT_KEY_SALT = utf8ToBytes('parlanx-agent-key1');
const PROOF_MAGIC = utf8ToBytes('KORVO-DID-PROOF/1');
const BINDING_MAGIC = utf8ToBytes('KORVO-AGENT-BINDING/1');
const LF = Uint8Array.of(0x0a);
const NUL = Uint8Array.of(0x00);

function b64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

function didOf(pk) {
  // base58btc.encode writes the multibase prefix "z" itself.
  return 'did:key:' + base58btc.encode(concatBytes(Uint8Array.of(0xed, 0x01), pk));
}

async function resolve(did) {
  const resolver = getResolver();
  const result = await resolver.key(did, { id: did.slice('did:key:'.length) }, null, {});
  if (result.didResolutionMetadata.error) return { error: result.didResolutionMetadata.error };
  const vm = result.didDocument.verificationMethod[0];
  if (vm.type !== 'Ed25519VerificationKey2018') return { error: 'not Ed25519: ' + vm.type };
  return { pk: bytesToHex(base58btc.baseDecode(vm.publicKeyBase58)) };
}

function indexOfByte(bytes, value, from) {
  const i = bytes.indexOf(value, from);
  return i < 0 ? null : i;
}

function verifyEnvelope(envelope) {
  const prefix = concatBytes(PROOF_MAGIC, LF);
  if (envelope.length < prefix.length || prefix.some((b, i) => envelope[i] !== b)) return { ok: false };
  const didEnd = indexOfByte(envelope, 0x0a, prefix.length);
  if (didEnd === null) return { ok: false };
  const sigEnd = indexOfByte(envelope, 0x0a, didEnd + 1);
  if (sigEnd === null) return { ok: false };
  const didBytes = envelope.slice(prefix.length, didEnd);
  const did = new TextDecoder().decode(didBytes);
  const sig = Buffer.from(new TextDecoder().decode(envelope.slice(didEnd + 1, sigEnd)), 'base64url');
  const payload = envelope.slice(sigEnd + 1);
  const decoded = base58btc.decode(did.slice('did:key:'.length));
  if (decoded.length !== 34 || decoded[0] !== 0xed || decoded[1] !== 0x01) return { ok: false };
  const pk = decoded.slice(2);
  const input = concatBytes(PROOF_MAGIC, NUL, didBytes, NUL, payload);
  const ok = sig.length === 64 && ed25519.verify(sig, input, pk, { zip215: false });
  return { ok, did, payload: bytesToHex(payload) };
}

async function answer(req) {
  switch (req.op) {
    case 'derive': {
      const seed = hkdf(sha256, utf8ToBytes(req.seed), AGENT_KEY_SALT, utf8ToBytes(req.name), 32);
      const pk = ed25519.getPublicKey(seed);
      return { pk: bytesToHex(pk), did: didOf(pk) };
    }
    case 'resolve':
      return resolve(req.did);
    case 'did_of':
      return { did: didOf(hexToBytes(req.pk)) };
    case 'proof': {
      const seed = hexToBytes(req.seed);
      const did = utf8ToBytes(didOf(ed25519.getPublicKey(seed)));
      const payload = hexToBytes(req.payload);
      const sig = ed25519.sign(concatBytes(PROOF_MAGIC, NUL, did, NUL, payload), seed);
      const envelope = concatBytes(PROOF_MAGIC, LF, did, LF, utf8ToBytes(b64url(sig)), LF, payload);
      return { envelope: bytesToHex(envelope) };
    }
    case 'verify':
      return verifyEnvelope(hexToBytes(req.envelope));
    case 'binding': {
      const seed = hexToBytes(req.human_seed);
      const human = didOf(ed25519.getPublicKey(seed));
      const expiry = BigInt(req.expiry).toString();
      const input = concatBytes(BINDING_MAGIC, NUL, utf8ToBytes(human), NUL,
                                utf8ToBytes(req.agent_did), NUL, utf8ToBytes(req.agent_name), NUL,
                                utf8ToBytes(expiry));
      const sig = ed25519.sign(input, seed);
      const lines = ['KORVO-AGENT-BINDING/1', human, req.agent_did, req.agent_name, expiry, b64url(sig)];
      return { certificate: lines.join('\n') };
    }
    case 'jwks': {
      const keys = [];
      for (const jwk of JSON.parse(req.jwks).keys) {
        const key = await jose.importJWK(jwk, 'EdDSA');
        const exported = await jose.exportJWK(key);
        keys.push({ kid: jwk.kid, pk: bytesToHex(Buffer.from(exported.x, 'base64url')) });
      }
      return { keys };
    }
    default:
      throw new Error('unknown op ' + req.op);
  }
}

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const requests = JSON.parse(Buffer.concat(chunks).toString('utf8'));
const answers = [];
for (const req of requests) answers.push(await answer(req));
process.stdout.write(JSON.stringify(answers));
