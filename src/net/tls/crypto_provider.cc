#include "net/tls/crypto_provider.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "crypto/tls_hybrid/provider.h"

namespace parlanx::net {
namespace {

std::once_flag g_once;
std::atomic<bool> g_done{false};
// The providers this process loaded, kept for the life of the process.
OSSL_PROVIDER* g_loaded = nullptr;
OSSL_PROVIDER* g_hybrid = nullptr;

[[noreturn]] void fatal_install_failure() {
  std::fputs("Failed to install default crypto provider\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// A provider that can serve TLS: the library's default one, or its FIPS one when a configuration
// chose it. Asking also activates the built-in fallback when nothing was loaded explicitly.
bool tls_provider_present() {
  return OSSL_PROVIDER_available(nullptr, "default") == 1 ||
         OSSL_PROVIDER_available(nullptr, "fips") == 1;
}

void install_once() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1)
    fatal_install_failure();
  if (!tls_provider_present()) {
    g_loaded = OSSL_PROVIDER_load(nullptr, "default");
    if (g_loaded == nullptr) fatal_install_failure();
    // Released at exit, before the library's own clean-up (registered earlier, so run later).
    std::atexit([] { OSSL_PROVIDER_unload(g_loaded); });
  }
  // The X25519MLKEM768 group, next to the default provider's groups. TLS contexts read the
  // groups of the loaded providers when they are created, so this comes before any of them.
  auto hybrid = crypto::tls_hybrid::load_provider(nullptr);
  if (!hybrid) fatal_install_failure();
  g_hybrid = *hybrid;
  std::atexit([] { OSSL_PROVIDER_unload(g_hybrid); });
  g_done.store(true, std::memory_order_release);
}

}  // namespace

void install_tls_crypto_provider() {
  if (g_done.load(std::memory_order_acquire)) return;
  std::call_once(g_once, install_once);
}

}  // namespace parlanx::net
