// ts-mls doing what bench/mls/mls_bench does, for the side-by-side figures of scripts/bench.sh:
// a two-member set-up, application seal/open per second, and commit + process for groups of
// 10, 100 and 1,000 members, in a filled tree and in a fresh one.
// Usage: node mls_bench.mjs [suite] (1 or 2; default 2)
import * as mls from 'ts-mls';

const SUITES = {
  1: 'MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519',
  2: 'MLS_128_DHKEMP256_AES128GCM_SHA256_P256',
};
const suite = Number(process.argv[2] ?? 2);
const impl = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName(SUITES[suite]));
const utf8 = (s) => new TextEncoder().encode(s);
const cred = (n) => ({ credentialType: 'basic', identity: utf8(n) });
const kpOf = (n) => mls.generateKeyPackage(cred(n), mls.defaultCapabilities(), mls.defaultLifetime, [], impl);
const now = () => performance.now();
const add = (kp) => ({ proposalType: 'add', add: { keyPackage: kp.publicPackage } });

async function commit(state, proposals = []) {
  return mls.createCommit({ state, cipherSuite: impl }, { extraProposals: proposals, ratchetTreeExtension: true });
}
async function follow(state, commitMessage) {
  return (await mls.processPrivateMessage(state, commitMessage.privateMessage, mls.emptyPskIndex, impl)).newState;
}

async function twoMemberSetup() {
  const reps = 10;
  let total = 0;
  for (let i = 0; i < reps; i++) {
    const a = await kpOf('alice');
    const g = await mls.createGroup(utf8('g' + i), a.publicPackage, a.privatePackage, [], impl);
    const t0 = now();
    const b = await kpOf('bob');
    const res = await commit(g, [add(b)]);
    await mls.joinGroup(res.welcome, b.publicPackage, b.privatePackage, mls.emptyPskIndex, impl);
    total += now() - t0;
  }
  console.log(`two-member set-up (key package, add, welcome, join): ${(total / reps).toFixed(2).padStart(8)} ms`);
}

async function messages() {
  const a = await kpOf('alice');
  let ga = await mls.createGroup(utf8('m'), a.publicPackage, a.privatePackage, [], impl);
  const b = await kpOf('bob');
  const res = await commit(ga, [add(b)]);
  ga = res.newState;
  let gb = await mls.joinGroup(res.welcome, b.publicPackage, b.privatePackage, mls.emptyPskIndex, impl);
  const data = new Uint8Array(256).fill(120), aad = new Uint8Array(64).fill(104);
  const n = 500;
  const sealed = [];
  let t0 = now();
  for (let i = 0; i < n; i++) {
    const r = await mls.createApplicationMessage(ga, data, impl, aad);
    ga = r.newState;
    sealed.push(r.privateMessage);
  }
  const sealMs = now() - t0;
  t0 = now();
  for (const m of sealed) gb = (await mls.processPrivateMessage(gb, m, mls.emptyPskIndex, impl)).newState;
  const openMs = now() - t0;
  console.log(`application seal (256 B + 64 B aad):   ${((n / sealMs) * 1000).toFixed(0).padStart(8)} msg/s`);
  console.log(`application open (256 B + 64 B aad):   ${((n / openMs) * 1000).toFixed(0).padStart(8)} msg/s`);
}

async function build(n, fill) {
  const a = await kpOf('m0');
  let alice = await mls.createGroup(utf8('big' + n), a.publicPackage, a.privatePackage, [], impl);
  const kps = [];
  for (let i = 1; i < n; i++) kps.push(await kpOf('m' + i));
  const res = await commit(alice, kps.map(add));
  alice = res.newState;
  const real = new Map();
  const join = async (leaf) => real.set(leaf, await mls.joinGroup(res.welcome, kps[leaf - 1].publicPackage,
                                                                 kps[leaf - 1].privatePackage, mls.emptyPskIndex, impl));
  await join(1);
  const committers = [];
  if (fill) for (let leaf = 2; leaf < n; leaf *= 2) committers.unshift(leaf);
  for (const leaf of committers) await join(leaf);
  for (const c of committers) {
    const r = await commit(real.get(c));
    real.set(c, r.newState);
    alice = await follow(alice, r.commit);
    for (const [leaf, g] of real) if (leaf !== c) real.set(leaf, await follow(g, r.commit));
  }
  return { alice, bob: real.get(1) };
}

async function commits(n, fill) {
  let { alice, bob } = await build(n, fill);
  const reps = fill ? (n >= 1000 ? 2 : 5) : 1;
  let commitMs = 0, processMs = 0, bytes = 0;
  for (let i = 0; i < reps; i++) {
    let t0 = now();
    const r = await commit(alice);
    commitMs += now() - t0;
    alice = r.newState;
    bytes += mls.encodeMlsMessage(r.commit).length;
    t0 = now();
    bob = await follow(bob, r.commit);
    processMs += now() - t0;
  }
  const label = fill ? '             ' : ' (fresh tree)';
  console.log(`commit + process, ${String(n).padStart(4)} members${label}: commit ${(commitMs / reps).toFixed(2).padStart(8)} ms, process ${(processMs / reps).toFixed(2).padStart(7)} ms, ${String(Math.round(bytes / reps)).padStart(6)} B`);
}

console.log(`-- ts-mls ${suite === 2 ? '(P-256)' : '(X25519)'}, cipher suite ${suite}`);
await twoMemberSetup();
await messages();
for (const n of [10, 100, 1000]) await commits(n, true);
for (const n of [10, 100, 1000]) await commits(n, false);
