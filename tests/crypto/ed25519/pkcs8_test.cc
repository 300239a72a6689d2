#include "crypto/ed25519/pkcs8.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "crypto/encoding/base64.h"
#include "support/hex.h"

namespace parlanx::crypto::ed25519 {
namespace {

using crypto::testing::hex;
using crypto::testing::unhex;

constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPkHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

SigningKey test_key() {
  return *SigningKey::from_seed(unhex(kSeedHex));
}

std::string pem_of(std::string_view label, std::span<const std::uint8_t> der) {
  std::string body = encoding::base64::encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

TEST(Pkcs8, WritesVersion2AndReadsItBack) {
  auto key = test_key();
  auto der = to_pkcs8_der(key);
  EXPECT_EQ(hex(der.bytes()), "3051020101300506032b657004220420" + std::string(kSeedHex) +
                                  "812100" + std::string(kPkHex));

  auto pem = to_pkcs8_pem(key);
  std::string text(pem.view());
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("\n-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // 83 DER bytes are 112 base64 characters: one full line of 64 and one of 48.
  EXPECT_EQ(text, pem_of("PRIVATE KEY", der.bytes()));

  auto back = from_pkcs8_pem(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(hex(back->seed()), kSeedHex);
  EXPECT_EQ(back->public_key(), key.public_key());
}

TEST(Pkcs8, ReadsWhatOpenSslWrites) {
  // OpenSSL writes version 1 documents (seed only). It cannot read version 2 ones itself, which
  // is why the Ed25519 keys of this project are read by our own reader.
  auto seed = unhex(kSeedHex);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  ASSERT_NE(pkey, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(pkey);

  auto key = from_pkcs8_pem(pem);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(hex(key->public_key().bytes), kPkHex);
}

TEST(Pkcs8, RefusesMalformedDocuments) {
  const std::string seed(kSeedHex), pk(kPkHex);
  const std::string other_pk(64, 'a');
  const struct {
    std::string name, der_hex, error;
  } kCases[] = {
      {"version 1 with a public key", "3051020100300506032b657004220420" + seed + "812100" + pk,
       "public key in a version 1 document"},
      {"mismatched public key", "3051020101300506032b657004220420" + seed + "812100" + other_pk,
       "public key does not match the private key"},
      {"version 3", "302e020102300506032b657004220420" + seed, "unsupported PKCS#8 version"},
      {"X25519 algorithm", "302e020100300506032b656e04220420" + seed, "not an Ed25519 key"},
      {"parameters present",
       "3030020100300706032b65700500"
       "04220420" +
           seed,
       "unexpected algorithm parameters"},
      {"short seed", "302d020100300506032b657004210420" + seed.substr(2), "malformed private key"},
      {"trailing bytes", "302e020100300506032b657004220420" + seed + "00",
       "malformed PKCS#8 document"},
      {"bad public key bits", "3051020101300506032b657004220420" + seed + "812101" + pk,
       "Ed25519 public key must be 32 bytes"},
      {"truncated", "3051020101300506", "malformed PKCS#8 document"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = from_pkcs8_der(unhex(c.der_hex));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Version 2 without the optional public key, and with attributes, is fine.
  EXPECT_TRUE(from_pkcs8_der(unhex("302e020101300506032b657004220420" + seed)).has_value());
  EXPECT_TRUE(
      from_pkcs8_der(unhex("3030020100300506032b657004220420" + seed + "a000")).has_value());
}

TEST(Pkcs8, PemWrapping) {
  auto der = to_pkcs8_der(test_key());
  auto good = pem_of("PRIVATE KEY", der.bytes());
  std::string crlf;
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(from_pkcs8_pem(crlf).has_value());
  EXPECT_TRUE(from_pkcs8_pem("explanatory text\n" + good).has_value());

  const struct {
    std::string name, pem, error;
  } kCases[] = {
      {"other label", pem_of("EC PRIVATE KEY", der.bytes()),
       "unexpected PEM label: EC PRIVATE KEY"},
      {"public key label", pem_of("PUBLIC KEY", der.bytes()), "unexpected PEM label: PUBLIC KEY"},
      {"no block", "just text", "no PEM block found"},
      {"no end", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "PEM block has no end line"},
      {"end label differs", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "PEM end line does not match its label"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nAA*A\n-----END PRIVATE KEY-----\n",
       "invalid base64 in PEM body"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = from_pkcs8_pem(c.pem);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace parlanx::crypto::ed25519
