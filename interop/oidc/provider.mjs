// A real OpenID provider (oidc-provider) on 127.0.0.1 for the token-provider tests: discovery,
// JWKS, the client-credentials grant and the refresh-token grant with rotation and reuse
// detection. Prints its issuer URL on the first line of standard output, then serves until its
// standard input closes.
//
// Clients: "svc" (client_secret_basic, client credentials), "cli" (public, refresh tokens) and
// "cli-secret" (client_secret_basic, refresh tokens). POST /__mint?client_id=... makes a fresh
// refresh token for a test (as a login would) and answers it as text.
//
// Usage: node provider.mjs [access-token-ttl-seconds]
import http from 'node:http';
import { exportJWK, generateKeyPair } from 'jose';

// The provider warns about the runtime and its in-memory store, which is what a test wants.
console.warn = () => {};
const { default: Provider } = await import('oidc-provider');

const ttl = Number(process.argv[2] ?? 3600);
const resource = 'urn:parlanx:fabric';

const { privateKey } = await generateKeyPair('RS256', { extractable: true });
const jwk = { ...(await exportJWK(privateKey)), kid: 'test-key', alg: 'RS256', use: 'sig' };

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: 'svc',
      client_secret: 'svc-secret-0123456789abcdef0123456789',
      grant_types: ['client_credentials'],
      response_types: [],
      redirect_uris: [],
      token_endpoint_auth_method: 'client_secret_basic',
    },
    {
      client_id: 'cli',
      grant_types: ['refresh_token', 'authorization_code'],
      response_types: ['code'],
      redirect_uris: ['http://127.0.0.1/cb'],
      token_endpoint_auth_method: 'none',
    },
    {
      client_id: 'cli-secret',
      client_secret: 'cli-secret-0123456789abcdef0123456789',
      grant_types: ['refresh_token', 'authorization_code'],
      response_types: ['code'],
      redirect_uris: ['http://127.0.0.1/cb'],
      token_endpoint_auth_method: 'client_secret_basic',
    },
  ],
  jwks: { keys: [jwk] },
  scopes: ['openid', 'offline_access', 'fabric'],
  features: {
    devInteractions: { enabled: false },
    clientCredentials: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => resource,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({ scope: 'fabric', accessTokenFormat: 'jwt', accessTokenTTL: ttl }),
    },
  },
  rotateRefreshToken: true,
  ttl: { AccessToken: ttl, ClientCredentials: ttl, RefreshToken: 86400, Grant: 86400 },
  findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id }) }),
});

async function mint(clientId) {
  const client = await provider.Client.find(clientId);
  const grant = new provider.Grant({ accountId: 'user-1', clientId });
  grant.addOIDCScope('openid offline_access');
  grant.addResourceScope(resource, 'fabric');
  const grantId = await grant.save();
  const token = new provider.RefreshToken({
    client,
    accountId: 'user-1',
    grantId,
    gty: 'authorization_code',
    scope: 'openid offline_access',
    resource,
    rotations: 0,
    iiat: Math.floor(Date.now() / 1000),
  });
  return token.save();
}

const callback = provider.callback();
server.on('request', (req, res) => {
  const url = new URL(req.url, issuer);
  if (req.method === 'POST' && url.pathname === '/__mint') {
    mint(url.searchParams.get('client_id') ?? 'cli').then(
      (value) => { res.writeHead(200, { 'content-type': 'text/plain' }); res.end(value); },
      (err) => { res.writeHead(500); res.end(String(err)); });
    return;
  }
  callback(req, res);
});

console.log(issuer);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
