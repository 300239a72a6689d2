#pragma once
// The JWT builder and its product. JwtBuilder turns claim settings and one key source into a
// Jwt: a signer (a new token per get_token), a verifier (one verification key, or a key set to
// resolve from, or keys found at run time), or a static-token source (a token read from a file).
// Key and token files are watched: a rewritten file replaces the key or token in place for
// every clone of the Jwt, and a rewrite that cannot be read keeps the previous value.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "crypto/ct/ct.h"
#include "crypto/jose/claims.h"
#include "crypto/jose/jwk.h"
#include "crypto/jose/keys.h"
#include "fabric/auth/error.h"
#include "fabric/config/jwt_key.h"
#include "fabric/config/metadata.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// The lifetime of signed tokens unless a configuration gives another.
inline constexpr std::chrono::seconds kDefaultTokenLifetime{3600};

/// StandardClaims: the claims of a token. Written as JSON, members in the order iss, sub, aud
/// (an array), exp, iat, jti, nbf (unset ones left out), then each custom claim at the top.
struct StandardClaims {
  std::optional<std::string> iss;
  std::optional<std::string> sub;
  std::optional<std::vector<std::string>> aud;
  std::uint64_t exp = 0;
  std::optional<std::uint64_t> iat;
  std::optional<std::uint64_t> nbf;
  std::optional<std::string> jti;
  config::MetadataMap custom;
};
std::string to_json(const StandardClaims& claims);

/// What a verifier that has no single key verifies with: a key set given in the settings, or
/// (when absent) keys found at run time from the token's issuer.
struct KeySetSource {
  std::optional<crypto::jose::JwkSet> key_set;
};

class Jwt {
 public:
  enum class Kind { Signer, Verifier, KeySetVerifier, StaticToken };

  Kind kind() const;
  const StandardClaims& claims_template() const;
  /// validation: the accepted algorithm, the expected audience and issuer when set, and the
  /// library's defaults otherwise (exp required, 60 s leeway).
  const crypto::jose::Validation& validation() const;
  crypto::jose::Algorithm algorithm() const;
  std::chrono::seconds token_lifetime() const;

  /// get_token signs a new token: the template's claims with iat = nbf = now, exp = now + the
  /// lifetime, and the custom claim "pubkey" set to the signature public key in standard
  /// base64; header typ "JWT", alg, and kid = the subject when there is one. Without a signing
  /// key: JwtMissingPrivateKey.
  AuthResult<std::string> get_token() const;
  /// static_token is a copy of the token held (JwtNoStaticTokenConfigured for other kinds).
  AuthResult<std::string> static_token() const;
  /// decoding_key is the current verification key of a single-key verifier.
  std::optional<crypto::jose::DecodingKey> decoding_key() const;
  /// key_set_source is what a key-set verifier resolves with.
  std::optional<KeySetSource> key_set_source() const;

  /// The signature key pair of MLS cipher suite 2 (ECDSA P-256) made with the Jwt: the private
  /// scalar and the uncompressed public point.
  const crypto::ct::SecretBytes& signature_secret_key() const;
  const std::vector<std::uint8_t>& signature_public_key() const;

  struct State;

 private:
  friend class JwtBuilder;
  explicit Jwt(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // shared by clones: keys, token, watchers
};

/// JwtBuilder: claim settings, then one key source, then build.
class JwtBuilder {
 public:
  JwtBuilder() = default;

  JwtBuilder& issuer(std::string iss);
  JwtBuilder& audience(std::vector<std::string> aud);
  JwtBuilder& subject(std::string sub);
  JwtBuilder& custom_claims(config::MetadataMap claims);
  JwtBuilder& token_lifetime(std::chrono::seconds lifetime);
  /// clock for the token times (default: the system clock).
  JwtBuilder& clock(rt::Clock& clock);

  /// The key source; each discards the one chosen before. The algorithm becomes the key's.
  JwtBuilder& private_key(config::Key key);
  JwtBuilder& public_key(config::Key key);
  JwtBuilder& auto_resolve_keys(bool on);
  JwtBuilder& token_file(std::string path);

  /// build makes the Jwt of the chosen key source. Watchers of key and token files run on
  /// `ex`. Without a key source: JwtMissingDecodingKeyOrKeyResolver. A build that fails leaves
  /// no watcher running.
  AuthResult<Jwt> build(boost::asio::any_io_executor ex) &&;

 private:
  enum class Source { None, PrivateKey, PublicKey, AutoResolve, TokenFile };
  StandardClaims claims_;
  crypto::jose::Algorithm alg_ = crypto::jose::Algorithm::HS256;
  std::chrono::seconds lifetime_ = kDefaultTokenLifetime;
  rt::Clock* clock_ = nullptr;
  Source source_ = Source::None;
  config::Key key_;
  std::string token_file_;
};

/// resolve_encoding_key reads a signing key. `Jwk` format: JwtJwkFormatNotSupportedForEncoding
/// (before any file is read); an empty HMAC secret: HmacKeyMissing; key text that does not
/// decode: JwtTokenInvalid; an unreadable key file: FileWatcherError ("error reading key file").
AuthResult<crypto::jose::EncodingKey> resolve_encoding_key(const config::Key& key);

/// The result of resolve_decoding_key: one key, or (for the Jwks format) a key set.
struct DecodingKeyOrSet {
  std::optional<crypto::jose::DecodingKey> key;
  std::optional<crypto::jose::JwkSet> set;
};
/// resolve_decoding_key reads a verification key: PEM (JwtTokenInvalid when it does not
/// decode), one JWK or a JWK set (JsonError when the text is not of that shape).
AuthResult<DecodingKeyOrSet> resolve_decoding_key(const config::Key& key);

/// unverified_payload reads a compact token's payload as a JSON object text without checking
/// its signature; the header must decode as a JWT header. Failures: JwtTokenInvalid.
AuthResult<std::string> unverified_payload(std::string_view token);
/// unverified_subject is the payload's "sub" string (TokenInvalidMissingSub when absent or not
/// a string).
AuthResult<std::string> unverified_subject(std::string_view token);

}  // namespace parlanx::fabric::auth
