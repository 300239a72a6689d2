// Throughput of ML-KEM-768, X-Wing and HPKE beside OpenSSL's X25519 in the same run.
//
// Prints operations per second for each step and the ratio of a full ML-KEM-768 exchange
// (keygen + encaps + decaps) to a full X25519 exchange (two keygens, two derives).
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "crypto/hpke/hpke.h"
#include "crypto/mlkem/mlkem768.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mlkem = parlanx::crypto::mlkem;
namespace hpke = parlanx::crypto::hpke;

// Takes microseconds per call and derives the rate as 1e6 / us: 50 us prints as 20000 ops/s. Sums
// of several steps go through here too, so a full exchange reads like one operation.
void print(const char* name, double us) {
  std::printf("%-28s %10.0f ops/s  %8.2f us/op\n", name, 1e6 / us, us);
}

// Runs `op` for about `budget` and gives the mean time of one call in microseconds.
double time_op(const char* name, const std::function<void()>& op,
               std::chrono::milliseconds budget = std::chrono::milliseconds(400)) {
  for (int i = 0; i < 10; ++i) op();  // warm-up
  long n = 0;
  const auto start = Clock::now();
  auto now = start;
  // The clock is read once per 16 calls, which keeps its cost out of fast operations. The budget
  // is checked only between batches, so a slow `op` overruns it, but `n` is at least 16 when the
  // mean is taken.
  do {
    for (int i = 0; i < 16; ++i) op();
    n += 16;
    now = Clock::now();
  } while (now - start < budget);
  const double us = std::chrono::duration<double, std::micro>(now - start).count() / n;
  print(name, us);
  return us;
}

// Runs `op` exactly `n` times (for steps that consume prepared inputs).
double time_n(const char* name, long n, const std::function<void()>& op) {
  // No warm-up here, since an extra call would use up one of the prepared inputs. `n` must be
  // above zero because the mean divides by it.
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) op();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
  print(name, us);
  return us;
}

// The caller owns the returned key and releases it with EVP_PKEY_free. A failure aborts, so no
// null key comes back.
EVP_PKEY* x25519_keygen() {
  // Must start as null: EVP_PKEY_keygen then allocates the key itself.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
    std::abort();
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void x25519_derive(EVP_PKEY* own, EVP_PKEY* peer, unsigned char out[32]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  // Goes in as the room in `out` and comes back as the length written.
  std::size_t len = 32;
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
      EVP_PKEY_derive_set_peer(ctx, peer) != 1 || EVP_PKEY_derive(ctx, out, &len) != 1)
    std::abort();
  EVP_PKEY_CTX_free(ctx);
}

}  // namespace

int main() {
  std::printf("-- X25519 (OpenSSL)\n");
  EVP_PKEY* a = x25519_keygen();
  EVP_PKEY* b = x25519_keygen();
  unsigned char ss[32];
  // Freeing is part of the timed call; without it each pass would leak a key.
  const double x_keygen = time_op("x25519 keygen", [] { EVP_PKEY_free(x25519_keygen()); });
  const double x_derive = time_op("x25519 derive", [&] { x25519_derive(a, b, ss); });
  // Both sides make a key and derive once: at 30 us and 40 us this gives 140 us.
  const double x_exchange = 2 * x_keygen + 2 * x_derive;
  print("x25519 full exchange", x_exchange);

  std::printf("-- ML-KEM-768 (ours)\n");
  auto dk = mlkem::DecapsulationKey::generate();
  if (!dk) return 1;
  // Kept for the decaps timing below, which needs a ciphertext made for this `dk`.
  auto enc = dk->encapsulation_key().encapsulate();
  if (!enc) return 1;
  const double m_keygen = time_op("ml-kem-768 keygen", [] {
    if (!mlkem::DecapsulationKey::generate()) std::abort();
  });
  const double m_encaps = time_op("ml-kem-768 encaps", [&] {
    if (!dk->encapsulation_key().encapsulate()) std::abort();
  });
  const double m_decaps = time_op("ml-kem-768 decaps", [&] {
    if (!dk->decapsulate(enc->ciphertext)) std::abort();
  });
  const double m_exchange = m_keygen + m_encaps + m_decaps;
  print("ml-kem-768 full exchange", m_exchange);
  // The goal is only printed; missing it does not change the exit code.
  std::printf("ml-kem-768 exchange / x25519 exchange: %.2fx (goal: within 3x)\n",
              m_exchange / x_exchange);
  std::printf("hybrid link set-up (both): %.1f us\n", m_exchange + x_exchange);

  const std::vector<std::uint8_t> msg(1024, 0x61), info = {'i'}, aad = {'a'};
  for (const auto& [name, suite] :
       {std::pair{"hpke p256", hpke::kMlsSuite2}, std::pair{"hpke x-wing", hpke::kMlsSuiteXWing}}) {
    std::printf("-- %s (ours), 1 KiB messages\n", name);
    auto sk = hpke::PrivateKey::generate(suite.kem);
    if (!sk) return 1;
    auto sealed = hpke::seal(suite, sk->public_key(), info, aad, msg);
    if (!sealed) return 1;
    time_op("single-shot seal (set-up)", [&] {
      if (!hpke::seal(suite, sk->public_key(), info, aad, msg)) std::abort();
    });
    time_op("single-shot open (set-up)", [&] {
      // The same ciphertext can be opened repeatedly because each single-shot call sets up its own
      // context.
      if (!hpke::open(suite, sealed->enc, *sk, info, aad, sealed->ciphertext)) std::abort();
    });
    auto sender = hpke::setup_sender(suite, sk->public_key(), info);
    if (!sender) return 1;
    time_op("context seal", [&] {
      if (!sender->context.seal(aad, msg)) std::abort();
    });
    // Open needs the ciphertexts in order: seal a batch first, then time opening it.
    auto s2 = hpke::setup_sender(suite, sk->public_key(), info);
    auto r2 = hpke::setup_recipient(suite, s2->enc, *sk, info);
    if (!s2 || !r2) return 1;
    std::vector<std::vector<std::uint8_t>> cts;
    for (int i = 0; i < 20000; ++i) cts.push_back(*s2->context.seal(aad, msg));
    // Walks `cts` in sealing order. `time_n` makes exactly `cts.size()` calls, so the index stays
    // in range; `time_op` would run on past the batch.
    std::size_t next = 0;
    time_n("context open", static_cast<long>(cts.size()), [&] {
      if (!r2->open(aad, cts[next++])) std::abort();
    });
  }

  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return 0;
}
