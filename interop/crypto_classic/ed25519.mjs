// An independent Ed25519 peer for the interop tests: reads one JSON array of requests on
// standard input and writes one JSON array of answers on standard output. Bytes are hex.
import { ed25519, ED25519_TORSION_SUBGROUP } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, concatBytes } from '@noble/curves/utils.js';

const L = 2n ** 252n + 27742317777372353535851937790883648493n;
const IDENTITY = '01' + '00'.repeat(31);

function leToBigInt(bytes) {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]);
  return n;
}

function bigIntToLe(n, len) {
  const out = new Uint8Array(len);
  for (let i = 0; i < len; i++) {
    out[i] = Number(n & 0xffn);
    n >>= 8n;
  }
  return out;
}

function challenge(r, a, msg) {
  return leToBigInt(sha512(concatBytes(r, a, msg))) % L;
}

function verdicts(sig, msg, pk) {
  const args = [hexToBytes(sig), hexToBytes(msg), hexToBytes(pk)];
  return {
    strict: ed25519.verify(...args, { zip215: false }),
    zip215: ed25519.verify(...args, { zip215: true }),
  };
}

function answer(req) {
  switch (req.op) {
    case 'public_key':
      return { pk: bytesToHex(ed25519.getPublicKey(hexToBytes(req.seed))) };
    case 'sign':
      return { sig: bytesToHex(ed25519.sign(hexToBytes(req.msg), hexToBytes(req.seed))) };
    case 'verify':
      return verdicts(req.sig, req.msg, req.pk);
    // For every point of small order A: R = identity and S = 0 on a message whose challenge k
    // is 0 mod 8, so [k]A is the identity and the cofactorless equation holds; with the peer's
    // own verdicts in its strict (RFC 8032) and permissive (ZIP 215) modes.
    case 'small_order_key_signatures':
      return ED25519_TORSION_SUBGROUP.map((pk) => {
        const a = hexToBytes(pk);
        const r = hexToBytes(IDENTITY);
        for (let i = 0; ; i++) {
          const msg = new TextEncoder().encode(`message ${i}`);
          if (challenge(r, a, msg) % 8n !== 0n) continue;
          const sig = IDENTITY + '00'.repeat(32);
          return { pk, msg: bytesToHex(msg), sig, ...verdicts(sig, bytesToHex(msg), pk) };
        }
      });
    case 'identity_r_signature': {
      // An honest key with R = identity and S = k * a, so [S]B = R + [k]A holds exactly.
      const { scalar, pointBytes } = ed25519.utils.getExtendedPublicKey(hexToBytes(req.seed));
      const r = hexToBytes(IDENTITY);
      const k = challenge(r, pointBytes, hexToBytes(req.msg));
      const pk = bytesToHex(pointBytes);
      const sig = IDENTITY + bytesToHex(bigIntToLe((k * scalar) % L, 32));
      return { pk, sig, ...verdicts(sig, req.msg, pk) };
    }
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const requests = JSON.parse(input);
  process.stdout.write(JSON.stringify(requests.map(answer)));
});
