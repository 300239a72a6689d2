#pragma once
// OidcTokenProvider: the client-credentials token source of a connection with OIDC
// authentication. It discovers the issuer's token endpoint, obtains access tokens with the
// client-credentials grant, keeps them in its TokenCache and renews them in a background task.
// Requests read the cached token synchronously and never wait on the network.
//
// Copies share one state. The background task runs from the first initialize() until the last
// copy is released (or stop() is called): releasing one copy of several leaves it running.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/error.h"
#include "fabric/auth/token_cache.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// The period at which the background refresh looks at its entry at the latest, and the first
/// retry delay after a failed renewal.
inline constexpr std::chrono::seconds kRefreshInterval{30};
/// The longest retry delay while the provider holds no usable token.
inline constexpr std::chrono::seconds kMaxRetryDelay{300};

struct OidcProviderSettings {
  std::string client_id;
  std::string client_secret;
  std::string issuer_url;  // as configured: no "/" added or removed
  std::optional<std::string> scope;
  std::optional<rt::Duration> timeout;  // of each request to the identity provider
};

/// debug_text shows the settings with the client secret masked.
std::string debug_text(const OidcProviderSettings& s);

class OidcTokenProvider {
 public:
  /// make checks the issuer URL (UrlParseError, OidcInsecureIssuerUrl) and prepares the HTTP
  /// client (user agent "VEXMAR Kova Auth OAuth2"; HttpError when it cannot be built). No token
  /// is fetched. Token times and the refresh timers run on `clock`, the requests' time limits
  /// on `request_clock` (null: `clock`).
  static AuthResult<OidcTokenProvider> make(OidcProviderSettings settings,
                                            rt::Clock& clock = rt::system_clock(),
                                            rt::Clock* request_clock = nullptr);

  /// cache_key is issuer_url ":" client_id ":" scope (empty without a scope).
  const std::string& cache_key() const;
  /// get_token is the cached token while it is usable; GetTokenError otherwise. No I/O.
  AuthResult<std::string> get_token() const;

  /// fetch_client_credentials_token discovers the token endpoint, runs the grant and stores the
  /// token in the cache; it returns the token. The cache is untouched on failure.
  boost::asio::awaitable<AuthResult<std::string>> fetch_client_credentials_token() const;

  /// initialize starts the background refresh, whose first act is to fetch a token, and waits
  /// for that first attempt. A failed attempt is logged as a warning ("Warning: Failed to fetch
  /// initial token"); the refresh keeps trying. Later calls, on this or any copy, return at once.
  boost::asio::awaitable<void> initialize() const;
  /// stop ends the background refresh and waits for it.
  boost::asio::awaitable<void> stop() const;

  const TokenCache& token_cache() const;
  const OidcProviderSettings& settings() const;

  struct Shared;
  struct Handle;

 private:
  explicit OidcTokenProvider(std::shared_ptr<Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace parlanx::fabric::auth
