#pragma once
// The floor of the signature work of one delegated call, measured with OpenSSL alone on the
// machine of the run: one ECDSA P-256 signature with SHA-256 and one verification, each by the
// cheapest path the library offers here (the key and its context made once, a SHA-256 digest
// signed and checked by EVP_PKEY_sign and EVP_PKEY_verify, as the library's own speed test
// does), times the signatures and verifications a call must make.
//
// One call over KOVARPC puts five messages on its session, each an MLS application message
// signed by its sender and checked by its receiver: the request, the request end-of-stream
// marker and the closing marker from the caller, the response and the response end-of-stream
// marker from the agent.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace parlanx::bench {

namespace signature_floor_detail {

// This thread's CPU time, to the nanosecond (the tick-based rusage figures of a thread are too
// coarse for a measurement of a tenth of a second).
inline double cpu_us_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "signature floor: %s failed\n", what);
  std::exit(1);
}

}  // namespace signature_floor_detail

/// The signatures and verifications one delegated call makes: five messages, each signed once
/// and checked once.
inline constexpr int kSignaturesPerCall = 5;
inline constexpr int kVerificationsPerCall = 5;

/// SignatureFloor: CPU microseconds of one signature and of one verification, and of a call's.
struct SignatureFloor {
  double sign_us = 0;
  double verify_us = 0;
  double per_call_us() const {
    return kSignaturesPerCall * sign_us + kVerificationsPerCall * verify_us;
  }
};

/// measure_signature_floor signs and checks `signed_len` bytes `reps` times each on this thread
/// (its CPU time, so that other threads of the process do not count).
inline SignatureFloor measure_signature_floor(std::size_t signed_len, int reps) {
  using signature_floor_detail::cpu_us_now;
  using signature_floor_detail::fail;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) fail("P-256 key generation");
  EVP_PKEY_CTX* sign_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_CTX* verify_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (sign_ctx == nullptr || verify_ctx == nullptr || EVP_PKEY_sign_init(sign_ctx) != 1 ||
      EVP_PKEY_verify_init(verify_ctx) != 1)
    fail("P-256 context set-up");
  std::vector<std::uint8_t> content(signed_len, 0x5a);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  std::uint8_t sig[80];
  std::size_t sig_len = 0;
  SignatureFloor f;

  double t0 = cpu_us_now();
  for (int i = 0; i < reps; ++i) {
    content[0] = static_cast<std::uint8_t>(i);
    SHA256(content.data(), content.size(), digest);
    sig_len = sizeof sig;
    if (EVP_PKEY_sign(sign_ctx, sig, &sig_len, digest, sizeof digest) != 1) fail("signature");
  }
  f.sign_us = (cpu_us_now() - t0) / reps;

  t0 = cpu_us_now();
  for (int i = 0; i < reps; ++i) {
    SHA256(content.data(), content.size(), digest);
    if (EVP_PKEY_verify(verify_ctx, sig, sig_len, digest, sizeof digest) != 1) fail("verification");
  }
  f.verify_us = (cpu_us_now() - t0) / reps;
  EVP_PKEY_CTX_free(verify_ctx);
  EVP_PKEY_CTX_free(sign_ctx);
  EVP_PKEY_free(key);
  return f;
}

/// lower_floor: each operation at the lower of two measurements (what the library does on
/// this machine when it is least disturbed).
inline SignatureFloor lower_floor(const SignatureFloor& a, const SignatureFloor& b) {
  return {std::min(a.sign_us, b.sign_us), std::min(a.verify_us, b.verify_us)};
}

}  // namespace parlanx::bench
