/*
 * Checks that installing the TLS crypto provider leaves OpenSSL's default provider usable,
 * whatever was loaded before and however many callers there are. The cases share the process-wide
 * library context, so what one of them loads can still be there for the next.
 */
#include "net/tls/crypto_provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <thread>
#include <vector>

namespace parlanx::net {
namespace {

// A null context means the default one; the fetch succeeds only if a provider in use there offers
// the digest. Freeing a null result does nothing.
bool can_fetch_sha256() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_free(md);
  return md != nullptr;
}

TEST(NetCryptoProvider, SecondCallReturnsWithProviderInPlace) {
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  EXPECT_TRUE(can_fetch_sha256());
}

TEST(NetCryptoProvider, ProviderLoadedEarlierStaysInPlace) {
  OSSL_PROVIDER* earlier = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(earlier, nullptr);
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  EXPECT_TRUE(can_fetch_sha256());
  // Gives back only the reference taken by the load above.
  OSSL_PROVIDER_unload(earlier);
}

TEST(NetCryptoProvider, LoadsDefaultWhenOnlyAnotherProviderWasLoaded) {
  // An explicit load of a provider without TLS algorithms turns off the library's fallback.
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "base");
  ASSERT_NE(base, nullptr);
  install_tls_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 1);
  EXPECT_TRUE(can_fetch_sha256());
  OSSL_PROVIDER_unload(base);
}

TEST(NetCryptoProvider, ConcurrentCallersAllSeeItInstalled) {
  std::vector<std::thread> threads;
  // Ints and not bools, as std::vector<bool> packs its elements and threads writing neighbours
  // would race.
  std::vector<int> seen(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] {
      install_tls_crypto_provider();
      seen[i] = can_fetch_sha256() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : seen) EXPECT_EQ(s, 1);
}

}  // namespace
}  // namespace parlanx::net
