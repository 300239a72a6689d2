#pragma once
// The authentication layers of a fabric server with JWT or OIDC authentication: ValidateJwt
// (the bearer token of the `authorization` header must give claims: 401 otherwise) and then
// PolicyCheck (the claims must satisfy the policy: 403 otherwise). Both refusals are raw HTTP
// answers with an empty body and no header; the service behind never sees the request. What
// passes carries the verified claims.
//
// On the gRPC server they are two handler layers (ValidateJwtLayer, PolicyCheckLayer) that pass
// the claims on in the call's context. ServerAuthLayers runs the two in that order over what
// they need of a request (its first `authorization` value, and claims an earlier layer put
// there), for servers that take one handler function, such as the HTTP server.
//
// Events go to the target kova_auth::jwt_middleware.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/error.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/oidc_verifier.h"
#include "fabric/auth/policy.h"
#include "fabric/config/metadata.h"
#include "net/grpc/server.h"
#include "net/http/server.h"

namespace parlanx::fabric::auth {

/// ClaimsVerifier: what ValidateJwt needs of a verifier. try_get_claims never performs I/O
/// (WouldBlockOn when only I/O could decide); get_claims may.
class ClaimsVerifier {
 public:
  virtual ~ClaimsVerifier() = default;
  virtual AuthResult<config::MetadataMap> try_get_claims(std::string_view token) const = 0;
  virtual boost::asio::awaitable<AuthResult<config::MetadataMap>> get_claims(
      std::string token) const = 0;
};

/// The two verifiers of servers: a Jwt (JWT authentication) and an OidcVerifier (OIDC).
std::shared_ptr<const ClaimsVerifier> make_claims_verifier(Jwt jwt);
std::shared_ptr<const ClaimsVerifier> make_claims_verifier(OidcVerifier verifier);

/// bearer_token reads the token of an `authorization` value: longer than 6 bytes, "Bearer" in
/// any case, then one blank; every byte visible ASCII or a tab; the token is the rest without
/// leading blanks and tabs (trailing ones stay, and it may be empty). Nothing otherwise.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

/// ValidateJwt authenticates requests: claims, or nullopt for the 401 answer.
class ValidateJwt {
 public:
  explicit ValidateJwt(std::shared_ptr<const ClaimsVerifier> verifier)
      : verifier_(std::move(verifier)) {}
  /// authenticate tries the verifier's synchronous check first (no suspension when it
  /// decides), then its asynchronous one.
  boost::asio::awaitable<std::optional<config::MetadataMap>> authenticate(
      std::optional<std::string_view> authorization) const;

 private:
  std::shared_ptr<const ClaimsVerifier> verifier_;
};

/// What the layers decide for one request.
struct AuthPass {
  std::optional<config::MetadataMap> claims;  // the verified claims (none without ValidateJwt)
};
struct AuthRefuse {
  int status = 401;  // 401 or 403, answered with an empty body
};
using AuthDecision = std::variant<AuthPass, AuthRefuse>;

/// ServerAuthLayers: ValidateJwt (when a verifier is given) outside, PolicyCheck inside.
class ServerAuthLayers {
 public:
  ServerAuthLayers(std::shared_ptr<const ClaimsVerifier> verifier, CompiledPolicy policy);

  /// decide runs the layers. `claims` are what an earlier layer put in the request: ValidateJwt
  /// replaces them, and without ValidateJwt the policy sees them as they are.
  boost::asio::awaitable<AuthDecision> decide(
      std::optional<std::string_view> authorization,
      std::optional<config::MetadataMap> claims = std::nullopt) const;

 private:
  std::optional<ValidateJwt> validate_;
  PolicyCheck policy_;
};

/// VerifiedClaims: what ValidateJwtLayer attaches to a call's context.
struct VerifiedClaims {
  config::MetadataMap claims;
};

/// ValidateJwtLayer: the gRPC server's JWT validation. A call without verified claims is
/// answered with HTTP 401 and an empty body; otherwise its claims are attached as
/// VerifiedClaims, replacing any attached before, and the call passes on.
class ValidateJwtLayer final : public net::grpc::Layer {
 public:
  ValidateJwtLayer(std::shared_ptr<const ClaimsVerifier> verifier,
                   std::unique_ptr<const net::grpc::Handler> next);
  boost::asio::awaitable<net::grpc::Reply> handle(net::grpc::ServerCall& call) const override;

 private:
  ValidateJwt validate_;
};

/// PolicyCheckLayer: the gRPC server's authorisation policy over the VerifiedClaims that
/// ValidateJwtLayer attached; a refused call is answered with HTTP 403 and an empty body.
class PolicyCheckLayer final : public net::grpc::Layer {
 public:
  PolicyCheckLayer(CompiledPolicy policy, std::unique_ptr<const net::grpc::Handler> next);
  boost::asio::awaitable<net::grpc::Reply> handle(net::grpc::ServerCall& call) const override;

 private:
  PolicyCheck policy_;
};

/// with_auth_layers puts PolicyCheckLayer, then ValidateJwtLayer in front of `service`, so a
/// call meets the JWT validation first.
std::unique_ptr<const net::grpc::Handler> with_auth_layers(
    std::shared_ptr<const ClaimsVerifier> verifier, CompiledPolicy policy,
    std::unique_ptr<const net::grpc::Handler> service);

/// A handler behind the layers on an HTTP server: the request, its responder, and the claims.
using AuthedHttpHandler = std::function<boost::asio::awaitable<void>(
    net::http::Request&, net::http::Responder&, const std::optional<config::MetadataMap>&)>;
/// http_auth_handler puts the layers before `inner` on an HTTP server.
net::http::Handler http_auth_handler(std::shared_ptr<const ServerAuthLayers> layers,
                                     AuthedHttpHandler inner);

}  // namespace parlanx::fabric::auth
