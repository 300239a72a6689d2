#pragma once
// OidcClientProvider: the token source of a client connection whose authentication is `oidc`,
// of one of two kinds: client credentials (an OidcTokenProvider) or a refresh token (a
// RefreshTokenManager). build_oidc_token_provider chooses the kind and the credential source
// from the settings; initialize() obtains the first token and starts the background work.
#include <expected>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/error.h"
#include "fabric/auth/oidc.h"
#include "fabric/auth/refresh_token.h"
#include "fabric/config/auth.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

class OidcClientProvider {
 public:
  enum class Kind { ClientCredentials, RefreshToken };

  explicit OidcClientProvider(OidcTokenProvider p) : p_(std::move(p)) {}
  explicit OidcClientProvider(RefreshTokenManager m) : p_(std::move(m)) {}

  Kind kind() const { return p_.index() == 0 ? Kind::ClientCredentials : Kind::RefreshToken; }
  /// get_token is the current access token from memory; GetTokenError when none is usable.
  AuthResult<std::string> get_token() const;
  /// initialize: the client-credentials kind always succeeds (a failed first fetch is logged
  /// and retried in the background); the refresh-token kind fails when it obtains no token.
  boost::asio::awaitable<AuthResult<void>> initialize() const;
  /// stop ends the background work now (it otherwise ends with the last copy).
  boost::asio::awaitable<void> stop() const;

  const OidcTokenProvider* client_credentials() const { return std::get_if<0>(&p_); }
  const RefreshTokenManager* refresh_token() const { return std::get_if<1>(&p_); }

 private:
  std::variant<OidcTokenProvider, RefreshTokenManager> p_;
};

/// build_oidc_token_provider chooses the credential source; the first rule that applies wins:
/// 1. `refresh_token_file`: the token files (re-read under their lock before each refresh,
///    rewritten after each rotation);
/// 2. `refresh_token`: the inline token (rotations stay in memory);
/// 3. `client_secret`: the client-credentials grant;
/// 4. otherwise the stored credentials file under HOME (re-read under the lock of its companion
///    "credentials.yaml.lock" before each refresh, rewritten after each rotation).
/// Rules 1, 2 and 3 need `client_id` (AuthOidcEmptyClientId); rule 4 fails with
/// IdentityProviderNotConfigured, logging nothing. A configured `client_secret` also
/// authenticates the refresh-token grant. Connections of this process that use one refresh-token
/// source share one manager. A failed construction is AuthInternalError with its chain.
/// Timers run on `clock`, the requests' time limits on `request_clock` (null: `clock`).
std::expected<OidcClientProvider, config::ConfigAuthError> build_oidc_token_provider(
    const config::oidc::Config& c, rt::Clock& clock = rt::system_clock(),
    rt::Clock* request_clock = nullptr);

}  // namespace parlanx::fabric::auth
