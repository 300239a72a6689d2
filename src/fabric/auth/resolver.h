#pragma once
// KeyResolver: the verification keys of JSON Web Tokens whose keys are not configured one by
// one. Either a static JWK Set from the configuration (it answers every issuer and never goes
// to the network), or key sets found through the issuer's OpenID Connect discovery and
// downloaded, cached per issuer for an hour.
//
// Downloads are single-flight and rate-limited per issuer: callers that miss the cache at the
// same time share one download, and an issuer's key set is downloaded at most once per
// kKeySetRefetchInterval; within that time a failed download is answered from memory. A token
// naming an unknown key id therefore cannot make the node hammer its identity provider.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crypto/jose/jwk.h"
#include "crypto/jose/jws.h"
#include "crypto/jose/keys.h"
#include "fabric/auth/error.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// How long a downloaded key set is used.
inline constexpr std::chrono::seconds kKeySetTtl{3600};
/// The shortest time between two key-set downloads for one issuer.
inline constexpr std::chrono::seconds kKeySetRefetchInterval{10};
/// The cache key of a configured key set.
inline constexpr std::string_view kStaticJwksKey = "static_jwks";

/// One candidate: a verification key, the algorithm it is tried with, and the key's "kid" in
/// its key set (empty for a key without one, and for a configured single key).
struct CandidateKey {
  crypto::jose::DecodingKey key;
  crypto::jose::Algorithm alg;
  std::string kid;
};
using CandidateKeys = std::vector<CandidateKey>;

/// CachedJwks: one key set with its download instant, time to live (none: never expires), an
/// index by key id (the first key of each id in document order) and each key imported once, so
/// that a verification does not import its key again.
class CachedJwks {
 public:
  CachedJwks(crypto::jose::JwkSet set, rt::TimePoint fetched_at, std::optional<rt::Duration> ttl);

  /// select_keys picks the keys for a token header: the key of the header's "kid" when the
  /// index holds it (JwksNoSuitableKey without "alg", JwtUnsupportedKeyAlgorithm for an "alg"
  /// that is no signature algorithm), else every key whose "alg" equals the header's, in
  /// document order (JwksNoSuitableKey when none). A key the library refuses: JwtTokenInvalid.
  AuthResult<CandidateKeys> select_keys(const crypto::jose::Header& header) const;
  /// expired_at: more than the time to live has passed since the download (equal is valid).
  bool expired_at(rt::TimePoint now) const;
  const crypto::jose::JwkSet& key_set() const { return set_; }

 private:
  crypto::jose::JwkSet set_;
  rt::TimePoint fetched_at_;
  std::optional<rt::Duration> ttl_;
  std::vector<std::pair<std::string, std::size_t>> index_;  // kid -> position, sorted by kid
  // The import of each key of set_, in the same order; a key the library refuses keeps its error.
  std::vector<std::expected<crypto::jose::DecodingKey, crypto::jose::JoseError>> imported_;
};

struct KeyResolverOptions {
  rt::Clock* clock = nullptr;          // cache ages and the refetch interval; null: system
  rt::Clock* request_clock = nullptr;  // the requests' time limit; null: `clock`
};

class KeyResolver {
 public:
  /// make: an empty cache; keys are found through discovery when first needed.
  static std::shared_ptr<KeyResolver> make(KeyResolverOptions options = {});
  /// with_static_jwks: a resolver that answers every issuer from `set`, without I/O.
  static std::shared_ptr<KeyResolver> with_static_jwks(crypto::jose::JwkSet set,
                                                       KeyResolverOptions options = {});
  ~KeyResolver();

  /// resolve_cached answers from the cache alone: the static set for every issuer, else the
  /// issuer's entry (JwksCacheExpired when too old), else JwksCacheMiss.
  AuthResult<CandidateKeys> resolve_cached(const std::string& issuer,
                                           const crypto::jose::Header& header) const;
  /// resolve answers from the cache when it can; otherwise it discovers and downloads the
  /// issuer's key set (within the refetch interval's limits) and answers from the new entry.
  boost::asio::awaitable<AuthResult<CandidateKeys>> resolve(std::string issuer,
                                                            crypto::jose::Header header) const;

  struct Impl;

 private:
  explicit KeyResolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

/// well_known_url replaces the path of the absolute URL `issuer` by its path without trailing
/// "/" followed by `suffix` (such as "/.well-known/jwks.json"); scheme, authority, query and
/// fragment stay. UrlParseError when `issuer` is no absolute URL.
AuthResult<std::string> well_known_url(std::string_view issuer, std::string_view suffix);

}  // namespace parlanx::fabric::auth
