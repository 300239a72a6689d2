/*
 * Checks how a member's identity is drawn from the token in its MLS credential, and when that
 * identity is accepted. The claims lookup is tested on plain JSON; the fixture's tests pass signed
 * tokens through KovaIdentityProvider to the fake verifier, so credential type, encoding, token,
 * claims and key are tried in turn. The last test hands the provider to the MLS engine as its
 * identity hooks and creates groups with it. The provider shares verifier_ with the fixture, which
 * lets a test count the calls that reach it.
 */
#include "fabric/mls/identity_provider.h"

#include <gtest/gtest.h>

#include "common/json/document.h"
#include "crypto/mls/group.h"
#include "fakes.h"
#include "log/capture.h"

namespace parlanx::fabric::mls {
namespace {

using testing::FakeVerifier;
using testing::member_claims;
using testing::sign_token;
using json = nlohmann::json;

crypto::mls::Credential basic(std::string_view token) {
  return crypto::mls::Credential::basic(testing::bytes_of(token));
}

// A value of the wrong type counts as absent and the search goes on: pubkey 7 gives way to the "C"
// in custom_claims, and sub 3 gives way to the id "bob". The key is looked for first, so claims
// with neither key nor subject report the missing key.
TEST(IdentityFromClaims, PublicKeyFirstThenSubject) {
  const struct {
    const char* name;
    json claims;
    std::optional<MemberClaims> want;
    std::optional<std::string> error;
  } kCases[] = {
      {"top-level strings", {{"pubkey", "K"}, {"sub", "alice"}}, MemberClaims{"alice", "K"}, {}},
      {"pubkey not a string: custom_claims",
       {{"pubkey", 7}, {"custom_claims", {{"pubkey", "C"}}}, {"sub", "alice"}},
       MemberClaims{"alice", "C"},
       {}},
      {"sub not a string: id",
       {{"pubkey", "K"}, {"sub", 3}, {"id", "bob"}},
       MemberClaims{"bob", "K"},
       {}},
      {"neither key nor subject", {{"x", 1}}, {}, "public key not found in identity claims"},
      {"custom_claims not an object",
       {{"custom_claims", "pubkey"}, {"sub", "a"}},
       {},
       "public key not found in identity claims"},
      {"no subject", {{"pubkey", "K"}, {"id", 5}}, {}, "subject not found in identity claims"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = identity_from_claims(c.claims);
    // A row fills either `want` or `error`, and an empty `want` means that the lookup must fail
    // with that text.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->subject, c.want->subject);
      EXPECT_EQ(got->public_key, c.want->public_key);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), *c.error);
    }
  }
}

class IdentityProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
  KovaIdentityProvider provider_{verifier_};
  crypto::mls::Bytes key_ = crypto::mls::Bytes(32, 0xfb);  // base64 holds '+' and '/'
};

