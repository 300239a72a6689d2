/*
 * Verifies bearer tokens against the key set their issuer publishes and turns the claims into
 * metadata. get_claims tries the claims cache, calls on discover_and_download when the held key
 * set is missing or expired, checks the token with verify_with_key_set, adds userinfo claims and
 * caches the result; try_get_claims does the cache step alone. Copies share the HTTP client, key
 * set and userinfo endpoint, each behind its own mutex, while the times to live belong to the
 * single copy.
 */
#include "fabric/auth/oidc_verifier.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "common/json/document.h"
#include "common/json/read.h"
#include "crypto/encoding/base64.h"
#include "crypto/jose/jws.h"
#include "fabric/auth/expiring_map.h"
#include "fabric/auth/fetch_gate.h"
#include "fabric/auth/idp_client.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/resolver.h"
#include "fabric/auth/token_cache.h"
#include "fabric/auth/url.h"
#include "log/log.h"

namespace parlanx::fabric::auth {

namespace asio = boost::asio;
namespace jose = crypto::jose;

namespace {

constexpr std::string_view kVerifierTarget = "kova_auth::oidc";

AuthError token_invalid(std::string detail) {
  return AuthError::JwtTokenInvalid{
      jose::JoseError{jose::JoseError::Kind::InvalidToken, std::move(detail)}};
}

AuthResult<config::MetadataMap> to_metadata(const nlohmann::json& claims) {
  auto map = common::json::from_text<config::MetadataMap>(claims.dump());
  if (!map) return std::unexpected(AuthError::JsonError{map.error().text()});
  return *std::move(map);
}

// The signature algorithm a key is used with: its own "alg", or by key type when it has none.
AuthResult<jose::Algorithm> key_algorithm(const jose::Jwk& jwk) {
  // The algorithm comes from the key and not from the token's header, so a token cannot pick how
  // it is checked. HMAC is refused because its verification key is also its signing key, which has
  // no place in a published key set.
  if (auto ka = jwk.key_algorithm()) {
    auto alg = jose::signature_algorithm(*ka);
    if (!alg || jose::algorithm_family(*alg) == jose::AlgorithmFamily::Hmac) {
      return std::unexpected(AuthError::JwtUnsupportedKeyAlgorithm{*ka});
    }
    return *alg;
  }
  if (jwk.kty == "EC") return jose::Algorithm::ES256;
  if (jwk.kty == "RSA") return jose::Algorithm::RS256;
  if (jwk.kty == "OKP") return jose::Algorithm::EdDSA;
  return std::unexpected(AuthError::JwtMissingKeyAlgorithm{});
}

}  // namespace

rt::Duration to_duration(const config::Duration& d) {
  constexpr auto kMax = std::numeric_limits<rt::Duration::rep>::max();
  // Compared in 128 bits before narrowing, so a configured time too long for rt::Duration becomes
  // the largest value and does not wrap. Two seconds pass through as a count of 2000000000.
  const unsigned __int128 ns = d.total_nanos();
  if (ns > static_cast<unsigned __int128>(kMax)) return rt::Duration(kMax);
  return rt::Duration(static_cast<rt::Duration::rep>(ns));
}

struct OidcVerifier::Shared {
  OidcVerifierOptions options;
  std::mutex http_mutex;
  std::shared_ptr<const IdpClient> http;  // made at the first request

  // The lock is held during the build, so concurrent callers end up with one client. A failed
  // build stores nothing and the next call tries again.
  AuthResult<std::shared_ptr<const IdpClient>> client() {
    std::lock_guard lock(http_mutex);
    if (http) return http;
    IdpClientOptions o;
    o.clock = options.request_clock ? options.request_clock : options.clock;
    auto made = IdpClient::make(std::move(o));
    if (!made) return std::unexpected(made.error());
    http = *made;
    return http;
  }

  mutable std::shared_mutex keys_mutex;
  // A set is not edited in place: a download swaps the pointer. Readers copy the pointer under a
  // shared lock and go on using their set after the lock is gone.
  std::shared_ptr<const CachedJwks> keys;  // the issuer's key set
  detail::FetchGate gate;

  mutable std::mutex userinfo_mutex;
  std::optional<std::string> userinfo;  // set once

  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }
};

// Holds claims by the full token text, merged userinfo included, so a hit skips both the signature
// check and the network.
struct OidcVerifier::ClaimsCache {
  mutable std::shared_mutex mutex;
  detail::ExpiringMap<nlohmann::json, rt::TimePoint> map{kClaimsCacheCapacity};
};

OidcVerifier OidcVerifier::make(std::string issuer_url, std::string audience,
                                OidcVerifierOptions options) {
  // The issuer URL is not checked here; a bad one is reported by the first get_claims call that
  // has to download keys.
  OidcVerifier v;
  v.issuer_url_ = std::move(issuer_url);
  v.audience_ = std::move(audience);
  v.jwks_ttl_ = std::chrono::seconds(3600);
  v.shared_ = std::make_shared<Shared>();
  v.shared_->options = options;
  return v;
}

