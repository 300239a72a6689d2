// Opens and seals values of the encrypted local store with Node's own HKDF and AES-256-GCM, from
// the store's description alone: value key = HKDF-SHA256(ikm, salt, label) (or the raw key),
// sealed value = nonce(12) | ciphertext | tag(16), associated data = table, 0x00, row key.
//
// usage: node store_value.mjs '<json>' where json is
//   { "action": "open" | "seal", "key": { "secret": text } | { "raw": hex } | { "name": text },
//     "table": "kvs" | "mls_group" | "epoch", "row": { "key": text } | { "group": hex [, "epoch": n] },
//     "value": hex }
// and prints the plaintext (open) or the sealed value (seal) as hex.
import { createCipheriv, createDecipheriv, hkdfSync, randomBytes } from 'node:crypto';

const SALT = 'qorm-vaultline-derive-pepr-v2';
const LABEL = 'parlanx-store: aes-256-gcm value key v1.0';
const PREFIX = 'parlanx-kvs:';

const req = JSON.parse(process.argv[2]);

function valueKey(k) {
  if (k.raw !== undefined) return Buffer.from(k.raw, 'hex');
  const ikm = k.secret !== undefined ? k.secret : PREFIX + k.name;
  return Buffer.from(hkdfSync('sha256', Buffer.from(ikm, 'utf8'), SALT, LABEL, 32));
}

function aad(table, row) {
  const parts = [Buffer.from(table, 'ascii'), Buffer.from([0])];
  if (table === 'kvs') {
    parts.push(Buffer.from(row.key, 'utf8'));
  } else if (table === 'mls_group') {
    parts.push(Buffer.from(row.group, 'hex'));
  } else {
    const group = Buffer.from(row.group, 'hex');
    const len = Buffer.alloc(4);
    len.writeUInt32BE(group.length);
    const epoch = Buffer.alloc(8);
    epoch.writeBigUInt64BE(BigInt(row.epoch));
    parts.push(len, group, epoch);
  }
  return Buffer.concat(parts);
}

const key = valueKey(req.key);
const data = aad(req.table, req.row);
const value = Buffer.from(req.value, 'hex');
if (req.action === 'open') {
  const nonce = value.subarray(0, 12);
  const tag = value.subarray(value.length - 16);
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(data);
  d.setAuthTag(tag);
  const plain = Buffer.concat([d.update(value.subarray(12, value.length - 16)), d.final()]);
  process.stdout.write(plain.toString('hex'));
} else {
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(data);
  const body = Buffer.concat([c.update(value), c.final()]);
  process.stdout.write(Buffer.concat([nonce, body, c.getAuthTag()]).toString('hex'));
}
