// Shared by the WebSocket peers: the ws package and argument reading.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'package.json'));
export const ws = require('ws');
export { args, read } from '../args.mjs';