// The time to live is handed to a key set when it is downloaded, so a change here applies to later
// downloads by this copy and not to a set already held.
void OidcVerifier::set_jwks_ttl(rt::Duration ttl) {
  jwks_ttl_ = ttl;
}

// The returned copy starts with an empty claims cache of its own but still shares the key set and
// HTTP client with this one.
OidcVerifier OidcVerifier::with_claim_cache_ttl(rt::Duration ttl) const {
  OidcVerifier v = *this;
  v.claim_cache_ttl_ = ttl;
  v.claims_ = std::make_shared<ClaimsCache>();
  return v;
}

const std::string& OidcVerifier::issuer_url() const {
  return issuer_url_;
}
const std::string& OidcVerifier::audience() const {
  return audience_;
}
rt::Duration OidcVerifier::jwks_ttl() const {
  return jwks_ttl_;
}
rt::Duration OidcVerifier::claim_cache_ttl() const {
  return claim_cache_ttl_;
}
bool OidcVerifier::has_claim_cache() const {
  return claims_ != nullptr;
}
std::optional<std::string> OidcVerifier::userinfo_endpoint() const {
  std::lock_guard lock(shared_->userinfo_mutex);
  return shared_->userinfo;
}

// WouldBlockOn means the answer is not at hand, for lack of a claims cache or of a live entry for
// this token; get_claims takes it as the signal to do the full check.
AuthResult<config::MetadataMap> OidcVerifier::try_get_claims(std::string_view token) const {
  if (!claims_) return std::unexpected(AuthError::WouldBlockOn{});
  std::optional<nlohmann::json> hit;
  {
    std::shared_lock lock(claims_->mutex);
    hit = claims_->map.find(std::string(token), shared_->clock().now());
  }
  if (!hit) return std::unexpected(AuthError::WouldBlockOn{});
  return to_metadata(*hit);
}

AuthResult<nlohmann::json> OidcVerifier::verify_with_key_set(std::string_view token,
                                                             const jose::JwkSet& set) const {
  // Finds the last two dots; in "aa.bbb.cc" they are at 6 and 2, so the header is "aa". The test
  // for position 0 is needed because last - 1 would wrap and the search would find the same dot
  // again.
  const auto last = token.rfind('.');
  const auto middle = last == std::string_view::npos || last == 0 ? std::string_view::npos
                                                                  : token.rfind('.', last - 1);
  if (middle == std::string_view::npos) {
    return std::unexpected(token_invalid("the token has fewer than two dots"));
  }
  auto header_bytes = crypto::encoding::base64url::decode(token.substr(0, middle));
  if (!header_bytes) return std::unexpected(token_invalid("the header is not base64url"));
  auto header = nlohmann::json::parse(header_bytes->begin(), header_bytes->end(), nullptr, false);
  if (header.is_discarded() || !header.is_object()) {
    return std::unexpected(token_invalid("the header is not a JSON object"));
  }
  const jose::Jwk* chosen = nullptr;
  auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) {
    // Without a string kid the choice is clear only in a set of exactly one key. An empty set is
    // refused with this same error.
    if (set.keys.size() != 1) return std::unexpected(AuthError::OidcMissingKidWithMultipleKeys{});
    chosen = &set.keys.front();
  } else {
    const auto& want = kid->get_ref<const std::string&>();
    // If two keys carry the same kid, the first in the set is used. A key without a kid never
    // matches.
    auto it = std::find_if(set.keys.begin(), set.keys.end(),
                           [&](const jose::Jwk& k) { return k.kid && *k.kid == want; });
    if (it == set.keys.end()) return std::unexpected(AuthError::OidcKeyNotFound{want});
    chosen = &*it;
  }
  auto key = jose::DecodingKey::from_jwk(*chosen);
  if (!key) return std::unexpected(AuthError::JwtTokenInvalid{key.error()});
  auto alg = key_algorithm(*chosen);
  if (!alg) return std::unexpected(alg.error());

  auto rules = jose::Validation::for_algorithm(*alg);
  rules.audiences = std::set<std::string>{audience_};
  rules.issuers = std::set<std::string>{issuer_url_};
  // A token that names no audience or issuer must not pass the checks of either.
  rules.required_claims = {"exp", "aud", "iss"};
  // Expiry is judged by the clock in the options, or the system clock if none is set.
  auto decoded = jose::decode(token, *key, rules, unix_seconds(shared_->clock()));
  if (!decoded) return std::unexpected(AuthError::JwtTokenInvalid{decoded.error()});
  // The issuer must be the one string configured, not a list that holds it.
  if (auto issuer = check_single_issuer(decoded->payload); !issuer)
    return std::unexpected(issuer.error());
  auto claims = nlohmann::json::parse(decoded->payload, nullptr, false);
  if (claims.is_discarded()) return std::unexpected(token_invalid("the claims are not JSON"));
  return claims;
}

