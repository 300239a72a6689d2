// MLS engine timings, side by side with interop/mls/mls_bench.mjs (ts-mls) in the same bench run:
// a two-member set-up (key package, add commit with welcome, join), application seal and open
// per second, and commit + process times for groups of 10, 100 and 1,000 members.
//
// The commit timings are taken in a group whose tree is filled the way a living group's is: a
// member in each subtree along the committer's copath has committed once, so every copath node
// holds a key and an update path encrypts to one key per level. In a group whose parents are
// still blank (just after one commit added everyone) a path must encrypt to every leaf instead;
// that cost is printed too, as "fresh tree".
//
// Usage: mls_bench [suite] [--only messages] (suite 1, 2 or 65100; default 2). `--only messages`
// times the application seal and open alone (for a profile of that path). With suite 2 a seal
// and an open are also set against the floor of what they must do, measured with OpenSSL alone.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/mls/group.h"
#include "support/mls_floor.h"

namespace {

namespace mls = parlanx::crypto::mls;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <class T>
T must(mls::MlsResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct Client {
  mls::Credential credential;
  mls::SignaturePrivateKey signer;
};

mls::CipherSuiteId g_suite = mls::CipherSuiteId::P256Aes128Sha256P256;

Client client(const std::string& name) {
  auto scheme = must(mls::signature_scheme_of(g_suite), "scheme");
  return Client{mls::Credential::basic(mls::Bytes(name.begin(), name.end())),
                must(mls::SignaturePrivateKey::generate(scheme), "signature key")};
}

void two_member_setup() {
  const Client alice = client("alice"), bob = client("bob");
  const int reps = 50;
  double total = 0;
  for (int i = 0; i < reps; ++i) {
    auto a = must(mls::Group::create(g_suite, alice.credential, alice.signer, nullptr), "create");
    const auto t0 = Clock::now();
    auto kp = must(mls::create_key_package(g_suite, bob.credential, bob.signer), "key package");
    auto out = must(a.add_members({kp.message}), "add");
    auto b = must(mls::Group::join(*out.welcome, kp, nullptr), "join");
    total += ms_since(t0);
  }
  std::printf("two-member set-up (key package, add, welcome, join): %8.2f ms\n", total / reps);
}

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A seal and an open against the floor of what they must do (support/mls_floor.h: one P-256
// signature and its check over about the signed content's length, one AES-128-GCM seal and
// open), in rounds that take turns, so that a machine whose speed drifts moves both alike: the
// median of the rounds' ratios.
void against_floor(mls::Group& a, mls::Group& b, const mls::Bytes& data, const mls::Bytes& aad) {
  constexpr int kRounds = 60, kPerRound = 50;
  std::vector<double> ratios, ours_us, floor_us;
  for (int r = 0; r < kRounds; ++r) {
    const double t0 = cpu_us();
    for (int i = 0; i < kPerRound; ++i) must(b.process(must(a.seal(data, aad), "seal")), "open");
    const double ours = (cpu_us() - t0) / kPerRound;
    const auto floor =
        parlanx::bench::measure_mls_floor(data.size() + aad.size() + 128, data.size(), kPerRound);
    ratios.push_back(ours / floor.total_us());
    ours_us.push_back(ours);
    floor_us.push_back(floor.total_us());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "seal + open against the MLS floor, %d rounds taking turns: %.2f us, floor %.2f us, "
      "median ratio %.3fx\n",
      kRounds, median(ours_us), median(floor_us), median(ratios));
}

void messages() {
  const Client alice = client("alice"), bob = client("bob");
  auto a = must(mls::Group::create(g_suite, alice.credential, alice.signer, nullptr), "create");
  auto kp = must(mls::create_key_package(g_suite, bob.credential, bob.signer), "key package");
  auto out = must(a.add_members({kp.message}), "add");
  auto b = must(mls::Group::join(*out.welcome, kp, nullptr), "join");
  const mls::Bytes data(256, 'x'), aad(64, 'h');
  const int n = 2000;
  std::vector<mls::Bytes> sealed;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) sealed.push_back(must(a.seal(data, aad), "seal"));
  const double seal_ms = ms_since(t0);
  t0 = Clock::now();
  for (const auto& m : sealed) must(b.process(m), "open");
  const double open_ms = ms_since(t0);
  std::printf("application seal (256 B + 64 B aad):   %8.0f msg/s\n", n / seal_ms * 1000);
  std::printf("application open (256 B + 64 B aad):   %8.0f msg/s\n", n / open_ms * 1000);
  if (g_suite == mls::CipherSuiteId::P256Aes128Sha256P256) against_floor(a, b, data, aad);
}

// Builds a group of `n`: one commit adds everyone; then members along the creator's copath
// (leaves 2, 4, 8, ...) commit once, largest first, so that every copath node holds a key.
struct BuiltGroup {
  mls::Group alice;
  mls::Group bob;
};

BuiltGroup build(int n, bool fill) {
  const Client alice_c = client("m0");
  auto alice =
      must(mls::Group::create(g_suite, alice_c.credential, alice_c.signer, nullptr), "create");
  std::vector<mls::KeyPackageBundle> kps;
  std::vector<mls::Bytes> msgs;
  for (int i = 1; i < n; ++i) {
    const Client c = client("m" + std::to_string(i));
    kps.push_back(must(mls::create_key_package(g_suite, c.credential, c.signer), "key package"));
    msgs.push_back(kps.back().message);
  }
  auto out = must(alice.add_members(msgs), "add");
  std::map<int, mls::Group> real;  // leaf -> group
  real.emplace(1, must(mls::Group::join(*out.welcome, kps[0], nullptr), "join"));
  std::vector<int> committers;
  if (fill)
    for (int leaf = 2; leaf < n; leaf *= 2) committers.insert(committers.begin(), leaf);
  for (int leaf : committers)
    real.emplace(leaf, must(mls::Group::join(*out.welcome, kps[leaf - 1], nullptr), "join"));
  for (int c : committers) {
    auto commit = must(real.at(c).update(), "committer update");
    must(alice.process(commit.commit), "alice follows");
    for (auto& [leaf, g] : real)
      if (leaf != c) must(g.process(commit.commit), "member follows");
  }
  return BuiltGroup{std::move(alice), std::move(real.at(1))};
}

void commits(int n, bool fill) {
  BuiltGroup g = build(n, fill);
  const int reps = fill ? 10 : 3;
  double commit_ms = 0, process_ms = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    auto out = must(g.alice.update(), "update");
    commit_ms += ms_since(t0);
    bytes += out.commit.size();
    t0 = Clock::now();
    must(g.bob.process(out.commit), "process");
    process_ms += ms_since(t0);
    if (!fill) break;  // the first commit in a fresh tree is the one of interest
  }
  const int done = fill ? reps : 1;
  std::printf("commit + process, %4d members%s: commit %8.2f ms, process %7.2f ms, %6zu B\n", n,
              fill ? "             " : " (fresh tree)", commit_ms / done, process_ms / done,
              bytes / done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_suite = static_cast<mls::CipherSuiteId>(std::atoi(argv[1]));
  std::printf("-- MLS engine (ours), cipher suite %d\n", static_cast<int>(g_suite));
  const bool only_messages =
      argc > 3 && !std::strcmp(argv[2], "--only") && !std::strcmp(argv[3], "messages");
  if (!only_messages) two_member_setup();
  messages();
  if (only_messages) return 0;
  for (int n : {10, 100, 1000}) commits(n, true);
  for (int n : {10, 100, 1000}) commits(n, false);
  return 0;
}
