// Verifies a JWT access token against its issuer's published keys with jose, as a resource
// server would: discovery, JWKS, signature, issuer and expiry. Prints the payload as JSON, or
// "error: <message>".
//
// Usage: node verify.mjs <issuer> <token>
import { createRemoteJWKSet, jwtVerify } from 'jose';

const [issuer, token] = process.argv.slice(2);
try {
  const discovery = await (await fetch(`${issuer}/.well-known/openid-configuration`)).json();
  const keys = createRemoteJWKSet(new URL(discovery.jwks_uri));
  const { payload } = await jwtVerify(token, keys, { issuer });
  console.log(JSON.stringify(payload));
} catch (e) {
  console.log(`error: ${e.message}`);
}
