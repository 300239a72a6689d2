#pragma once
// TokenCache: the access tokens an OIDC client-credentials provider has obtained, by key
// (issuer ":" client id ":" scope), with the times at which each is renewed and given up.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "fabric/auth/error.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// unix_seconds is the clock's calendar time in whole seconds since 1970, 0 before it.
std::uint64_t unix_seconds(const rt::Clock& clock);

/// The margin before expiry within which a token is no longer handed out: 60 s, scaled down
/// to a sixth of the lifetime for short-lived tokens, so that the renewal window (from two
/// thirds of the lifetime to the margin) is never empty.
std::uint64_t expiry_margin(std::uint64_t lifetime);

/// A cached token. Times are whole Unix seconds.
struct CachedToken {
  std::string token;
  std::uint64_t expires_at = 0;
  std::uint64_t refresh_at = 0;    // renewal is due from here on
  std::uint64_t usable_until = 0;  // handed out while now < usable_until
};

/// make_cached_token is the entry for a token of `lifetime` seconds obtained at `now`:
/// expires_at = now + L, refresh_at = now + floor(2L/3), usable_until = expires_at - margin.
CachedToken make_cached_token(std::string token, std::uint64_t now, std::uint64_t lifetime);

/// debug_text shows an entry with its token as <redacted>.
std::string debug_text(const CachedToken& t);

class TokenCache {
 public:
  /// insert stores the entry under `key`, replacing any earlier one.
  void insert(const std::string& key, CachedToken entry);
  /// entry is a copy of the entry under `key`.
  std::optional<CachedToken> entry(const std::string& key) const;
  /// token hands out the token under `key` while now < usable_until; otherwise GetTokenError.
  AuthResult<std::string> token(const std::string& key, std::uint64_t now) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, CachedToken> entries_;
};

}  // namespace parlanx::fabric::auth
