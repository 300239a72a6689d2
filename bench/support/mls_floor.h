#pragma once
// The floor of what MLS must do for one application message of cipher suite 2, measured with
// OpenSSL alone: one ECDSA P-256 signature (with SHA-256) and its verification over the signed
// content, and one AES-128-GCM seal and open of the payload. A session message with MLS costs at
// least this much CPU; the session benchmarks print their own cost beside it.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace parlanx::bench {

namespace mls_floor_detail {

inline double cpu_us_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "MLS floor: %s failed\n", what);
  std::exit(1);
}

}  // namespace mls_floor_detail

/// MlsFloor: CPU microseconds per message of each step and of all four.
struct MlsFloor {
  double sign_us = 0;
  double verify_us = 0;
  double aead_us = 0;  // seal and open
  double total_us() const { return sign_us + verify_us + aead_us; }
};

/// measure_mls_floor signs and verifies `signed_len` bytes and seals and opens `payload_len`
/// bytes, `reps` times each.
inline MlsFloor measure_mls_floor(std::size_t signed_len, std::size_t payload_len, int reps) {
  using mls_floor_detail::cpu_us_now;
  using mls_floor_detail::fail;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) fail("P-256 key generation");
  const std::vector<std::uint8_t> content(signed_len, 0x5a), payload(payload_len, 0x3c);
  std::vector<std::uint8_t> sig(80);
  std::size_t sig_len = 0;
  MlsFloor f;

  double t0 = cpu_us_now();
  for (int i = 0; i < reps; ++i) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    sig_len = sig.size();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &sig_len, content.data(), content.size()) != 1)
      fail("ECDSA signature");
    EVP_MD_CTX_free(ctx);
  }
  f.sign_us = (cpu_us_now() - t0) / reps;

  t0 = cpu_us_now();
  for (int i = 0; i < reps; ++i) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(ctx, sig.data(), sig_len, content.data(), content.size()) != 1)
      fail("ECDSA verification");
    EVP_MD_CTX_free(ctx);
  }
  f.verify_us = (cpu_us_now() - t0) / reps;

  const std::uint8_t aead_key[16] = {1}, nonce[12] = {2};
  std::vector<std::uint8_t> sealed(payload_len + 16), opened(payload_len);
  t0 = cpu_us_now();
  for (int i = 0; i < reps; ++i) {
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, aead_key, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, sealed.data(), &len, payload.data(), int(payload_len)) != 1 ||
        EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload_len) != 1)
      fail("AES-128-GCM seal");
    EVP_CIPHER_CTX_free(ctx);
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, aead_key, nonce) != 1 ||
        EVP_DecryptUpdate(ctx, opened.data(), &len, sealed.data(), int(payload_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + payload_len) != 1 ||
        EVP_DecryptFinal_ex(ctx, opened.data() + len, &len) != 1)
      fail("AES-128-GCM open");
    EVP_CIPHER_CTX_free(ctx);
  }
  f.aead_us = (cpu_us_now() - t0) / reps;
  EVP_PKEY_free(key);
  return f;
}

/// print_mls_floor prints the floor and, when `ours_us` is given, our cost as a multiple of it.
inline void print_mls_floor(const MlsFloor& f, double ours_us, const char* ours) {
  std::printf(
      "  MLS floor (OpenSSL alone: P-256 sign %.2f + verify %.2f + AES-128-GCM seal and "
      "open %.2f) = %.2f us CPU per message\n",
      f.sign_us, f.verify_us, f.aead_us, f.total_us());
  if (ours_us > 0)
    std::printf("  ratio %s / MLS floor: CPU per message %.2fx\n", ours, ours_us / f.total_us());
}

}  // namespace parlanx::bench
