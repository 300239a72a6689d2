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
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "crypto/ct/ct.h"
#include "crypto/jose/claims.h"
#include "crypto/jose/jwk.h"
#include "crypto/jose/keys.h"
#include "fabric/auth/error.h"
#include "fabric/auth/resolver.h"
#include "fabric/auth/signing_keys.h"
#include "fabric/config/jwt_key.h"
#include "fabric/config/metadata.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// The lifetime of signed tokens unless a configuration gives another.
inline constexpr std::chrono::seconds kDefaultTokenLifetime{3600};
/// The most tokens a verifier remembers as verified; expired ones are dropped first.
inline constexpr std::size_t kVerifiedTokenCacheCapacity = 10000;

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

/// Jwt: one object that signs tokens (a provider) and verifies them (a verifier). Clones share
/// the keys, the static token, the watchers, the key resolver and the verified-token cache;
/// each clone has its own signature key pair (see with_signing_keys).
///
/// Verification comes in two forms. The try_ forms never perform I/O: they answer from the
/// verified-token cache, the static key or the key sets already downloaded, and give
/// WouldBlockOn when only a download could decide. get_claims may download key sets. The
/// claims come in the form the caller names: StandardClaims, nlohmann::json (the whole claims
/// object) or config::MetadataMap; a payload the form cannot hold is JwtTokenInvalid.
class Jwt {
 public:
  enum class Kind { Signer, Verifier, KeySetVerifier, StaticToken };

  Kind kind() const;
  const StandardClaims& claims_template() const;
  /// validation: the accepted algorithm, the expected audience and issuer when set (each then
  /// also a required claim), and the library's defaults otherwise (exp required, 60 s leeway).
  const crypto::jose::Validation& validation() const;
  crypto::jose::Algorithm algorithm() const;
  std::chrono::seconds token_lifetime() const;

  /// get_token signs a new token: the template's claims with iat = nbf = now, exp = now + the
  /// lifetime, and the custom claim "pubkey" set to the signature public key in standard
  /// base64; header typ "JWT", alg, and kid = the subject when there is one. Without a signing
  /// key: JwtMissingPrivateKey. Within one second the claims are the same, so a call in the
  /// second of the last token, with the same signing key and key pair, gets that token again
  /// instead of a new signature.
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
  /// with_signing_keys is this Jwt (sharing everything else) with another signature key pair.
  Jwt with_signing_keys(SigningKeyPair keys) const;
  /// export_identity: id = the template's subject (empty without one), no credential, copies of
  /// the signature key pair.
  ExportedIdentity export_identity() const;

  // ---- verification ----

  /// try_verify checks a token without I/O; see try_get_claims.
  AuthResult<void> try_verify(std::string_view token) const;
  /// try_get_claims: a token in the verified-token cache gives its claims without a signature
  /// check; otherwise the candidate keys (the static key, or the issuer's cached key set:
  /// JwtMissingIssuer without "iss", WouldBlockOn when nothing cached fits) are tried in turn.
  template <class Form>
  AuthResult<Form> try_get_claims(std::string_view token) const;
  /// get_claims is try_get_claims that may download the key set of the token's issuer. Without
  /// a configured issuer only the cached key sets are used; with one, a token of another issuer
  /// is refused (JwtTokenInvalid) before any request.
  template <class Form>
  boost::asio::awaitable<AuthResult<Form>> get_claims(std::string token) const;
  /// num_verified_tokens is the verified-token cache's size.
  std::size_t num_verified_tokens() const;

  struct State;
  struct Keys;  // the signature key pair, and the token last signed with it in its claims

 private:
  friend class JwtBuilder;
  Jwt(std::shared_ptr<State> s, std::shared_ptr<const Keys> keys)
      : state_(std::move(s)), keys_(std::move(keys)) {}
  AuthResult<CandidateKeys> cached_decoding_keys(std::string_view token) const;
  boost::asio::awaitable<AuthResult<CandidateKeys>> resolve_decoding_keys(std::string token) const;
  template <class Form>
  std::optional<Form> try_get_claims_from_cache(std::string_view token) const;
  template <class Form>
  AuthResult<Form> verify_with_keys(std::string_view token, const CandidateKeys& keys) const;

  std::shared_ptr<State> state_;  // shared by clones: keys, token, watchers, caches
  std::shared_ptr<const Keys> keys_;
};

/// identity_from_claims gives (subject, public key) of a claims object: the public key is the
/// string "pubkey", else the string "pubkey" of the object "custom_claims" (PublicKeyNotFound
/// otherwise); the subject is the string "sub", else the string "id" (SubjectNotFound).
AuthResult<std::pair<std::string, std::string>> identity_from_claims(const nlohmann::json& claims);

/// read_standard_claims reads a claims object: iss, sub, jti strings or null; aud a string (an
/// audience of one), an array of strings, or null; exp a required non-negative integer; iat, nbf
/// non-negative integers or null; a named member given twice is refused; every other member is a
/// custom claim that a MetadataMap must be able to hold. Failures are JwtTokenInvalid.
AuthResult<StandardClaims> read_standard_claims(std::string_view json);

/// check_single_issuer refuses claims whose "iss" is present and neither a string nor null (RFC
/// 7519 makes the issuer one string; a list is refused), with the error read_standard_claims
/// gives it, so that every claims form of a verifier refuses what one refuses.
AuthResult<void> check_single_issuer(std::string_view json);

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
  /// require_iss_sub_kid: a verified token's "iss" and "sub" must both equal the "kid" of the
  /// key that verified it (JwtTokenInvalid with InvalidIssuer or InvalidSubject otherwise); a
  /// key without a "kid" then verifies nothing.
  JwtBuilder& require_iss_sub_kid(bool on);

  /// The key source; each discards the one chosen before. The algorithm becomes the key's.
  JwtBuilder& private_key(config::Key key);
  JwtBuilder& public_key(config::Key key);
  JwtBuilder& auto_resolve_keys(bool on);
  JwtBuilder& token_file(std::string path);

  /// build makes the Jwt of the chosen key source. Watchers of key and token files run on
  /// `ex`. Without a key source: JwtMissingDecodingKeyOrKeyResolver. A build that fails leaves
  /// no watcher running.
  AuthResult<Jwt> build(boost::asio::any_io_executor ex) &&;
  /// resolver_options: the clocks of a key resolver this build makes.
  JwtBuilder& resolver_options(KeyResolverOptions options);

 private:
  enum class Source { None, PrivateKey, PublicKey, AutoResolve, TokenFile };
  StandardClaims claims_;
  crypto::jose::Algorithm alg_ = crypto::jose::Algorithm::HS256;
  std::chrono::seconds lifetime_ = kDefaultTokenLifetime;
  rt::Clock* clock_ = nullptr;
  bool require_iss_sub_kid_ = false;
  Source source_ = Source::None;
  config::Key key_;
  std::string token_file_;
  KeyResolverOptions resolver_options_;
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
