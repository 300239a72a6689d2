/*
 * Works out when a granted token is due for renewal and when it stops being handed out, and keeps
 * such entries in a map behind a reader-writer lock. An entry is built by make_cached_token,
 * stored by insert and read back by entry or token, which return copies, so nothing a caller holds
 * refers into the map.
 */
#include "fabric/auth/token_cache.h"

#include <algorithm>
#include <mutex>

#include "fabric/config/write.h"

namespace parlanx::fabric::auth {

std::uint64_t unix_seconds(const rt::Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::uint64_t expiry_margin(std::uint64_t lifetime) {
  return std::min<std::uint64_t>(60, lifetime / 6);
}

CachedToken make_cached_token(std::string token, std::uint64_t now, std::uint64_t lifetime) {
  CachedToken t;
  t.token = std::move(token);
  t.expires_at = now + lifetime;
  // For a lifetime of 300 s obtained at 1000: renewal from 1200, margin 50, usable until 1250,
  // expiry at 1300.
  t.refresh_at = now + lifetime * 2 / 3;
  t.usable_until = t.expires_at - expiry_margin(lifetime);
  return t;
}

std::string debug_text(const CachedToken& t) {
  namespace dbg = config::debug;
  return dbg::record("CachedToken", {{"token", std::string(dbg::kRedacted)},
                                     {"expires_at", std::to_string(t.expires_at)},
                                     {"refresh_at", std::to_string(t.refresh_at)},
                                     {"usable_until", std::to_string(t.usable_until)}});
}

void TokenCache::insert(const std::string& key, CachedToken entry) {
  std::unique_lock lock(mutex_);
  // The swap leaves the replaced entry in the parameter, so its strings are freed after the lock
  // is released.
  std::swap(entries_[key], entry);
}

std::optional<CachedToken> TokenCache::entry(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

AuthResult<std::string> TokenCache::token(const std::string& key, std::uint64_t now) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  // A missing entry and one past usable_until give the same error; refresh_at plays no part here.
  if (it == entries_.end() || now >= it->second.usable_until) {
    return std::unexpected(AuthError::GetTokenError{});
  }
  return it->second.token;
}

}  // namespace parlanx::fabric::auth
