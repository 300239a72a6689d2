/*
 * Pins the exact strings that the error types of group security produce: the one-line text, the
 * list of causes and the debug form. The tests build errors from literal payloads and compare the
 * output, so no client, group or storage is involved. Where a table is used, a row pairs one error
 * with its expected output, and name() labels the row when it fails. A changed wording in the
 * library shows up here as a mismatch.
 */
#include "fabric/mls/error.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace parlanx::fabric::mls {
namespace {

using engine_error = crypto::mls::MlsError;

// Some variants append their payload to the text and others leave it out: FileSyncFailed{"EIO"}
// reads "failed to sync file: EIO", while Io{"disk gone"} reads just "i/o error".
TEST(MlsError, EveryVariantHasItsText) {
  const struct {
    MlsError error;
    std::string_view text;
  } kCases[] = {
      {MlsError::Io{"disk gone"}, "i/o error"},
      {MlsError::Serde{"bad json"}, "serialization/deserialization error"},
      {MlsError::Mls{engine_error{engine_error::Kind::WrongEpoch, "epoch 3"}}, "mls error"},
      {MlsError::CryptoProviderError{"no hpke"}, "crypto provider error: no hpke"},
      {MlsError::IdentityProviderError{auth::AuthError::PublicKeyNotFound{}},
       "identity provider error: public key not found in identity claims"},
      {MlsError::CiphersuiteUnavailable{}, "requested ciphersuite is unavailable"},
      {MlsError::ClientNotInitialized{}, "mls client not initialized"},
      {MlsError::GroupNotExists{}, "mls group does not exist"},
      {MlsError::NoGroupUpdatePayload{}, "no mls update payload found"},
      {MlsError::NoWelcomeMessage{}, "no welcome message generated"},
      {MlsError::UnknownPayloadType{}, "unknown payload type"},
      {MlsError::StorageIo{"permission denied"},
       "failed to create storage directory: permission denied"},
      {MlsError::TokenRetrievalFailed{"expired"}, "failed to get token: expired"},
      {MlsError::FileSyncFailed{"EIO"}, "failed to sync file: EIO"},
      {MlsError::IdentifierNotFound{"alice"}, "identifier not found: alice"},
      {MlsError::CredentialNotFound{}, "credential not found in stored identity"},
      {MlsError::NotBasicCredential{}, "not a basic credential"},
      {MlsError::InvalidUtf8{"byte 0xff"}, "invalid UTF-8 in credential"},
      {MlsError::VerificationFailed{"Header integrity mismatch"},
       "identity verification failed: Header integrity mismatch"},
      {MlsError::ExternalSenderFailed{"unknown sender"},
       "external sender validation failed: unknown sender"},
      {MlsError::PublicKeyMismatch{"AAA=", "AAB="},
       "public key mismatch: identity public key does not match provided public key: expected: "
       "AAA=, found: AAB="},
      {MlsError::ExternalCommitNotSupported{}, "external commit not supported"},
  };
  // Ties the number of rows to the number of alternatives in the variant, so a new variant without
  // a row stops the build. Only the counts are compared; which variant a row holds is not.
  static_assert(std::size(kCases) == std::variant_size_v<MlsError::Kind>);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error.name());
    EXPECT_EQ(c.error.text(), c.text);
  }
}

// Payloads that the text leaves out, as with Io or InvalidUtf8, have to come back as causes or
// they would be lost. VerificationFailed and PublicKeyMismatch already spell theirs in the text
// and report no cause.
TEST(MlsError, CausesAreThePayloadsOfTheWrappingVariants) {
  const struct {
    MlsError error;
    std::vector<std::string> causes;
  } kCases[] = {
      {MlsError::Io{"disk gone"}, {"disk gone"}},
      {MlsError::Serde{"bad json"}, {"bad json"}},
      {MlsError::Mls{engine_error{engine_error::Kind::MemberNotFound, "leaf 4"}},
       {"member not found: leaf 4"}},
      {MlsError::InvalidUtf8{"byte 0xff"}, {"byte 0xff"}},
      {MlsError::IdentityProviderError{auth::AuthError::PublicKeyNotFound{}},
       {"public key not found in identity claims"}},
      {MlsError::VerificationFailed{"Header integrity mismatch"}, {}},
      {MlsError::PublicKeyMismatch{"a", "b"}, {}},
      {MlsError::GroupNotExists{}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error.name());
    EXPECT_EQ(c.error.causes(), c.causes);
  }
  // IdentityProviderError puts its cause both in its text and in causes(), so the chain prints the
  // same sentence twice.
  EXPECT_EQ(common::error_chain(
                MlsError{MlsError::IdentityProviderError{auth::AuthError::MlsNotSupported{}}}),
            "identity provider error: MLS is not supported by this provider\nCaused by:\n  -> "
            "MLS is not supported by this provider");
}

TEST(MlsError, DebugFormNamesTheVariantAndItsPayload) {
  // Named fields print in braces, a single payload in parentheses, and a variant without payload
  // as its bare name. A wrapped error contributes its own variant name, not its text.
  EXPECT_EQ(MlsError(MlsError::PublicKeyMismatch{"AAA=", "AAB="}).debug_text(),
            R"(PublicKeyMismatch { expected: "AAA=", found: "AAB=" })");
  EXPECT_EQ(MlsError(MlsError::GroupNotExists{}).debug_text(), "GroupNotExists");
  EXPECT_EQ(MlsError(MlsError::VerificationFailed{"x"}).debug_text(), R"(VerificationFailed("x"))");
  EXPECT_EQ(
      MlsError(MlsError::IdentityProviderError{auth::AuthError::PublicKeyNotFound{}}).debug_text(),
      "IdentityProviderError(PublicKeyNotFound)");
}

TEST(MlsStateError, TextsAndCauses) {
  MlsStateError op{MlsStateError::MlsOp{MlsError::UnknownPayloadType{}}};
  EXPECT_EQ(op.text(), "mls operation error");
  EXPECT_EQ(op.causes(), std::vector<std::string>{"unknown payload type"});
  MlsStateError msg{MlsStateError::MessageError{
      proto::MessageError::of(proto::MessageError::Kind::ContentTypeNotSet)}};
  EXPECT_EQ(msg.text(), "message error");
  // Only the number of causes is checked, which leaves the wording to the proto error.
  EXPECT_EQ(msg.causes().size(), 1u);
  EXPECT_EQ(MlsStateError(MlsStateError::WelcomeMessageMissingMlsPayload{}).text(),
            "missing mls payload in welcome message");
  // The expected text is built with to_string(), so this test does not depend on how a name is
  // printed.
  const auto name = proto::Name::from_strings("org", "ns", "agent");
  EXPECT_EQ(MlsStateError(MlsStateError::ParticipantNotFound{name}).text(),
            "participant not found in group: " + name.to_string());
}

TEST(PersistenceError, Texts) {
  // The outer parentheses are needed: the preprocessor does not group by braces and would split
  // the macro's arguments at the comma.
  EXPECT_EQ((PersistenceError{PersistenceError::Kind::Io, "Permission denied"}).text(),
            "i/o error: Permission denied");
  EXPECT_EQ((PersistenceError{PersistenceError::Kind::Storage, "encryption failed"}).text(),
            "storage backend error: encryption failed");
}

}  // namespace
}  // namespace parlanx::fabric::mls
