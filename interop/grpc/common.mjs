// Shared by the interop peers: the test service definition and TLS credentials.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'package.json'));
export const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const here = dirname(fileURLToPath(import.meta.url));
const definition = protoLoader.loadSync(join(here, 'echo.proto'), { keepCase: true, defaults: true });
export const Echo = grpc.loadPackageDefinition(definition).parlanx.test.Echo;

export { args, read } from '../args.mjs';
