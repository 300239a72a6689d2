#pragma once
// OidcVerifier: the server-side check of bearer tokens that an OpenID Connect provider issued.
// The synchronous try_get_claims answers from the claims cache only (WouldBlockOn otherwise);
// get_claims does the full work: the provider's key set (cached for jwks_ttl, else discovery
// and a download, single-flight and at most one per kKeySetRefetchInterval), the signature and
// the standard claims (exp, aud must contain the audience, iss must equal the issuer URL), the
// userinfo claims that the token lacks (only from a userinfo endpoint on the issuer's origin,
// and only when its "sub" is the token's), and the claims cache.
//
// Copies share the caches, the HTTP client and the userinfo slot. Requests to the provider
// have a whole-request time limit of 10 s and follow no redirect.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "crypto/jose/jwk.h"
#include "fabric/auth/error.h"
#include "fabric/config/auth.h"
#include "fabric/config/errors.h"
#include "fabric/config/metadata.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// The most tokens the claims cache holds; expired entries are dropped first.
inline constexpr std::size_t kClaimsCacheCapacity = 10000;

struct OidcVerifierOptions {
  rt::Clock* clock = nullptr;          // cache ages and token times; null: the system clock
  rt::Clock* request_clock = nullptr;  // the requests' time limit; null: `clock`
};

class OidcVerifier {
 public:
  /// make: key sets live 3600 s, no claims cache. Nothing is fetched.
  static OidcVerifier make(std::string issuer_url, std::string audience,
                           OidcVerifierOptions options = {});
  /// set_jwks_ttl changes how long a downloaded key set is used.
  void set_jwks_ttl(rt::Duration ttl);
  /// with_claim_cache_ttl installs a new, empty claims cache whose entries live `ttl` (and
  /// never past their token's exp).
  OidcVerifier with_claim_cache_ttl(rt::Duration ttl) const;

  /// try_get_claims answers from the claims cache without I/O: WouldBlockOn without a cache or
  /// a usable entry, JsonError when the claims do not convert.
  AuthResult<config::MetadataMap> try_get_claims(std::string_view token) const;
  /// get_claims verifies the token, fetching what it needs.
  boost::asio::awaitable<AuthResult<config::MetadataMap>> get_claims(std::string token) const;
  /// verify_with_key_set checks the token against one key set and gives its claims object.
  AuthResult<nlohmann::json> verify_with_key_set(std::string_view token,
                                                 const crypto::jose::JwkSet& set) const;

  const std::string& issuer_url() const;
  const std::string& audience() const;
  rt::Duration jwks_ttl() const;
  rt::Duration claim_cache_ttl() const;
  bool has_claim_cache() const;
  /// userinfo_endpoint is the discovered endpoint, once a discovery has found one.
  std::optional<std::string> userinfo_endpoint() const;

  struct Shared;
  struct ClaimsCache;

 private:
  OidcVerifier() = default;
  std::string issuer_url_;
  std::string audience_;
  rt::Duration jwks_ttl_{};
  rt::Duration claim_cache_ttl_{};
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ClaimsCache> claims_;
};

/// to_duration converts a configured duration, saturating at the largest one representable.
rt::Duration to_duration(const config::Duration& d);

/// build_oidc_verifier makes the verifier of a server's OIDC settings: the audience is required
/// (AuthJwtAudienceRequired), jwks_ttl replaces the key-set lifetime and claim_cache_ttl turns
/// the claims cache on. No I/O.
std::expected<OidcVerifier, config::ConfigAuthError> build_oidc_verifier(
    const config::oidc::Config& c, OidcVerifierOptions options = {});

}  // namespace parlanx::fabric::auth
