// Shared by the interop peers: "--name value" arguments and file reading.
import { readFileSync } from 'node:fs';

// args reads "--name value" pairs.
export function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  return out;
}

export function read(path) {
  return readFileSync(path);
}
