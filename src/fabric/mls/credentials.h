#pragma once
// What group security needs of the application's authentication: a source of the member's own
// identity, token and MLS signature key pair (the application's token provider), and a
// synchronous claims lookup for the tokens other members carry in their credentials (the
// application's token verifier). auth_adapters.h serves the application's AuthProvider and
// AuthVerifier through these faces; tests may hand in fakes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "crypto/ct/ct.h"
#include "fabric/auth/error.h"

namespace parlanx::fabric::mls {

/// MlsKeyPair: a signature key pair as the provider holds it. The secret bytes are the P-256
/// scalar (big-endian) or the Ed25519 seed; the public bytes are the raw key as leaves carry it.
struct MlsKeyPair {
  crypto::ct::SecretBytes secret_key;
  std::vector<std::uint8_t> public_key;
};

class MlsCredentialSource {
 public:
  virtual ~MlsCredentialSource() = default;
  /// get_id is the member's identity id.
  virtual auth::AuthResult<std::string> get_id() const = 0;
  /// get_token is a token of the member's that names its signature public key in its
  /// `pubkey` claim (standard, padded base64).
  virtual auth::AuthResult<std::string> get_token() const = 0;
  /// has_mls_key_pair tells whether the provider holds a signature key pair.
  virtual bool has_mls_key_pair() const = 0;
  /// mls_key_pair gives copies of the held pair (MlsNotSupported for a provider that has none
  /// to give, such as a static token).
  virtual auth::AuthResult<MlsKeyPair> mls_key_pair() const = 0;
  /// install_mls_key_pair makes the provider hold `pair`; its later tokens name the new public
  /// key. MlsNotSupported when the provider cannot take one.
  virtual boost::asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(MlsKeyPair pair) = 0;
};

class ClaimsVerifier {
 public:
  virtual ~ClaimsVerifier() = default;
  /// try_get_claims verifies `token` with what the verifier already holds and gives its claims
  /// as a JSON object; it never waits for I/O (WouldBlockOn when only a key download could
  /// decide).
  virtual auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const = 0;
};

}  // namespace parlanx::fabric::mls
