#pragma once
// The token layers of a server with JWT or OIDC authentication, built once from the settings:
// the verifier, then the policy check on the claims it gives (401 without a valid bearer token,
// 403 when the policy refuses).
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/transport/error.h"
#include "fabric/transport/server.h"
#include "net/grpc/server.h"

namespace parlanx::fabric::transport {

struct TokenAuthLayers;

/// build_token_auth_layers: Jwt (a decoding key, or keys resolved from the configured issuer:
/// Autoresolve without an issuer is refused, since the keys would come from whatever issuer a
/// token names) or Oidc (an audience is required). Failures are AuthConfigError.
std::expected<std::shared_ptr<const TokenAuthLayers>, ConfigError> build_token_auth_layers(
    const ServerAuthenticationConfig& auth, boost::asio::any_io_executor ex);

/// wrap_with_token_auth puts the layers in front of `next`.
std::shared_ptr<const net::grpc::Handler> wrap_with_token_auth(
    std::shared_ptr<const TokenAuthLayers> layers, std::unique_ptr<const net::grpc::Handler> next);

}  // namespace parlanx::fabric::transport