namespace {
// The parameters are values because a coroutine keeps its own parameters across suspensions, but
// not objects they refer to.
asio::awaitable<AuthResult<void>> discover_and_download(std::shared_ptr<OidcVerifier::Shared> s,
                                                        std::string issuer_url, rt::Duration ttl);
}  // namespace

asio::awaitable<AuthResult<config::MetadataMap>> OidcVerifier::get_claims(std::string token) const {
  const OidcVerifier self = *this;  // the caches and client stay while this waits
  if (self.claims_) {
    auto cached = self.try_get_claims(token);
    if (cached || !cached.error().is<AuthError::WouldBlockOn>()) co_return cached;
  }

  // The key set: a fresh cached one, else a download (shared with concurrent callers, and at
  // most one per interval; within it the newest set is used whatever its age).
  std::shared_ptr<const CachedJwks> keys;
  {
    std::shared_lock lock(self.shared_->keys_mutex);
    keys = self.shared_->keys;
  }
  if (!keys || keys->expired_at(self.shared_->clock().now())) {
    auto fetched = co_await self.shared_->gate.run(
        self.shared_->clock(), kKeySetRefetchInterval,
        [&]() { return discover_and_download(self.shared_, self.issuer_url_, self.jwks_ttl_); });
    if (!fetched) co_return std::unexpected(fetched.error());
    // Read again because the shared pointer taken before the wait is missing or expired. It is
    // still null if no download has stored a set.
    std::shared_lock lock(self.shared_->keys_mutex);
    keys = self.shared_->keys;
    if (!keys) co_return std::unexpected(AuthError::JwksCacheMiss{self.issuer_url_});
  }

  // Only the age of the set leads to a new download: a kid that is not in a fresh set ends in
  // OidcKeyNotFound without a refetch.
  auto claims = self.verify_with_key_set(token, keys->key_set());
  if (!claims) co_return std::unexpected(claims.error());

  // Userinfo: claims the token lacks, from the same subject only.
  nlohmann::json userinfo = nlohmann::json::object();
  // Userinfo is optional: without an endpoint, a client or a good reply, the token's own claims go
  // on alone. The endpoint is known once a discovery by some copy has named one.
  if (auto endpoint = self.userinfo_endpoint(); !endpoint) {
    log::debug(kVerifierTarget, "userinfo_endpoint not discovered yet");
  } else if (auto http = self.shared_->client(); !http) {
    log::debug(kVerifierTarget, "userinfo fetch failed, proceeding without",
               {{"error", http.error().text()}});
  } else {
    auto response = co_await (*http)->get(*endpoint, "Bearer " + token);
    if (!response || (response->status >= 400 && response->status <= 599)) {
      const std::string error =
          response ? "HTTP status client or server error (" + std::to_string(response->status) + ")"
                   : response.error().text();
      log::debug(kVerifierTarget, "userinfo fetch failed, proceeding without", {{"error", error}});
    } else {
      userinfo = nlohmann::json::parse(response->body, nullptr, false);
      if (userinfo.is_discarded()) userinfo = nullptr;
    }
  }
  if (claims->is_object() && userinfo.is_object()) {
    // The token's claims win. A token with sub u1 and email a, and userinfo with sub u1, email b
    // and name c, give email a and name c. If the subjects differ or one is missing, nothing is
    // merged.
    auto sub = claims->find("sub");
    auto info_sub = userinfo.find("sub");
    if (sub != claims->end() && info_sub != userinfo.end() && sub->is_string() &&
        *sub == *info_sub) {
      for (auto it = userinfo.begin(); it != userinfo.end(); ++it) {
        if (!claims->contains(it.key())) (*claims)[it.key()] = it.value();
      }
    }
  }

  if (self.claims_) {
    // An entry lives its time to live, and never past the token's own expiry.
    const rt::TimePoint now = self.shared_->clock().now();
    rt::TimePoint expiry = now + self.claim_cache_ttl_;
    if (now > rt::TimePoint::max() - self.claim_cache_ttl_) expiry = rt::TimePoint::max();
    auto exp = claims->find("exp");
    if (exp != claims->end() && exp->is_number_unsigned()) {
      const std::uint64_t wall = unix_seconds(self.shared_->clock());
      // Subtracting only when exp lies ahead keeps the unsigned value from wrapping; otherwise 0
      // is left and the entry expires now. With exp 300 seconds ahead, a time to live of 600 is
      // cut to 300 and one of 60 stays.
      const std::uint64_t left =
          exp->get<std::uint64_t>() > wall ? exp->get<std::uint64_t>() - wall : 0;
      const auto remaining = std::chrono::seconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(left, 1ull << 32)));
      expiry = std::min(expiry, now + remaining);
    }
    std::unique_lock lock(self.claims_->mutex);
    self.claims_->map.insert(token, *claims, expiry, now);
  }
  co_return to_metadata(*claims);
}

