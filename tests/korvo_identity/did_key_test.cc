#include "korvo_identity/did_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "crypto/encoding/base58.h"
#include "test_support.h"

namespace parlanx::korvo_identity {
namespace {

using testing::error_text;
using testing::key_from_byte;

std::string seed_hex(const SigningKey& key) {
  const auto seed = key.seed();
  return common::text::hex_encode(std::vector<std::uint8_t>(seed.begin(), seed.end()));
}

TEST(DeriveAgentKey, MatchesHkdfSha256WithTheFixedSalt) {
  // Expected seeds computed independently: HKDF-SHA256(salt "parlanx-agent-key1", ikm = seed,
  // info = agent name), 32 bytes.
  auto key = derive_agent_key("correct horse battery staple", "vexmar/korvo/agent-a2a");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(seed_hex(*key), "46212062fa1e4f3042f29dcb3fb30e5b86b669ff0591bdbb5f8fc976e3b08264");

  auto empty_seed = derive_agent_key("", "a");
  ASSERT_TRUE(empty_seed.has_value());
  EXPECT_EQ(seed_hex(*empty_seed),
            "21953e5c7540e04a443ffe53a05956e9f310e8d65fb84fdff2a63c6c4bd074b5");
}

TEST(DeriveAgentKey, IsDeterministicAndSensitiveToEveryByte) {
  auto base = derive_agent_key("seed", "agent");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(derive_agent_key("seed", "agent")->public_key(), base->public_key());
  EXPECT_NE(derive_agent_key("seee", "agent")->public_key(), base->public_key());
  EXPECT_NE(derive_agent_key("seed", "agenu")->public_key(), base->public_key());
  // The name is used untrimmed once it is not blank.
  EXPECT_NE(derive_agent_key("seed", " a")->public_key(),
            derive_agent_key("seed", "a")->public_key());
}

TEST(DeriveAgentKey, RefusesABlankName) {
  for (std::string_view name : {"", " ", "\t\n", "\u3000"}) {
    SCOPED_TRACE(name);
    auto key = derive_agent_key("seed", name);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(std::holds_alternative<IdentityError::KeyGeneration>(key.error().kind));
    EXPECT_EQ(key.error().text(), "key generation failed: agent name cannot be empty");
  }
}

TEST(DidKey, RoundTripsEveryKey) {
  for (std::uint8_t b : {0, 1, 7, 0x80, 0xff}) {
    SCOPED_TRACE(b);
    auto key = key_from_byte(b);
    auto did = did_key_from_public_key(key.public_key());
    EXPECT_EQ(did.size(), kDidKeyLen);
    EXPECT_TRUE(did.starts_with("did:key:z6Mk")) << did;
    auto parsed = parse_did_key(did);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, key.public_key());
  }
}

TEST(DidKey, KnownVector) {
  // RFC 8032 test 1 public key and its did:key as other implementations write it.
  auto pk = PublicKey::from_bytes(*common::text::hex_decode(
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(did_key_from_public_key(*pk),
            "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw");
}

// Wraps `bytes` as a did:key body without any check.
std::string did_of_bytes(std::vector<std::uint8_t> bytes) {
  return "did:key:z" + crypto::encoding::base58::encode(bytes);
}

TEST(DidKey, ParseFailuresInCheckOrder) {
  std::vector<std::uint8_t> secp(35, 2);
  secp[0] = 0xE7;
  secp[1] = 0x01;
  std::vector<std::uint8_t> short_ed = {0xED, 0x01, 1, 2, 3};
  // y = 2^255 - 1 is above the field prime: not a point.
  std::vector<std::uint8_t> not_a_point(34, 0xff);
  not_a_point[0] = 0xED;
  not_a_point[1] = 0x01;
  not_a_point[33] = 0x7f;
  const struct {
    std::string in;
    std::string text;
  } kCases[] = {
      {"did:key:", "invalid did:key: not a did:key: did:key:"},
      {"did:key:y6Mk", "invalid did:key: not a did:key: did:key:y6Mk"},
      {"DID:KEY:z6Mk", "invalid did:key: not a did:key: DID:KEY:z6Mk"},
      {"did:key:z", "invalid did:key: not an Ed25519 did:key (bad multicodec or length)"},
      {"did:key:z6M0k",
       "invalid did:key: base58: provided string contained invalid character '0' at byte 2"},
      {"did:key:zO",
       "invalid did:key: base58: provided string contained invalid character 'O' at byte 0"},
      {"did:key:z1I",
       "invalid did:key: base58: provided string contained invalid character 'I' at byte 1"},
      {"did:key:z12l",
       "invalid did:key: base58: provided string contained invalid character 'l' at byte 2"},
      {"did:key:z6\xc3\xa9",
       "invalid did:key: base58: provided string contained non-ascii character starting at byte 1"},
      {did_of_bytes(secp), "invalid did:key: not an Ed25519 did:key (bad multicodec or length)"},
      {did_of_bytes(short_ed),
       "invalid did:key: not an Ed25519 did:key (bad multicodec or length)"},
      {did_of_bytes(not_a_point),
       "invalid did:key: bad Ed25519 key: Cannot decompress Edwards point"},
      // Long bodies are judged without the quadratic decoder, with the same results.
      {"did:key:z" + std::string(300, '1'),
       "invalid did:key: not an Ed25519 did:key (bad multicodec or length)"},
      {"did:key:z" + std::string(200, 'z') + "0",
       "invalid did:key: base58: provided string contained invalid character '0' at byte 200"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = parse_did_key(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<IdentityError::InvalidDidKey>(r.error().kind));
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(DidKey, AcceptsSmallOrderKeys) {
  std::vector<std::uint8_t> identity(34, 0);
  identity[0] = 0xED;
  identity[1] = 0x01;
  identity[2] = 0x01;  // the neutral element, y = 1
  auto r = parse_did_key(did_of_bytes(identity));
  EXPECT_TRUE(r.has_value()) << error_text(r);
}

TEST(PrivateKeyPem, RoundTripsAndKeepsItsShape) {
  auto key = key_from_byte(9);
  auto pem = encode_private_key_pem(key);
  ASSERT_TRUE(pem.has_value());
  const std::string_view text = pem->view();
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(text.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  for (auto line : common::text::split_lines(text)) EXPECT_LE(line.size(), 64u);

  auto back = decode_private_key_pem(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->public_key(), key.public_key());
  EXPECT_TRUE(std::ranges::equal(back->seed(), key.seed()));
}

TEST(PrivateKeyPem, DecodeFailuresArePkcs8) {
  auto pem = std::string(encode_private_key_pem(key_from_byte(9))->view());
  std::string other_label = pem;
  for (auto pos = other_label.find("PRIVATE KEY"); pos != std::string::npos;
       pos = other_label.find("PRIVATE KEY"))
    other_label.replace(pos, 11, "PUBLIC KEY");
  for (const std::string& in : {other_label, std::string("no pem here"), std::string()}) {
    SCOPED_TRACE(in);
    auto r = decode_private_key_pem(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<IdentityError::Pkcs8>(r.error().kind));
    EXPECT_TRUE(r.error().text().starts_with("PKCS#8 error: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace parlanx::korvo_identity
