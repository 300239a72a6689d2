#pragma once
// The state a Jwt shares with its clones, for the two files that build and use it (jwt.cc,
// jwt_verify.cc). Not part of the library's interface.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "crypto/jose/claims.h"
#include "crypto/jose/keys.h"
#include "fabric/auth/expiring_map.h"
#include "fabric/auth/file_watcher.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/resolver.h"

namespace parlanx::fabric::auth {

namespace detail {

// A value a watcher may replace: readers copy it under the shared lock, the reload swaps it
// under the exclusive lock once the new value is ready.
template <class T>
class Holder {
 public:
  explicit Holder(T v) : value_(std::move(v)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  /// get_versioned is the value with its version, which every set raises by one.
  std::pair<T, std::uint64_t> get_versioned() const {
    std::shared_lock lock(mutex_);
    return {value_, version_};
  }
  void set(T v) {
    std::unique_lock lock(mutex_);
    std::swap(value_, v);
    ++version_;
  }  // the old value goes after the lock is released

 private:
  mutable std::shared_mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
};

// A token as get_token signed it: the second of its "iat" and the version of the signing key.
struct IssuedToken {
  std::uint64_t iat = 0;
  std::uint64_t key_version = 0;
  std::string token;
};

// The verified-token cache: token text -> its exp (Unix seconds). Bounded; expired entries go
// first when it is full.
class VerifiedTokens {
 public:
  bool contains(const std::string& token, std::uint64_t now) const {
    std::shared_lock lock(mutex_);
    return map_.find(token, now).has_value();
  }
  void insert(const std::string& token, std::uint64_t exp, std::uint64_t now) {
    std::unique_lock lock(mutex_);
    map_.insert(token, true, exp, now);
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  ExpiringMap<bool, std::uint64_t> map_{kVerifiedTokenCacheCapacity};
};

}  // namespace detail

struct Jwt::Keys {
  explicit Keys(SigningKeyPair p) : pair(std::move(p)) {}
  SigningKeyPair pair;
  // The last token signed naming this pair, which get_token hands out again within its second.
  mutable std::mutex mutex;
  mutable std::optional<detail::IssuedToken> last;
};

struct Jwt::State {
  Kind kind = Kind::Signer;
  StandardClaims claims;
  crypto::jose::Validation validation;
  crypto::jose::Algorithm alg = crypto::jose::Algorithm::HS256;
  std::chrono::seconds lifetime = kDefaultTokenLifetime;
  rt::Clock* clock = nullptr;
  bool require_iss_sub_kid = false;          // see JwtBuilder::require_iss_sub_kid
  std::shared_ptr<const Keys> initial_keys;  // the pair made with the Jwt

  std::shared_ptr<detail::Holder<crypto::jose::EncodingKey>> signing;
  std::shared_ptr<detail::Holder<crypto::jose::DecodingKey>> verifying;
  std::optional<KeySetSource> key_sets;
  std::shared_ptr<KeyResolver> resolver;  // for the key-set kinds
  std::shared_ptr<detail::Holder<std::string>> token;
  detail::VerifiedTokens verified;
  // Dropped with the last clone, which stops their watch tasks.
  std::vector<std::unique_ptr<FileWatcher>> watchers;

  rt::Clock& clock_or_system() const { return clock ? *clock : rt::system_clock(); }
};

}  // namespace parlanx::fabric::auth
