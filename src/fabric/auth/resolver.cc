/*
 * Finds the keys that may verify a token, given its issuer and header. A lookup first reads the
 * key sets held in memory; if that gives no key, one download per issuer runs behind that issuer's
 * gate, stores a new set, and the lookup is repeated. Stored sets are immutable and handed out by
 * shared pointer, so a reader keeps using its set while a newer one replaces it in the map. A
 * resolver built with a fixed set answers from that set alone and never reaches the download path.
 */
#include "fabric/auth/resolver.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/json/document.h"
#include "fabric/auth/fetch_gate.h"
#include "fabric/auth/idp_client.h"
#include "fabric/auth/url.h"

namespace parlanx::fabric::auth {

namespace asio = boost::asio;
namespace jose = crypto::jose;

namespace {

// Joins a key with the result of its earlier import. An import error surfaces here, when the key
// is selected, and not when its set was loaded.
AuthResult<CandidateKey> candidate(const jose::Jwk& jwk,
                                   const std::expected<jose::DecodingKey, jose::JoseError>& key,
                                   jose::Algorithm alg) {
  if (!key) return std::unexpected(AuthError::JwtTokenInvalid{key.error()});
  return CandidateKey{*key, alg, jwk.kid.value_or(std::string())};
}

}  // namespace

AuthResult<std::string> well_known_url(std::string_view issuer, std::string_view suffix) {
  auto parsed = boost::urls::parse_absolute_uri(issuer);
  if (!parsed) return std::unexpected(AuthError::UrlParseError{parsed.error().message()});
  boost::urls::url u(*parsed);
  // Trailing slashes go first so that the suffix does not follow a double slash: the path
  // "/realm/" with "/.well-known/jwks.json" gives "/realm/.well-known/jwks.json".
  std::string path(without_trailing_slashes(u.encoded_path()));
  path += suffix;
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

// ---- CachedJwks ----

CachedJwks::CachedJwks(jose::JwkSet set, rt::TimePoint fetched_at, std::optional<rt::Duration> ttl)
    : set_(std::move(set)), fetched_at_(fetched_at), ttl_(ttl) {
  imported_.reserve(set_.keys.size());
  for (std::size_t i = 0; i < set_.keys.size(); ++i) {
    // Keys without an id stay out of the index and can be found only by algorithm. The index
    // stores positions, so set_.keys must keep its order after construction.
    if (set_.keys[i].kid) index_.emplace_back(*set_.keys[i].kid, i);
    // A refused key still takes its slot, because imported_[i] has to belong to set_.keys[i].
    imported_.push_back(jose::DecodingKey::from_jwk(set_.keys[i]));
  }
  // A stable sort keeps document order among equal ids, so lookups find the first one.
  std::stable_sort(index_.begin(), index_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool CachedJwks::expired_at(rt::TimePoint now) const {
  if (!ttl_) return false;
  // A clock reading before the download counts as age zero. With a limit of 3600 s, an age of
  // exactly 3600 s is still valid and anything longer is expired.
  const rt::Duration age = now > fetched_at_ ? now - fetched_at_ : rt::Duration::zero();
  return age > *ttl_;
}

// With keys "a" (RS256) and "b" (ES256), a header naming "a" yields only "a"; a header naming "c"
// with ES256 matches no id, falls through to the scan and yields only "b".
AuthResult<CandidateKeys> CachedJwks::select_keys(const jose::Header& header) const {
  if (header.kid && !index_.empty()) {
    auto it = std::lower_bound(index_.begin(), index_.end(), *header.kid,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    if (it != index_.end() && it->first == *header.kid) {
      const jose::Jwk& jwk = set_.keys[it->second];
      auto key_alg = jwk.key_algorithm();
      if (!key_alg) return std::unexpected(AuthError::JwksNoSuitableKey{});
      auto alg = jose::signature_algorithm(*key_alg);
      if (!alg) return std::unexpected(AuthError::JwtUnsupportedKeyAlgorithm{*key_alg});
      // The candidate carries the algorithm declared by the key itself, not the one in the token
      // header.
      auto c = candidate(jwk, imported_[it->second], *alg);
      if (!c) return std::unexpected(c.error());
      return CandidateKeys{*std::move(c)};
    }
  }
  CandidateKeys out;
  for (std::size_t i = 0; i < set_.keys.size(); ++i) {
    const jose::Jwk& jwk = set_.keys[i];
    auto key_alg = jwk.key_algorithm();
    if (!key_alg) continue;
    auto alg = jose::signature_algorithm(*key_alg);
    // Keys with no algorithm, or one that is not for signatures, are skipped here, whereas the
    // lookup by id reports them as errors.
    if (!alg || *alg != header.alg) continue;
    auto c = candidate(jwk, imported_[i], *alg);
    // A matching key that failed to import ends the selection with its error, even if earlier
    // candidates were collected.
    if (!c) return std::unexpected(c.error());
    out.push_back(*std::move(c));
  }
  if (out.empty()) return std::unexpected(AuthError::JwksNoSuitableKey{});
  return out;
}

// ---- KeyResolver ----

struct KeyResolver::Impl {
  KeyResolverOptions options;
  // Guards cache only, and is held just for a map lookup or a store, never across a co_await.
  mutable std::shared_mutex cache_mutex;
  std::unordered_map<std::string, std::shared_ptr<const CachedJwks>> cache;
  bool has_static = false;

  // Guards both fetches and http; the download itself runs outside it.
  std::mutex fetch_mutex;
  std::unordered_map<std::string, std::shared_ptr<detail::FetchGate>> fetches;  // per issuer
  std::shared_ptr<const IdpClient> http;  // made at the first download

  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }

  // Returns a shared copy, so the caller can search the set after the lock is released.
  std::shared_ptr<const CachedJwks> entry(const std::string& key) const {
    std::shared_lock lock(cache_mutex);
    auto it = cache.find(key);
    return it == cache.end() ? nullptr : it->second;
  }

  std::shared_ptr<detail::FetchGate> gate(const std::string& issuer) {
    std::lock_guard lock(fetch_mutex);
    auto& g = fetches[issuer];
    if (!g) g = std::make_shared<detail::FetchGate>();
    return g;
  }

  // A failed construction is not remembered, so the next download tries again.
  AuthResult<std::shared_ptr<const IdpClient>> client() {
    std::lock_guard lock(fetch_mutex);
    if (http) return http;
    IdpClientOptions o;
    o.user_agent = "VEXMAR Kova Auth";
    o.clock = options.request_clock ? options.request_clock : options.clock;
    auto made = IdpClient::make(std::move(o));
    if (!made) return std::unexpected(made.error());
    http = *made;
    return http;
  }

  // An unreachable or unusable discovery document leads to the fallback address under the issuer's
  // path. A document that names a different issuer, or a key address that does not parse or has
  // another origin, is an error with no fallback.
  asio::awaitable<AuthResult<std::string>> discover_jwks_uri(const IdpClient& http,
                                                             const std::string& issuer) {
    auto fallback = well_known_url(issuer, "/.well-known/jwks.json");
    auto url = well_known_url(issuer, "/.well-known/openid-configuration");
    if (!url) co_return std::unexpected(url.error());
    auto response = co_await http.get(*url);
    if (!response || response->status != 200) co_return fallback;
    auto doc = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) co_return fallback;
    if (doc.is_object()) {
      auto iss = doc.find("issuer");
      if (iss != doc.end() && iss->is_string()) {
        const auto& got = iss->get_ref<const std::string&>();
        // Trailing slashes are ignored on both sides, so "/realm" and "/realm/" count as the same
        // issuer.
        if (without_trailing_slashes(got) != without_trailing_slashes(issuer)) {
          co_return std::unexpected(AuthError::OidcDiscoveryIssuerMismatch{issuer, got});
        }
      }
    }
    auto jwks = doc.is_object() ? doc.find("jwks_uri") : doc.end();
    if (!doc.is_object() || jwks == doc.end() || !jwks->is_string()) co_return fallback;
    const auto& jwks_uri = jwks->get_ref<const std::string&>();
    auto jwks_origin = parse_url_origin(jwks_uri);
    if (!jwks_origin) co_return std::unexpected(jwks_origin.error());
    auto issuer_origin = parse_url_origin(issuer);
    if (!issuer_origin) co_return std::unexpected(issuer_origin.error());
    if (!same_origin(*issuer_origin, *jwks_origin)) {
      co_return std::unexpected(AuthError::OidcDiscoveryUrlOriginMismatch{"jwks_uri", jwks_uri});
    }
    co_return jwks_uri;
  }

  asio::awaitable<AuthResult<jose::JwkSet>> fetch_jwks(const IdpClient& http,
                                                       const std::string& url) {
    auto response = co_await http.get(url);
    if (!response) co_return std::unexpected(AuthError::HttpError{response.error().text()});
    if (response->status != 200) {
      co_return std::unexpected(
          AuthError::JwtFetchJwksFailed{static_cast<std::uint16_t>(response->status)});
    }
    auto set = jose::parse_jwk_set(response->body);
    if (!set) co_return std::unexpected(AuthError::JsonError{set.error().text()});
    co_return *std::move(set);
  }

  asio::awaitable<AuthResult<void>> fetch_and_cache(const std::string& issuer) {
    // An issuer without a valid origin fails here, before a client is made or a request sent.
    if (auto parsed = parse_url_origin(issuer); !parsed) co_return std::unexpected(parsed.error());
    auto http = client();
    if (!http) co_return std::unexpected(http.error());
    auto url = co_await discover_jwks_uri(**http, issuer);
    if (!url) co_return std::unexpected(url.error());
    auto set = co_await fetch_jwks(**http, *url);
    if (!set) co_return std::unexpected(set.error());
    auto entry = std::make_shared<const CachedJwks>(*std::move(set), clock().now(),
                                                    rt::Duration(kKeySetTtl));
    // The lock is taken after the last co_await, so no suspended download holds it. A failure
    // above returns earlier and leaves the issuer's previous entry in place.
    std::unique_lock lock(cache_mutex);
    cache[issuer] = std::move(entry);
    co_return AuthResult<void>{};
  }
};

std::shared_ptr<KeyResolver> KeyResolver::make(KeyResolverOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  return std::shared_ptr<KeyResolver>(new KeyResolver(std::move(impl)));
}

std::shared_ptr<KeyResolver> KeyResolver::with_static_jwks(jose::JwkSet set,
                                                           KeyResolverOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->cache.emplace(
      std::string(kStaticJwksKey),
      std::make_shared<const CachedJwks>(std::move(set), impl->clock().now(), std::nullopt));
  // Set before the resolver is handed out and only read afterwards, so it needs no lock.
  impl->has_static = true;
  return std::shared_ptr<KeyResolver>(new KeyResolver(std::move(impl)));
}

KeyResolver::~KeyResolver() = default;

AuthResult<CandidateKeys> KeyResolver::resolve_cached(const std::string& issuer,
                                                      const jose::Header& header) const {
  // The entry needs no null check: with_static_jwks stores it before setting has_static, and
  // nothing removes entries.
  if (impl_->has_static) return impl_->entry(std::string(kStaticJwksKey))->select_keys(header);
  auto entry = impl_->entry(issuer);
  if (!entry) return std::unexpected(AuthError::JwksCacheMiss{issuer});
  if (entry->expired_at(impl_->clock().now())) {
    return std::unexpected(AuthError::JwksCacheExpired{issuer});
  }
  return entry->select_keys(header);
}

asio::awaitable<AuthResult<CandidateKeys>> KeyResolver::resolve(std::string issuer,
                                                                jose::Header header) const {
  // The impl is kept alive by this frame: a caller may drop its resolver while we wait.
  std::shared_ptr<Impl> impl = impl_;
  if (impl->has_static) co_return resolve_cached(issuer, header);
  // Any cached failure leads on to the gate, not just a miss or an expired set: an unknown key id
  // may belong to a key published since the last download.
  if (auto cached = resolve_cached(issuer, header)) co_return cached;

  auto gate = impl->gate(issuer);
  // The callback borrows impl and issuer from this coroutine's frame, so it must not run after the
  // frame ends.
  auto fetched = co_await gate->run(impl->clock(), kKeySetRefetchInterval,
                                    [&]() { return impl->fetch_and_cache(issuer); });
  if (!fetched) co_return std::unexpected(fetched.error());
  // The second lookup can still fail, for example with JwksNoSuitableKey when the stored set lacks
  // a fitting key; it is not retried.
  co_return resolve_cached(issuer, header);
}

}  // namespace parlanx::fabric::auth
