#pragma once
// RefreshTokenManager: the token source of a connection with OIDC authentication through a
// refresh token. It exchanges the refresh token at the issuer's token endpoint, takes and
// persists a rotated refresh token before anything else, keeps the access token in its cache and
// refreshes it in a background loop two thirds into each token's lifetime.
//
// A refresh token is single-use once the provider rotates it, so nothing here may send one
// twice: grants of one manager run one at a time, the token files or the stored-credentials
// file are re-read under a file lock shared with other processes, a token this manager has
// exchanged is never taken back from a file whose rewrite failed, and
// build_oidc_token_provider hands every connection of a process that uses one credential
// source the same manager (shared()), whose one loop stops with its last copy.
//
// The next refresh falls two thirds into the token's life, and no sooner than 61 s after it was
// stored; a token that lives less than that is renewed while a sixth of its life (at least 1 s,
// at most 60 s) is left, so the token in hand never expires before its successor is asked for.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/error.h"
#include "fabric/auth/token_files.h"
#include "fabric/config/auth/persist.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// The delay before a failed background refresh is tried again.
inline constexpr std::chrono::seconds kRefreshRetryDelay{30};
/// The shortest distance of a refresh time from the moment the token is stored.
inline constexpr std::chrono::seconds kMinRefreshDelay{61};

struct RefreshTokenSettings {
  std::string refresh_token;
  std::string issuer;
  std::string client_id;
  /// When set, the grant authenticates the client with HTTP Basic.
  std::optional<std::string> client_secret;
  std::optional<std::string> initial_access_token;
  std::optional<rt::Duration> timeout;            // of each request to the identity provider
  config::auth::RotationPersister persister;      // null: rotations stay in memory
  std::shared_ptr<const TokenReloader> reloader;  // null: nothing to re-read
};

/// debug_text shows the settings with every token and the secret as <redacted>.
std::string debug_text(const RefreshTokenSettings& s);

/// The access token in the cache: its text, the monotonic time of the next refresh, and its
/// expiry in Unix seconds.
struct CachedAccessToken {
  std::string access_token;
  rt::TimePoint refresh_at;
  std::uint64_t exp = 0;
};

class RefreshTokenManager {
 public:
  /// make removes every trailing "/" from the issuer, checks it (UrlParseError,
  /// OidcInsecureIssuerUrl carrying the trimmed text) and prepares the HTTP client. No token
  /// is fetched. Token times, the refresh timers and the token-file lock's wait run on `clock`,
  /// the requests' time limits on `request_clock` (null: `clock`).
  static AuthResult<RefreshTokenManager> make(RefreshTokenSettings settings,
                                              rt::Clock& clock = rt::system_clock(),
                                              rt::Clock* request_clock = nullptr);
  /// shared gives the live manager of `source` in this process, or makes one (as make does)
  /// and registers it while any copy of it lives.
  static AuthResult<RefreshTokenManager> shared(const std::string& source,
                                                RefreshTokenSettings settings,
                                                rt::Clock& clock = rt::system_clock(),
                                                rt::Clock* request_clock = nullptr);

  /// get_token is the cached access token until its expiry second; GetTokenError otherwise.
  AuthResult<std::string> get_token() const;

  /// initialize seeds the cache from a still valid initial access token, or runs the grant,
  /// then starts the background loop. A manager whose loop already runs (another connection
  /// started it) returns at once. A failed grant is logged ("failed to obtain initial OIDC
  /// token; re-run `kovactl login`") and returned.
  boost::asio::awaitable<AuthResult<void>> initialize() const;

  /// refresh_token_grant runs one grant (after any grant of this manager in progress).
  boost::asio::awaitable<AuthResult<void>> refresh_token_grant() const;

  /// stop ends the background loop and waits for it.
  boost::asio::awaitable<void> stop() const;

  std::optional<CachedAccessToken> cached_token() const;
  std::string current_refresh_token() const;
  const std::string& issuer() const;
  const std::string& client_id() const;
  bool loop_running() const;
  /// Two values are equal when they are copies of one manager.
  bool operator==(const RefreshTokenManager& o) const { return handle_ == o.handle_; }

  struct Shared;
  struct Handle;

 private:
  explicit RefreshTokenManager(std::shared_ptr<Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<Handle> handle_;
};

/// decode_token_exp reads a token's "exp" (a non-negative integer) without checking its
/// signature; JwtTokenInvalid when the token or the claim does not decode.
AuthResult<std::uint64_t> decode_token_exp(std::string_view token);

}  // namespace parlanx::fabric::auth
