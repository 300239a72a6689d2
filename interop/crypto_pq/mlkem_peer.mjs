// ML-KEM-768 peer for the interop tests: reads one JSON request on standard input and writes one
// JSON answer on standard output. Byte strings travel as hex.
//   {"op":"keygen","seed":hex64}          -> {"ek":hex,"dk":hex}
//   {"op":"encaps","ek":hex}              -> {"ct":hex,"ss":hex}
//   {"op":"decaps","seed":hex64,"ct":hex} -> {"ss":hex}
import { ml_kem768 } from "@noble/post-quantum/ml-kem.js";

const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));

async function readStdin() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

function handle(req) {
  switch (req.op) {
    case "keygen": {
      const { publicKey, secretKey } = ml_kem768.keygen(unhex(req.seed));
      return { ek: hex(publicKey), dk: hex(secretKey) };
    }
    case "encaps": {
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(unhex(req.ek));
      return { ct: hex(cipherText), ss: hex(sharedSecret) };
    }
    case "decaps": {
      const { secretKey } = ml_kem768.keygen(unhex(req.seed));
      return { ss: hex(ml_kem768.decapsulate(unhex(req.ct), secretKey)) };
    }
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

try {
  process.stdout.write(JSON.stringify(handle(await readStdin())) + "\n");
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + "\n");
  process.exitCode = 1;
}
