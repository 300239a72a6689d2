#include "net/tls/crypto_provider.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

namespace parlanx::net {
namespace {

bool can_fetch_sha256() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_free(md);
  return md != nullptr;
}

// The hybrid group's provider is loaded next to the default one, before any TLS context.
bool contexts_offer_hybrid_group() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const bool ok = ctx != nullptr && SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768") == 1;
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

TEST(NetCryptoProvider, SecondCallReturnsWithProviderInPlace) {
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "parlanx-tls-hybrid"), 1);
  EXPECT_TRUE(can_fetch_sha256());
  EXPECT_TRUE(contexts_offer_hybrid_group());
}

// The library loads its default provider by itself when nothing was loaded explicitly, so
// every case below also asks for what only the installation brings: the hybrid group.
TEST(NetCryptoProvider, ProviderLoadedEarlierStaysInPlace) {
  OSSL_PROVIDER* earlier = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(earlier, nullptr);
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "parlanx-tls-hybrid"), 1);
  EXPECT_TRUE(can_fetch_sha256());
  EXPECT_TRUE(contexts_offer_hybrid_group());
  OSSL_PROVIDER_unload(earlier);
}

TEST(NetCryptoProvider, LoadsDefaultWhenOnlyAnotherProviderWasLoaded) {
  // An explicit load of a provider without TLS algorithms turns off the library's fallback.
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "base");
  ASSERT_NE(base, nullptr);
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 1);
  EXPECT_TRUE(can_fetch_sha256());
  EXPECT_TRUE(contexts_offer_hybrid_group());
  OSSL_PROVIDER_unload(base);
}

TEST(NetCryptoProvider, ConcurrentCallersAllSeeItInstalled) {
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] {
      install_tls_crypto_provider();
      // A caller that returned while another was still installing would miss the group.
      seen[i] = can_fetch_sha256() && contexts_offer_hybrid_group() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : seen) EXPECT_EQ(s, 1);
}

}  // namespace
}  // namespace parlanx::net
