#pragma once
// SharedSecret: an identity proven by knowing one configured secret. It makes tokens and
// verifies them (any holder of the same secret is accepted) and carries an MLS signature key
// pair, whose public key its tokens advertise.
//
// A token is five fields joined by ":": instance id, timestamp (Unix seconds), nonce (12 random
// bytes, base64url), custom claims (base64url of {"pubkey": standard base64 of the public key})
// and the HMAC-SHA-256 tag of the first four fields with their colons (base64url, 43
// characters). Verification does no I/O and records nothing.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crypto/ct/ct.h"
#include "crypto/ct/hmac.h"
#include "fabric/auth/error.h"
#include "fabric/auth/signing_keys.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// The shortest secret accepted, in bytes.
inline constexpr std::size_t kMinSharedSecretLen = 32;

struct SharedSecretSettings {
  std::string id;
  std::string secret;
  std::chrono::seconds validity{3600};  // the greatest age of a token, and its claims' lifetime
  std::chrono::seconds clock_skew{5};   // how far a token's time may lie ahead of ours
  rt::Clock* clock = nullptr;           // the calendar time of tokens; null: the system clock

  SharedSecretSettings(std::string id_in, std::string secret_in)
      : id(std::move(id_in)), secret(std::move(secret_in)) {}
};

class SharedSecret {
 public:
  /// make checks the settings (an empty id, or one holding ":" or white space: TokenMalformed;
  /// a secret under 32 bytes: HmacKeyTooShort), draws the instance id (id "_" 8 letters or
  /// digits) and a signature key pair (MlsKeyGenerationFailed).
  static AuthResult<std::shared_ptr<SharedSecret>> make(SharedSecretSettings settings);
  /// make with the default validity and clock skew.
  static AuthResult<std::shared_ptr<SharedSecret>> make(std::string id, std::string secret);
  /// from_exported_identity restores an identity: the credential must be UTF-8
  /// (TokenMalformed) and as long as a configured secret must be (HmacKeyTooShort); validity,
  /// skew and clock come from `current`.
  static AuthResult<std::shared_ptr<SharedSecret>> from_exported_identity(
      const SharedSecret& current, const ExportedIdentity& identity);

  const std::string& get_id() const { return instance_id_; }
  /// get_token makes a fresh token (HmacKeyMissing without a secret).
  AuthResult<std::string> get_token() const;
  /// try_verify checks a token: its shape (TokenMalformed), its time window (TokenInvalid), the
  /// tag's encoding (TokenMalformed for a length other than 43, Base64DecodeError) and the tag
  /// itself, compared in constant time (TokenInvalid).
  AuthResult<void> try_verify(std::string_view token) const;
  /// try_get_claims verifies, then gives {"sub", "iat", "exp" = iat + validity,
  /// "custom_claims": the decoded custom claims, {} when empty}.
  AuthResult<nlohmann::json> try_get_claims(std::string_view token) const;

  SigningKeyPair signing_keys() const;
  bool has_signing_keys() const;
  void install_signing_keys(SigningKeyPair keys);
  ExportedIdentity export_identity() const;

  std::chrono::seconds validity() const { return validity_; }

 private:
  SharedSecret() = default;
  std::uint64_t now() const;

  std::string id_;
  std::string instance_id_;
  crypto::ct::SecretBytes secret_;
  // The HMAC-SHA-256 key of secret_, set up once for every tag made and checked.
  std::optional<crypto::ct::KeyedHmac> mac_key_;
  std::chrono::seconds validity_{3600};
  std::chrono::seconds clock_skew_{5};
  rt::Clock* clock_ = nullptr;

  // Sets the custom claims every later token carries; the caller holds keys_mutex_ alone, or
  // still has the object to itself (while making it).
  void set_custom_claims(std::string claims);

  mutable std::shared_mutex keys_mutex_;
  SigningKeyPair keys_;
  bool keys_installed_ = false;
  // The custom claims of the current key, read by every token without a lock: a text, once
  // published, never changes and lives as long as this object (a new key publishes a new one;
  // keys change seldom, so the old texts kept are few).
  std::atomic<const std::string*> custom_claims_{nullptr};
  std::vector<std::unique_ptr<const std::string>> claims_texts_;
};

/// custom_claims_text is the custom-claims field for a public key: base64url of the compact
/// JSON {"pubkey": standard base64 of the key}.
std::string custom_claims_text(std::span<const std::uint8_t> public_key);

}  // namespace parlanx::fabric::auth
