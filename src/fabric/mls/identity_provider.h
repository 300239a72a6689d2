#pragma once
// KovaIdentityProvider: the identity service of every MLS group of a fabric session. A member's
// credential is a Basic credential whose identifier is the member's fabric token; the provider
// verifies that token with the application's verifier (synchronously, never waiting for I/O),
// takes the member's subject and signature public key from the verified claims, and checks that
// the key in the claims is the key that signs the member's leaves. The subject is the member's
// identity in the group.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crypto/mls/identity.h"
#include "crypto/mls/messages.h"
#include "fabric/auth/error.h"
#include "fabric/mls/credentials.h"
#include "fabric/mls/error.h"

namespace parlanx::fabric::mls {

/// MemberClaims: the subject and the `pubkey` claim of a verified member token.
struct MemberClaims {
  std::string subject;
  std::string public_key;
};

/// identity_from_claims reads the public key (a string `pubkey`, else a string `pubkey` in a
/// `custom_claims` object; PublicKeyNotFound) and then the subject (a string `sub`, else a
/// string `id`; SubjectNotFound) of verified claims.
auth::AuthResult<MemberClaims> identity_from_claims(const nlohmann::json& claims);

class KovaIdentityProvider final : public crypto::mls::IdentityValidator {
 public:
  explicit KovaIdentityProvider(std::shared_ptr<const ClaimsVerifier> verifier);

  /// identity_from_credential: NotBasicCredential, InvalidUtf8, VerificationFailed ("could not
  /// get claims from token: {}"), or IdentityProviderError (PublicKeyNotFound,
  /// SubjectNotFound); else the member's claims.
  MlsResult<MemberClaims> identity_from_credential(const crypto::mls::Credential& credential) const;
  /// validate_member_identity also requires the claims' `pubkey` to be the standard, padded
  /// base64 of `signature_key` (PublicKeyMismatch otherwise).
  MlsResult<void> validate_member_identity(const crypto::mls::Credential& credential,
                                           std::span<const std::uint8_t> signature_key) const;
  /// member_identity is the subject's UTF-8 bytes.
  MlsResult<std::vector<std::uint8_t>> member_identity(
      const crypto::mls::Credential& credential) const;
  /// validate_succession: true when both tokens name the same subject; the predecessor is
  /// checked first and its failure returned at once.
  MlsResult<bool> validate_succession(const crypto::mls::Credential& predecessor,
                                      const crypto::mls::Credential& successor) const;
  /// check_external_sender always refuses: ExternalCommitNotSupported.
  MlsResult<void> check_external_sender(const crypto::mls::Credential& credential) const;

  // The engine's hooks, over the operations above; a refusal reaches the engine as the
  // MlsError's text.
  std::expected<void, std::string> validate(const crypto::mls::Credential& credential,
                                            crypto::mls::ByteView signature_key) const override;
  std::expected<crypto::mls::Bytes, std::string> identity(
      const crypto::mls::Credential& credential,
      crypto::mls::ByteView signature_key) const override;
  std::expected<bool, std::string> valid_successor(const crypto::mls::Credential& prev,
                                                   crypto::mls::ByteView prev_key,
                                                   const crypto::mls::Credential& next,
                                                   crypto::mls::ByteView next_key) const override;

 private:
  std::shared_ptr<const ClaimsVerifier> verifier_;
};

}  // namespace parlanx::fabric::mls
