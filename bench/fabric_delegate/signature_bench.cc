// The MLS signatures of a delegated call against the floor of their work: the suite's labelled
// P-256 signature and its check (cipher suite 2, what each session message of a call is signed
// and checked with) beside OpenSSL's own signature and verification of a SHA-256 digest
// (signature_floor.h), in rounds that take turns so that a machine whose speed drifts moves both
// alike. Prints each operation's median cost and the median ratio of the rounds.
//
//   fabric_signature_bench [--rounds N] [--per-round N] [--len BYTES]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/mls/cipher_suite.h"
#include "fabric_delegate/signature_floor.h"

namespace mls = parlanx::crypto::mls;

namespace {

double cpu_us_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fabric_signature_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40, per_round = 100;
  std::size_t len = 320;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) fail(std::string("option ") + argv[i] + " needs a value");
    if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--per-round"))
      per_round = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--len"))
      len = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    else
      fail(std::string("unknown option ") + argv[i]);
  }
  auto suite = mls::CipherSuite::get(0x0002);
  if (!suite) fail("cipher suite 2");
  auto key = suite->generate_signature_key();
  if (!key) fail("signature key");
  mls::Bytes content(len, 0x5a);
  std::vector<double> sign_us, verify_us, floor_sign, floor_verify, sign_ratio, verify_ratio;
  for (int r = 0; r < rounds; ++r) {
    std::vector<mls::Bytes> sigs;
    sigs.reserve(std::size_t(per_round));
    double t0 = cpu_us_now();
    for (int i = 0; i < per_round; ++i) {
      content[0] = static_cast<std::uint8_t>(i);
      auto sig = suite->sign_with_label(*key, "FramedContentTBS", content);
      if (!sig) fail("signature");
      sigs.push_back(*std::move(sig));
    }
    const double s = (cpu_us_now() - t0) / per_round;
    t0 = cpu_us_now();
    for (int i = 0; i < per_round; ++i) {
      content[0] = static_cast<std::uint8_t>(i);
      if (!suite->verify_with_label(key->public_key(), "FramedContentTBS", content,
                                    sigs[std::size_t(i)]))
        fail("verification");
    }
    const double v = (cpu_us_now() - t0) / per_round;
    const auto floor = parlanx::bench::measure_signature_floor(len, per_round);
    sign_us.push_back(s);
    verify_us.push_back(v);
    floor_sign.push_back(floor.sign_us);
    floor_verify.push_back(floor.verify_us);
    sign_ratio.push_back(s / floor.sign_us);
    verify_ratio.push_back(v / floor.verify_us);
  }
  std::printf(
      "P-256 over %zu bytes, %d rounds of %d taking turns with the floor (medians):\n"
      "  sign   %7.2f us, floor %7.2f us, ratio %.3fx\n"
      "  verify %7.2f us, floor %7.2f us, ratio %.3fx\n",
      len, rounds, per_round, median(sign_us), median(floor_sign), median(sign_ratio),
      median(verify_us), median(floor_verify), median(verify_ratio));
  return 0;
}
