// An Ed25519 signer independent of parlanx (@noble/curves): makes DID-proof envelopes and
// agent-binding certificates for the listener tests of `parlanx register`, one for each
// admission case, and prints them as one JSON object:
//   {"agent": did, "other_agent": did, "human": did, "other_human": did, "cases": {name: text}}
// Keys come from fixed seeds, so every run prints the same DIDs.
//
//   envelope: "KORVO-DID-PROOF/1" LF did LF base64url(sig) LF payload,
//             sig over "KORVO-DID-PROOF/1" 0x00 did 0x00 payload
//   binding:  "KORVO-AGENT-BINDING/1" LF human LF agent LF name LF expiry LF base64url(sig),
//             sig over "KORVO-AGENT-BINDING/1" 0x00 human 0x00 agent 0x00 name 0x00 expiry
import { ed25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { base58btc } from 'multiformats/bases/base58';

const key = (name) => {
  const secret = sha256(utf8ToBytes('parlanx register test key ' + name));
  const did = 'did:key:' + base58btc.encode(concatBytes(Uint8Array.of(0xed, 0x01), ed25519.getPublicKey(secret)));
  return { secret, did };
};
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const zero = Uint8Array.of(0);

export function envelope(signer, payload, claimedDid = signer.did) {
  const magic = utf8ToBytes('KORVO-DID-PROOF/1');
  const did = utf8ToBytes(claimedDid);
  const body = utf8ToBytes(payload);
  const sig = ed25519.sign(concatBytes(magic, zero, did, zero, body), signer.secret);
  return 'KORVO-DID-PROOF/1\n' + claimedDid + '\n' + b64url(sig) + '\n' + payload;
}

export function binding(human, agentDid, name, expiry, signer = human) {
  const input = ['KORVO-AGENT-BINDING/1', human.did, agentDid, name, String(expiry)]
    .map(utf8ToBytes).reduce((acc, part, i) => (i === 0 ? part : concatBytes(acc, zero, part)));
  const sig = ed25519.sign(input, signer.secret);
  return ['KORVO-AGENT-BINDING/1', human.did, agentDid, name, String(expiry), b64url(sig)].join('\n');
}

export const agent = key('agent');
export const otherAgent = key('other agent');
export const human = key('human');
export const otherHuman = key('other human');

const far = 4102444800;  // 2100-01-01
const bound = (h, a, signer) => binding(h, a.did, 'codex', far, signer);

export const cases = {
  plain: 'say hello without a proof',
  valid: envelope(agent, 'say hello'),
  task_header: envelope(agent, 'task_id: t1\npattern: Development\nepoch: 0\nbody:\nthe one line'),
  forged: envelope(otherAgent, 'say hello', agent.did),
  truncated: envelope(agent, 'say hello').split('\n').slice(0, 2).join('\n'),
  bad_signature_length: 'KORVO-DID-PROOF/1\n' + agent.did + '\nAAAA\nsay hello',
  handoff: envelope(agent, '  HANDOFF from codex to claude-code\nstore this'),
  bound: envelope(agent, bound(human, agent) + '\nbound hello'),
  bound_other_human: envelope(agent, bound(otherHuman, agent) + '\nbound hello'),
  bound_malformed: envelope(agent, 'KORVO-AGENT-BINDING/1\n' + human.did + '\n'),
  bound_bad_signature: envelope(agent, bound(human, agent, otherHuman) + '\nbound hello'),
  bound_expired: envelope(agent, binding(human, agent.did, 'codex', 1000) + '\nbound hello'),
  bound_other_agent: envelope(agent, bound(human, otherAgent) + '\nbound hello'),
  other_agent: envelope(otherAgent, 'say hello'),
};

if (process.argv[1] && process.argv[1].endsWith('signer.mjs')) {
  process.stdout.write(JSON.stringify({
    agent: agent.did, other_agent: otherAgent.did, human: human.did, other_human: otherHuman.did, cases,
  }) + '\n');
}
