// A JOSE peer for the interop tests, built on the `jose` package: reads one JSON array of
// requests on standard input and writes one JSON array of answers on standard output.
import * as jose from 'jose';

async function answer(req) {
  switch (req.op) {
    // A fresh key for `alg` in every form the tests import, and a token signed with it.
    case 'keys_and_token': {
      const claims = req.claims;
      if (req.alg.startsWith('HS')) {
        const secret = await jose.generateSecret(req.alg, { extractable: true });
        const jwk = await jose.exportJWK(secret);
        const token = await new jose.SignJWT(claims)
          .setProtectedHeader({ alg: req.alg, typ: 'JWT', kid: 'k1' })
          .sign(secret);
        return { private_jwk: jwk, public_jwk: jwk, token };
      }
      const { publicKey, privateKey } = await jose.generateKeyPair(req.alg, { extractable: true });
      const token = await new jose.SignJWT(claims)
        .setProtectedHeader({ alg: req.alg, typ: 'JWT', kid: 'k1' })
        .sign(privateKey);
      return {
        private_jwk: await jose.exportJWK(privateKey),
        public_jwk: await jose.exportJWK(publicKey),
        pkcs8: await jose.exportPKCS8(privateKey),
        spki: await jose.exportSPKI(publicKey),
        token,
      };
    }
    // Verifies `token` with the JWK `jwk` for exactly `alg`; reports the claims or the error code.
    case 'verify': {
      try {
        const key = await jose.importJWK(req.jwk, req.alg);
        const { payload, protectedHeader } = await jose.jwtVerify(req.token, key, {
          algorithms: [req.alg],
          currentDate: new Date(req.now * 1000),
        });
        return { ok: true, payload, header: protectedHeader };
      } catch (e) {
        return { ok: false, code: e.code ?? String(e) };
      }
    }
    case 'unsecured':
      return { token: new jose.UnsecuredJWT(req.claims).encode() };
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', async () => {
  const requests = JSON.parse(input);
  const answers = [];
  for (const r of requests) answers.push(await answer(r));
  process.stdout.write(JSON.stringify(answers));
});