namespace {

// Discovery and key-set download: stores the set in `s` and the userinfo endpoint in its slot.
asio::awaitable<AuthResult<void>> discover_and_download(std::shared_ptr<OidcVerifier::Shared> s,
                                                        std::string issuer_url, rt::Duration ttl) {
  auto issuer = validate_issuer_url(issuer_url);
  if (!issuer) co_return std::unexpected(issuer.error());
  auto http = s->client();
  if (!http) co_return std::unexpected(http.error());
  auto response = co_await (*http)->get(issuer_url + "/.well-known/openid-configuration");
  if (!response) co_return std::unexpected(AuthError::HttpError{response.error().text()});
  auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (doc.is_discarded()) {
    co_return std::unexpected(
        AuthError::HttpError{"error decoding response body: the body is not JSON"});
  }
  // Returns a pointer into doc, valid while doc is unchanged, or null when doc is not an object or
  // the member is missing or not a string.
  auto member = [&](const char* name) -> const std::string* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* got = member("issuer");
  if (!got) co_return std::unexpected(AuthError::OidcDiscoveryMissingIssuer{});
  // Trailing slashes are ignored on both sides, so a configured URL ending in "/realm/" matches a
  // document that says "/realm".
  if (without_trailing_slashes(*got) != without_trailing_slashes(issuer_url)) {
    co_return std::unexpected(AuthError::OidcDiscoveryIssuerMismatch{issuer_url, *got});
  }
  const std::string* jwks_uri = member("jwks_uri");
  if (!jwks_uri) co_return std::unexpected(AuthError::OidcDiscoveryMissingJwksUri{});
  auto jwks_origin = parse_url_origin(*jwks_uri);
  if (!jwks_origin) co_return std::unexpected(jwks_origin.error());
  // The keys decide which tokens pass, so they are taken only from the issuer's own origin.
  if (!same_origin(*issuer, *jwks_origin)) {
    co_return std::unexpected(AuthError::OidcDiscoveryUrlOriginMismatch{"jwks_uri", *jwks_uri});
  }
  // The userinfo endpoint receives the caller's bearer token: it is held to the key set's
  // origin rule, so a discovery document cannot send tokens elsewhere.
  if (const std::string* userinfo = member("userinfo_endpoint")) {
    // The endpoint may be left out, but one that is malformed or on another origin fails the whole
    // download, and no new key set is stored.
    auto origin = parse_url_origin(*userinfo);
    if (!origin) co_return std::unexpected(origin.error());
    if (!same_origin(*issuer, *origin)) {
      co_return std::unexpected(
          AuthError::OidcDiscoveryUrlOriginMismatch{"userinfo_endpoint", *userinfo});
    }
    // The lock ends with this block, before the next co_await. The endpoint is stored before the
    // keys arrive, so it can be known even if the key download then fails.
    std::lock_guard lock(s->userinfo_mutex);
    if (!s->userinfo) s->userinfo = *userinfo;
  }
  auto keys = co_await (*http)->get(*jwks_uri);
  if (!keys) co_return std::unexpected(AuthError::HttpError{keys.error().text()});
  auto set = jose::parse_jwk_set(keys->body);
  if (!set) co_return std::unexpected(AuthError::HttpError{set.error().text()});
  // Built outside the lock, with its age counted from the end of the download. A failure before
  // this point leaves the previous set in place.
  auto entry = std::make_shared<const CachedJwks>(*std::move(set), s->clock().now(), ttl);
  std::unique_lock lock(s->keys_mutex);
  s->keys = std::move(entry);
  co_return AuthResult<void>{};
}

}  // namespace

std::expected<OidcVerifier, config::ConfigAuthError> build_oidc_verifier(
    const config::oidc::Config& c, OidcVerifierOptions options) {
  if (!c.audience) {
    return std::unexpected(config_error(config::ConfigAuthError::Kind::AuthJwtAudienceRequired));
  }
  auto v = OidcVerifier::make(c.issuer_url, *c.audience, options);
  if (c.jwks_ttl) v.set_jwks_ttl(to_duration(*c.jwks_ttl));
  // Unlike the setter above, this call returns a new copy, so its result must be assigned. Without
  // the option, no claims cache is created here.
  if (c.claim_cache_ttl) v = v.with_claim_cache_ttl(to_duration(*c.claim_cache_ttl));
  return v;
}

}  // namespace parlanx::fabric::auth
