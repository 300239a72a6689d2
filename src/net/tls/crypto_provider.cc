#include "net/tls/crypto_provider.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace parlanx::net {
namespace {

std::once_flag g_once;
std::atomic<bool> g_done{false};
// The provider this process loaded, kept for the life of the process and never unloaded.
OSSL_PROVIDER* g_loaded = nullptr;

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
  g_done.store(true, std::memory_order_release);
}

}  // namespace

void install_tls_crypto_provider() {
  if (g_done.load(std::memory_order_acquire)) return;
  std::call_once(g_once, install_once);
}

}  // namespace parlanx::net
