#pragma once
// The authentication of a client connection, set up once from its ClientConfig and applied to
// every request that leaves on it (each gRPC call, each WebSocket upgrade request). The
// transport builds its channel, calls setup_client_auth, and passes each request's header list
// through ClientAuth::apply before sending it.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/client_provider.h"
#include "fabric/auth/error.h"
#include "fabric/auth/jwt.h"
#include "fabric/config/client.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// Request header fields, in order; names compare case-insensitively.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

class ClientAuth {
 public:
  enum class Kind { None, Basic, StaticJwt, Jwt, Oidc };
  Kind kind() const;

  /// authorization is the `authorization` value for the next request: the Basic value, or
  /// "Bearer " and the current token (a fresh signature for Jwt). Nothing when no credential
  /// is available now or the value would not be a valid header value; nothing is logged.
  /// Never waits and does no I/O.
  std::optional<std::string> authorization() const;

  /// apply sets each configured header (lower-case name), replacing a field of the same name,
  /// then the credential as `authorization`, replacing any. Without a credential a configured
  /// `authorization` goes out unchanged.
  void apply(RequestHeaders& headers) const;

  /// The OIDC provider of an Oidc set-up, shared with every copy of this ClientAuth.
  const OidcClientProvider* oidc() const;

  /// A ClientAuth that adds nothing (kind None, no configured headers).
  ClientAuth();

  struct State;
  explicit ClientAuth(std::shared_ptr<const State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<const State> state_;
};

/// ClientAuthError: a failed set-up. Building the credential source failed ("auth config
/// error", carrying the ConfigAuthError) or the OIDC start-up failed ("auth error", carrying
/// the AuthError).
struct ClientAuthError {
  std::variant<config::ConfigAuthError, AuthError> cause;
  std::string text() const;
  std::vector<std::string> causes() const;
};

/// setup_client_auth builds the credential source of `c.auth` (Basic: the header value, refused
/// when the username or password is empty; static JWT: the watched token file; JWT: a signer,
/// refused without an encoding key; OIDC: the provider, then its start-up), then warns "Auth is
/// enabled without TLS. This is not recommended." when the TLS setting is insecure. `None`
/// builds nothing and never warns. Watchers and background refresh run on the caller's
/// executor.
boost::asio::awaitable<std::expected<ClientAuth, ClientAuthError>> setup_client_auth(
    const config::ClientConfig& c, rt::Clock& clock = rt::system_clock());

/// is_valid_header_value: no control character other than horizontal tab, and no DEL.
bool is_valid_header_value(std::string_view value);

}  // namespace parlanx::fabric::auth