TEST_F(IdentityProviderTest, CredentialFailures) {
  crypto::mls::Credential x509{crypto::mls::kCredentialX509, {}, {{1, 2, 3}}};
  auto expired = member_claims("alice", key_);
  // Expiry is in seconds since 1970, so 1000 is long past. The row without pubkey uses 1 << 40
  // instead, far in the future, so that it gets past the expiry check and fails on its claims.
  expired["exp"] = 1000;
  // The fake verifier looks up the issuer before it checks the signature, so an unknown issuer
  // ends in WouldBlockOn whatever secret signed the token.
  json other_issuer = member_claims("alice", key_, "https://elsewhere.test");
  const struct {
    const char* name;
    crypto::mls::Credential credential;
    std::string text;
  } kCases[] = {
      {"not basic", x509, "not a basic credential"},
      {"not utf-8", crypto::mls::Credential::basic(crypto::mls::Bytes{0x61, 0xff, 0xfe}),
       "invalid UTF-8 in credential"},
      {"issuer keys not cached", basic(sign_token(other_issuer, "other-secret")),
       "identity verification failed: could not get claims from token: operation would block on "
       "async I/O; call async variant"},
      {"expired", basic(sign_token(expired)),
       "identity verification failed: could not get claims from token: token invalid"},
      {"no pubkey nor subject", basic(sign_token({{"iss", testing::kIssuer}, {"exp", 1LL << 40}})),
       "identity provider error: public key not found in identity claims"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = provider_.identity_from_credential(c.credential);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
  }
  // The credential type is checked before the token is looked at.
  verifier_->calls = 0;
  (void)provider_.identity_from_credential(x509);
  EXPECT_EQ(verifier_->calls, 0);
}

TEST_F(IdentityProviderTest, MemberIdentityIsTheSubjectAndTheKeyMustMatch) {
  // The capture has to exist before the calls whose log events are looked up below.
  log::ScopedCapture capture;
  auto credential = basic(sign_token(member_claims("did:key:alice", key_)));
  auto id = provider_.member_identity(credential);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(testing::text_of(*id), "did:key:alice");
  EXPECT_TRUE(provider_.validate_member_identity(credential, key_).has_value());
  EXPECT_EQ(capture.find("Extracted subject from claims")->field("sub"), "did:key:alice");

  // The right key, but written URL-safe and unpadded: only the standard padded text matches.
  auto claims = member_claims("did:key:alice", key_);
  // Three bytes of 0xfb are "+/v7" in standard base64 and "-_v7" in the URL-safe form, and 32
  // bytes also need one "=" of padding. The key is the same but its text differs, and the text is
  // what gets compared.
  claims["pubkey"] = crypto::encoding::base64url::encode(key_);
  auto bad = provider_.validate_member_identity(basic(sign_token(claims)), key_);
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().is<MlsError::PublicKeyMismatch>());
  const auto& mismatch = std::get<MlsError::PublicKeyMismatch>(bad.error().kind);
  // `expected` is the encoding of the key passed in, and `found` is what the token claims.
  EXPECT_EQ(mismatch.expected, crypto::encoding::base64::encode(key_));
  EXPECT_EQ(mismatch.found, claims["pubkey"].get<std::string>());
  EXPECT_EQ(capture.count(log::Level::Error, "public key mismatch"), 1u);
}

TEST_F(IdentityProviderTest, SuccessionComparesSubjectsOnly) {
  auto a1 = basic(sign_token(member_claims("alice", key_)));
  auto a2 = basic(sign_token(member_claims("alice", crypto::mls::Bytes(32, 7))));
  auto b = basic(sign_token(member_claims("bob", key_)));
  auto broken = basic("not a token");
  // The key differs between a1 and a2, yet succession holds, so a member can change its key and
  // keep its identity. Another subject gives the value false, whereas a token that does not verify
  // gives an error.
  EXPECT_EQ(provider_.validate_succession(a1, a2).value(), true);
  EXPECT_EQ(provider_.validate_succession(a1, b).value(), false);
  auto failed = provider_.validate_succession(broken, a1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<MlsError::VerificationFailed>());
}

TEST_F(IdentityProviderTest, ExternalSendersAreRefused) {
  log::ScopedCapture capture;
  auto refused = provider_.check_external_sender(basic("any"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "external commit not supported");
  EXPECT_EQ(capture.count(log::Level::Error,
                          "validating external senders is not supported in KovaIdentityProvider"),
            1u);

  // A group whose external-senders extension lists a sender is refused by the engine; an empty
  // list is accepted.
  auto signer =
      crypto::mls::SignaturePrivateKey::generate(crypto::mls::SignatureScheme::EcdsaP256Sha256);
  // The token names the signer's own key, so a key mismatch cannot be what refuses the group
  // below.
  auto credential = basic(sign_token(member_claims("alice", signer->public_key())));
  auto identity = std::make_shared<const KovaIdentityProvider>(verifier_);
  // In the MLS encoding a vector starts with its length, so a single zero byte is a list with no
  // entries.
  const crypto::mls::Bytes kEmptyList{0x00};
  crypto::mls::Writer w;
  w.vec([&](crypto::mls::Writer& list) {
    // An external sender is encoded as its signature key followed by its credential; vec puts the
    // length of the whole list in front.
    list.opaque(signer->public_key());
    crypto::mls::encode(list, credential);
  });
  for (const auto& [data, accepted] : {std::pair{kEmptyList, true}, std::pair{w.take(), false}}) {
    SCOPED_TRACE(accepted);
    crypto::mls::Extensions exts{{crypto::mls::extension_type::kExternalSenders, data}};
    auto group = crypto::mls::Group::create(crypto::mls::CipherSuiteId::P256Aes128Sha256P256,
                                            credential, *signer, identity, {}, {}, exts);
    EXPECT_EQ(group.has_value(), accepted);
  }
}

}  // namespace
}  // namespace parlanx::fabric::mls
