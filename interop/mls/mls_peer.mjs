// An MLS peer for the interop tests, built on ts-mls: reads one JSON request per line on
// standard input and writes one JSON answer per line on standard output, keeping its groups
// between requests. Members carry Basic credentials whose identity is a JWT minted with `jose`
// (claims `sub` and `pubkey`, the standard base64 of the member's signature public key).
import * as readline from 'node:readline';
import * as jose from 'jose';
import * as mls from 'ts-mls';

// Cipher suite 0xFE4C (X-Wing, AES-128-GCM, SHA-256, Ed25519) is not in ts-mls's registry: it
// is registered here from the same primitives ts-mls already has.
const XWING_NAME = 'MLS_128_XWING_AES128GCM_SHA256_Ed25519';
mls.ciphersuites[XWING_NAME] = 0xfe4c;
const SUITES = {
  1: mls.getCiphersuiteFromName('MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519'),
  2: mls.getCiphersuiteFromName('MLS_128_DHKEMP256_AES128GCM_SHA256_P256'),
  65100: {
    hash: 'SHA-256',
    hpke: { kem: 'X-Wing', aead: 'AES128GCM', kdf: 'HKDF-SHA256' },
    signature: 'Ed25519',
    name: XWING_NAME,
  },
};

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);

const issuer = await jose.generateKeyPair('EdDSA', { extractable: true });
let impl = null;
const pending = new Map(); // sub -> key package (public and private)
const groups = new Map(); // sub -> group state

async function mint(sub, publicKey) {
  return new jose.SignJWT({ sub, pubkey: Buffer.from(publicKey).toString('base64') })
    .setProtectedHeader({ alg: 'EdDSA', typ: 'JWT' })
    .setIssuedAt()
    .setExpirationTime('1h')
    .sign(issuer.privateKey);
}

async function keyPackage(sub) {
  const keys = await impl.signature.keygen();
  const token = await mint(sub, keys.publicKey);
  const credential = { credentialType: 'basic', identity: utf8(token) };
  return mls.generateKeyPackageWithKey(credential, mls.defaultCapabilities(), mls.defaultLifetime,
                                       [], keys, impl);
}

function decode(bytesHex, wireformat) {
  const decoded = mls.decodeMlsMessage(unhex(bytesHex), 0);
  if (!decoded || decoded[0].wireformat !== wireformat) throw new Error(`not a ${wireformat}`);
  return decoded[0];
}

const encode = (msg) => hex(mls.encodeMlsMessage(msg));

async function commit(sub, proposals) {
  const res = await mls.createCommit({ state: groups.get(sub), cipherSuite: impl },
                                     { extraProposals: proposals, ratchetTreeExtension: true });
  groups.set(sub, res.newState);
  const out = { commit: encode(res.commit), epoch: Number(res.newState.groupContext.epoch) };
  if (res.welcome) out.welcome = encode({ welcome: res.welcome, wireformat: 'mls_welcome', version: 'mls10' });
  return out;
}

async function answer(req) {
  switch (req.op) {
    case 'suite':
      impl = await mls.getCiphersuiteImpl(SUITES[req.suite]);
      return {};
    case 'issuer_jwk':
      return { jwk: await jose.exportJWK(issuer.publicKey) };
    case 'mint':
      return { token: await mint(req.sub, unhex(req.pubkey)) };
    case 'key_package': {
      const kp = await keyPackage(req.sub);
      pending.set(req.sub, kp);
      return { key_package: encode({ keyPackage: kp.publicPackage, wireformat: 'mls_key_package', version: 'mls10' }) };
    }
    case 'create': {
      const kp = await keyPackage(req.sub);
      groups.set(req.sub, await mls.createGroup(utf8(req.group_id), kp.publicPackage,
                                                kp.privatePackage, [], impl));
      return {};
    }
    case 'join': {
      const kp = pending.get(req.sub);
      const welcome = decode(req.welcome, 'mls_welcome').welcome;
      const state = await mls.joinGroup(welcome, kp.publicPackage, kp.privatePackage,
                                        mls.emptyPskIndex, impl);
      groups.set(req.sub, state);
      return { epoch: Number(state.groupContext.epoch) };
    }
    case 'add':
      return commit(req.sub, [{ proposalType: 'add', add: { keyPackage: decode(req.key_package, 'mls_key_package').keyPackage } }]);
    case 'remove':
      return commit(req.sub, [{ proposalType: 'remove', remove: { removed: req.leaf } }]);
    case 'seal': {
      const res = await mls.createApplicationMessage(groups.get(req.sub), unhex(req.data), impl,
                                                     unhex(req.aad));
      groups.set(req.sub, res.newState);
      return { message: encode({ privateMessage: res.privateMessage, wireformat: 'mls_private_message', version: 'mls10' }) };
    }
    case 'open': {
      const msg = decode(req.message, 'mls_private_message').privateMessage;
      const res = await mls.processPrivateMessage(groups.get(req.sub), msg, mls.emptyPskIndex, impl);
      groups.set(req.sub, res.newState);
      if (res.kind === 'applicationMessage')
        return { kind: 'application', data: hex(res.message), aad: hex(msg.authenticatedData) };
      return { kind: 'commit', epoch: Number(res.newState.groupContext.epoch) };
    }
    case 'epoch':
      return { epoch: Number(groups.get(req.sub).groupContext.epoch) };
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let out;
  try {
    out = await answer(JSON.parse(line));
  } catch (e) {
    out = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
