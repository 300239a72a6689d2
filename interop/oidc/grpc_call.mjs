// A grpc-js client calling parlanx.test.Echo/Unary on our server once per given token, with
// "authorization: Bearer <token>" ("-" sends no authorization). Prints one JSON line per call:
// {"code": 0, "text": ...} or {"code": <grpc status>, "details": ...}.
//
// Usage: node grpc_call.mjs <host:port> <token|-> ...
import { grpc, Echo } from '../grpc/common.mjs';

const [target, ...tokens] = process.argv.slice(2);
const client = new Echo(target, grpc.credentials.createInsecure());

function call(token) {
  const md = new grpc.Metadata();
  if (token !== '-') md.set('authorization', `Bearer ${token}`);
  return new Promise((resolve) => {
    client.Unary({ text: 'hi', n: 1 }, md, (err, res) => {
      resolve(err ? { code: err.code, details: err.details } : { code: 0, text: res.text });
    });
  });
}

for (const token of tokens) console.log(JSON.stringify(await call(token)));
client.close();
