// A grpc-js client that reports what it makes of a server's answers to one Unary call per
// authorization value. Usage:
//   node auth_client.mjs --target 127.0.0.1:PORT --cases FILE [--tls DIR --name NAME]
// FILE holds one line per case: "<case> <authorization value, or - for none>". Prints
// "CODE <case> <grpc status code>" per case, then "DONE".
import { grpc, Echo, args, read } from './common.mjs';

const opts = args(process.argv.slice(2));
let creds = grpc.credentials.createInsecure();
const options = {};
if (opts.tls) {
  creds = grpc.credentials.createSsl(read(opts.tls + '/ca.crt'));
  if (opts.name) options['grpc.ssl_target_name_override'] = opts.name;
}
const client = new Echo(opts.target, creds, options);

function call(authorization) {
  const md = new grpc.Metadata();
  if (authorization !== '-') md.set('authorization', authorization);
  return new Promise((resolve) => client.Unary({ text: 'hi', n: 0 }, md, (err) => resolve(err ? err.code : 0)));
}

const cases = read(opts.cases)
  .toString()
  .split('\n')
  .filter((l) => l !== '')
  .map((l) => [l.slice(0, l.indexOf(' ')), l.slice(l.indexOf(' ') + 1)]);
for (const [name, value] of cases) console.log(`CODE ${name} ${await call(value)}`);
console.log('DONE');
client.close();
process.exit(0);
