#include "korvo_identity/did_proof.h"

#include <gtest/gtest.h>

#include <span>

#include "crypto/encoding/base64.h"
#include "korvo_identity/identity.h"
#include "test_support.h"

namespace parlanx::korvo_identity {
namespace {

using testing::error_text;
using testing::key_from_byte;
using testing::ScopedEnv;

std::span<const std::uint8_t> proof_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An envelope with the given lines, signed or not: the checks before the signature never look
// at it.
std::string envelope_of(std::string_view did, std::string_view signature,
                        std::string_view payload) {
  return std::string(kDidProofMagic) + "\n" + std::string(did) + "\n" + std::string(signature) +
         "\n" + std::string(payload);
}

// The base64url signature of `key` over the envelope input of `did` and `payload`.
std::string signature_of(const SigningKey& key, std::string_view did, std::string_view payload) {
  auto sig = key.sign(proof_bytes(did_proof_signing_input(did, payload)));
  return crypto::encoding::base64url::encode(*sig);
}

TEST(DidProof, RoundTrips) {
  const auto key = key_from_byte(3);
  const auto did = did_key_from_public_key(key.public_key());
  const std::string kPayloads[] = {"", "hello", std::string("a\0b\r\n", 5),
                                   envelope_of(did, "x", "nested"),
                                   std::string(kMaxDidProofPayload, 'p')};
  for (const auto& payload : kPayloads) {
    SCOPED_TRACE(payload.size());
    auto envelope = make_did_proof(key, payload);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    EXPECT_TRUE(has_did_proof_magic(*envelope));
    auto verified = verify_did_proof(*envelope);
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    EXPECT_EQ(verified->did, did);
    EXPECT_EQ(verified->payload, payload);
  }
}

TEST(DidProof, EnvelopeLayout) {
  const auto key = key_from_byte(3);
  const auto did = did_key_from_public_key(key.public_key());
  auto envelope = make_did_proof(key, "body");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, envelope_of(did, signature_of(key, did, "body"), "body"));
  EXPECT_EQ(did_proof_signing_input(did, "body"),
            std::string("KORVO-DID-PROOF/1\0", 18) + did + std::string(1, '\0') + "body");
}

TEST(DidProof, PayloadLimitOnBothSides) {
  const auto key = key_from_byte(3);
  const auto did = did_key_from_public_key(key.public_key());
  const std::string big(kMaxDidProofPayload + 1, 'p');
  EXPECT_EQ(error_text(make_did_proof(key, big)),
            "DID proof error: DID-proof payload exceeds 1048576 bytes");
  EXPECT_EQ(error_text(verify_did_proof(envelope_of(did, signature_of(key, did, big), big))),
            "DID proof error: DID-proof payload exceeds 1048576 bytes");
}

TEST(DidProof, MagicDetection) {
  const struct {
    std::string in;
    bool magic;
  } kCases[] = {
      {"KORVO-DID-PROOF/1\n", true},
      {"KORVO-DID-PROOF/1\nx", true},
      {"KORVO-DID-PROOF/1", false},
      {"KORVO-DID-PROOF/1\r\n", false},
      {"KORVO-DID-PROOF/2\n", false},
      {"korvo-did-proof/1\n", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(has_did_proof_magic(c.in), c.magic);
  }
}

TEST(DidProof, VerifyChecksInOrder) {
  const auto key = key_from_byte(3);
  const auto did = did_key_from_public_key(key.public_key());
  const auto good_sig = signature_of(key, did, "p");
  const std::string long_line(1025, 'x');
  const struct {
    std::string in;
    std::string text;
  } kCases[] = {
      {"KORVO-DID-PROOF/1", "message is not a DID-proof envelope"},
      {"KORVO-DID-PROOF/1\r\n" + did + "\n" + good_sig + "\np",
       "message is not a DID-proof envelope"},
      {"KORVO-DID-PROOF/1\n" + did, "truncated DID-proof envelope"},
      {"KORVO-DID-PROOF/1\n" + did + "\n" + good_sig, "truncated DID-proof envelope"},
      // Size before anything else about the lines.
      {envelope_of(long_line, "=", "p"), "DID-proof header exceeds size limit"},
      {envelope_of(did, long_line, "p"), "DID-proof header exceeds size limit"},
      {envelope_of("did:key:\xff", good_sig, "p"), "DID is not UTF-8"},
      {envelope_of(did, "\xc3", "p"), "signature is not UTF-8"},
      {envelope_of(did, "", "p"), "DID-proof envelope missing DID or signature"},
      {envelope_of("", good_sig, "p"), "DID-proof envelope missing DID or signature"},
      {envelope_of("did:web:example.com", good_sig, "p"),
       "claimed DID is not did:key: did:web:example.com"},
      // The claimed text is the sender's: what it says makes no forgery.
      {envelope_of("forged DID", good_sig, "p"), "claimed DID is not did:key: forged DID"},
      {envelope_of("did:key:6Mk", good_sig, "p"), "not a did:key: did:key:6Mk"},
      {envelope_of(did + "\r", good_sig, "p"),
       "base58: provided string contained invalid character '\\r' at byte 47"},
      {envelope_of(did, good_sig + "==", "p"), "invalid signature encoding"},
      {envelope_of(did, std::string(86, '+'), "p"), "invalid signature encoding"},
      {envelope_of(did, std::string(86, '/'), "p"), "invalid signature encoding"},
      {envelope_of(did, good_sig.substr(0, 85), "p"), "invalid signature encoding"},
      {envelope_of(did, "AAAA", "p"), "signature must be 64 bytes"},
      {envelope_of(did, good_sig, "q"), "forged DID: signature does not match the claimed did:key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = verify_did_proof(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().is_forged_proof(), c.text.starts_with("forged DID:"));
  }
  // The DID's own parse error comes back as it is.
  auto r = verify_did_proof(envelope_of("did:key:6Mk", good_sig, "p"));
  EXPECT_TRUE(std::holds_alternative<IdentityError::InvalidDidKey>(r.error().kind));
}

TEST(DidProof, DidLineOf1024BytesPassesTheSizeCheck) {
  const std::string did_1024 = "did:key:z" + std::string(1024 - 9, '2');
  auto r = verify_did_proof(envelope_of(did_1024, "AAAA", "p"));
  EXPECT_EQ(error_text(r), "invalid did:key: not an Ed25519 did:key (bad multicodec or length)");
}

TEST(DidProof, ForgeriesAreRefused) {
  const auto key = key_from_byte(3);
  const auto other = key_from_byte(4);
  const auto did = did_key_from_public_key(key.public_key());
  const auto other_did = did_key_from_public_key(other.public_key());
  auto envelope = *make_did_proof(key, "pay me");
  std::string flipped = envelope;
  flipped.back() ^= 1;
  std::string swapped = envelope;
  swapped.replace(swapped.find(did), did.size(), other_did);
  const std::string kForged[] = {
      flipped,
      swapped,
      envelope_of(did, signature_of(other, did, "pay me"), "pay me"),
  };
  for (const auto& in : kForged) {
    EXPECT_TRUE(verify_did_proof(in).error().is_forged_proof());
    EXPECT_EQ(error_text(verify_did_proof(in)),
              "DID proof error: forged DID: signature does not match the claimed did:key");
  }
}

TEST(DidProof, StrictVerificationRefusesSmallOrderKeys) {
  // The neutral element as public key, R the neutral element and S = 0: ordinary verification
  // accepts this for every message, strict verification must not.
  std::vector<std::uint8_t> neutral(32, 0);
  neutral[0] = 1;
  auto pk = PublicKey::from_bytes(neutral);
  ASSERT_TRUE(pk.has_value());
  std::vector<std::uint8_t> sig(64, 0);
  sig[0] = 1;
  const auto did = did_key_from_public_key(*pk);
  auto r = verify_did_proof(envelope_of(did, crypto::encoding::base64url::encode(sig), "any"));
  EXPECT_EQ(error_text(r),
            "DID proof error: forged DID: signature does not match the claimed did:key");
}

TEST(DidProof, FromEnvironment) {
  ScopedEnv env;
  env.set(std::string(kAuthModeEnv), std::nullopt);
  env.set(std::string(kHumanSeedEnv), "human seed");
  env.set(std::string(kMemberDidsEnv), did_key_from_public_key(key_from_byte(1).public_key()));
  EXPECT_EQ(error_text(make_did_proof_from_env("agent", "task")),
            "auth configuration error: coding-agent adapters must authenticate via DID (set "
            "KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, KOVA_MEMBER_DIDS); shared secrets are not "
            "permitted");

  env.set(std::string(kAuthModeEnv), "Did");
  auto envelope = make_did_proof_from_env("agent", "task");
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  auto verified = verify_did_proof(*envelope);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_EQ(verified->did, AgentIdentity::require_from_env("agent")->did());
  EXPECT_EQ(verified->payload, "task");

  EXPECT_EQ(error_text(make_did_proof_from_env(" ", "task")),
            "key generation failed: agent name cannot be empty");
}

}  // namespace
}  // namespace parlanx::korvo_identity
