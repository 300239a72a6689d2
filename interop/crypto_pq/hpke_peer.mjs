// HPKE peer for the interop tests (base mode), over @hpke/core and, for X-Wing,
// @hpke/hybridkem-x-wing. Reads one JSON request on standard input and writes one JSON answer on
// standard output. Byte strings travel as hex; "suite" is "p256" (DHKEM(P-256, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM) or "xwing" (X-Wing, HKDF-SHA256, AES-128-GCM).
//   {"op":"derive","suite","ikm"}                                   -> {"pk","sk"}
//   {"op":"seal","suite","pk","info","aad","pts":[...],"exporter_context","L"}
//                                                                    -> {"enc","cts":[...],"exported"}
//   {"op":"open","suite","ikm","enc","info","aad","cts":[...],"exporter_context","L"}
//                                                                    -> {"pts":[...],"exported"}
import { Aes128Gcm, CipherSuite, DhkemP256HkdfSha256, HkdfSha256 } from "@hpke/core";
import { XWing } from "@hpke/hybridkem-x-wing";

const hex = (b) => Buffer.from(new Uint8Array(b)).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));

async function readStdin() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

function makeSuite(name) {
  const kem = name === "xwing" ? new XWing() : name === "p256" ? new DhkemP256HkdfSha256() : null;
  if (kem === null) throw new Error(`unknown suite ${name}`);
  return new CipherSuite({ kem, kdf: new HkdfSha256(), aead: new Aes128Gcm() });
}

async function handle(req) {
  const suite = makeSuite(req.suite);
  switch (req.op) {
    case "derive": {
      const kp = await suite.kem.deriveKeyPair(unhex(req.ikm).buffer);
      return {
        pk: hex(await suite.kem.serializePublicKey(kp.publicKey)),
        sk: hex(await suite.kem.serializePrivateKey(kp.privateKey)),
      };
    }
    case "seal": {
      const recipientPublicKey = await suite.kem.deserializePublicKey(unhex(req.pk).buffer);
      const sender = await suite.createSenderContext({ recipientPublicKey, info: unhex(req.info) });
      const cts = [];
      for (const pt of req.pts) cts.push(hex(await sender.seal(unhex(pt), unhex(req.aad))));
      const exported = await sender.export(unhex(req.exporter_context), req.L);
      return { enc: hex(sender.enc), cts, exported: hex(exported) };
    }
    case "open": {
      const recipientKey = await suite.kem.deriveKeyPair(unhex(req.ikm).buffer);
      const recipient = await suite.createRecipientContext({
        recipientKey,
        enc: unhex(req.enc),
        info: unhex(req.info),
      });
      const pts = [];
      for (const ct of req.cts) pts.push(hex(await recipient.open(unhex(ct), unhex(req.aad))));
      const exported = await recipient.export(unhex(req.exporter_context), req.L);
      return { pts, exported: hex(exported) };
    }
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

try {
  process.stdout.write(JSON.stringify(await handle(await readStdin())) + "\n");
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + "\n");
  process.exitCode = 1;
}
