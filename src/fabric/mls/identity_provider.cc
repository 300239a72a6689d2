/*
 * Turns the token inside an MLS credential into a member's subject and public key, and answers the
 * engine's identity questions from them. Each token goes through identity_from_credential, which
 * checks the credential type and the UTF-8, has the verifier produce the claims and passes those
 * to identity_from_claims. The validation, identity and succession operations build on that
 * result, and the engine's hooks at the end wrap them, reducing an MlsError to its text. Nothing
 * is cached: the verifier is the only state, so every call verifies the token again.
 */
#include "fabric/mls/identity_provider.h"

#include <algorithm>
#include <string_view>

#include "common/json/document.h"
#include "common/text.h"
#include "crypto/encoding/base64.h"
#include "log/log.h"

namespace parlanx::fabric::mls {

namespace {

constexpr std::string_view kProviderTarget = "parlanx::fabric::mls::identity_provider";

// Null stands for three cases alike: `obj` is not an object, has no such key, or holds something
// other than a string there. The pointer leads into `obj`, so it must not outlive it.
const std::string* string_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

auth::AuthResult<MemberClaims> identity_from_claims(const nlohmann::json& claims) {
  const std::string* key = string_member(claims, "pubkey");
  // A `pubkey` of the wrong type counts as absent. Claims with `pubkey` 7, a `custom_claims`
  // object whose `pubkey` is "K" and an `id` of "u" thus give key "K" and subject "u".
  if (key == nullptr && claims.is_object()) {
    auto custom = claims.find("custom_claims");
    if (custom != claims.end()) key = string_member(*custom, "pubkey");
  }
  if (key == nullptr) return std::unexpected(auth::AuthError::PublicKeyNotFound{});
  const std::string* subject = string_member(claims, "sub");
  if (subject == nullptr) subject = string_member(claims, "id");
  if (subject == nullptr) return std::unexpected(auth::AuthError::SubjectNotFound{});
  return MemberClaims{*subject, *key};
}

KovaIdentityProvider::KovaIdentityProvider(std::shared_ptr<const ClaimsVerifier> verifier)
    : verifier_(std::move(verifier)) {}

MlsResult<MemberClaims> KovaIdentityProvider::identity_from_credential(
    const crypto::mls::Credential& credential) const {
  if (credential.type != crypto::mls::kCredentialBasic) {
    return std::unexpected(MlsError::NotBasicCredential{});
  }
  const std::string_view token(reinterpret_cast<const char*>(credential.identity.data()),
                               credential.identity.size());
  // Checked before the verifier sees the token. The error names the byte count but not the bytes,
  // as the credential is itself a token.
  if (!common::text::is_valid_utf8(token)) {
    return std::unexpected(MlsError::InvalidUtf8{"invalid utf-8 sequence in " +
                                                 std::to_string(credential.identity.size()) +
                                                 " credential bytes"});
  }
  auto claims = verifier_->try_get_claims(token);
  if (!claims) {
    return std::unexpected(
        MlsError::VerificationFailed{"could not get claims from token: " + claims.error().text()});
  }
  auto member = identity_from_claims(*claims);
  if (!member) return std::unexpected(MlsError::IdentityProviderError{member.error()});
  log::debug(kProviderTarget, "Extracted public key from claims", {{"claims", claims->dump()}});
  log::debug(kProviderTarget, "Extracted subject from claims", {{"sub", member->subject}});
  return *std::move(member);
}

MlsResult<void> KovaIdentityProvider::validate_member_identity(
    const crypto::mls::Credential& credential, std::span<const std::uint8_t> signature_key) const {
  log::debug(kProviderTarget, "Validating MLS group member identity");
  auto member = identity_from_credential(credential);
  if (!member) return std::unexpected(member.error());
  // The comparison is on text: the key is encoded, the claim is not decoded. A single byte 0x01
  // encodes to "AQ==", so a claim of "AQ" is a mismatch although it stands for the same byte.
  std::string expected = crypto::encoding::base64::encode(signature_key);
  if (member->public_key == expected) return {};
  // Logged before the return below moves `expected` away.
  log::error(kProviderTarget, "public key mismatch",
             {{"expected", expected}, {"found", member->public_key}, {"subject", member->subject}});
  return std::unexpected(MlsError::PublicKeyMismatch{std::move(expected), member->public_key});
}

MlsResult<std::vector<std::uint8_t>> KovaIdentityProvider::member_identity(
    const crypto::mls::Credential& credential) const {
  auto member = identity_from_credential(credential);
  if (!member) return std::unexpected(member.error());
  return std::vector<std::uint8_t>(member->subject.begin(), member->subject.end());
}

MlsResult<bool> KovaIdentityProvider::validate_succession(
    const crypto::mls::Credential& predecessor, const crypto::mls::Credential& successor) const {
  log::debug(kProviderTarget, "Validating identity succession");
  auto before = identity_from_credential(predecessor);
  if (!before) return std::unexpected(before.error());
  auto after = identity_from_credential(successor);
  if (!after) return std::unexpected(after.error());
  // Different subjects are a successful `false`, whereas a token that fails to verify is an error.
  const bool is_valid = before->subject == after->subject;
  log::debug(kProviderTarget, "Identity succession validation result", {{"is_valid", is_valid}});
  return is_valid;
}

MlsResult<void> KovaIdentityProvider::check_external_sender(const crypto::mls::Credential&) const {
  log::error(kProviderTarget,
             "validating external senders is not supported in KovaIdentityProvider");
  return std::unexpected(MlsError::ExternalCommitNotSupported{});
}

std::expected<void, std::string> KovaIdentityProvider::validate(
    const crypto::mls::Credential& credential, crypto::mls::ByteView signature_key) const {
  auto ok = validate_member_identity(credential, signature_key);
  if (!ok) return std::unexpected(ok.error().text());
  return {};
}

// The signature key is ignored: the identity comes from the token alone, so it stays the same when
// the member changes keys.
std::expected<crypto::mls::Bytes, std::string> KovaIdentityProvider::identity(
    const crypto::mls::Credential& credential, crypto::mls::ByteView) const {
  auto id = member_identity(credential);
  if (!id) return std::unexpected(id.error().text());
  return *std::move(id);
}

std::expected<bool, std::string> KovaIdentityProvider::valid_successor(
    const crypto::mls::Credential& prev, crypto::mls::ByteView, const crypto::mls::Credential& next,
    crypto::mls::ByteView) const {
  auto ok = validate_succession(prev, next);
  if (!ok) return std::unexpected(ok.error().text());
  return *ok;
}

}  // namespace parlanx::fabric::mls
