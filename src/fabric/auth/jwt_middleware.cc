/*
 * Turns the authorization value of a request into verified claims or a refusal, and puts that
 * decision in front of gRPC and HTTP handlers. Two adapters give a Jwt and an OidcVerifier one
 * interface, so the authentication step works with either. That step extracts the bearer token,
 * tries the check that needs no I/O, then falls back to the one that may wait. On gRPC the claims
 * travel from the validating layer to the policy layer in the call's context, so validation has to
 * run first; on HTTP they are handed over as a value.
 */
#include "fabric/auth/jwt_middleware.h"

#include "common/text.h"
#include "log/log.h"

namespace parlanx::fabric::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMiddlewareTarget = "kova_auth::jwt_middleware";

class JwtClaimsVerifier final : public ClaimsVerifier {
 public:
  explicit JwtClaimsVerifier(Jwt jwt) : jwt_(std::move(jwt)) {}
  AuthResult<config::MetadataMap> try_get_claims(std::string_view token) const override {
    return jwt_.try_get_claims<config::MetadataMap>(token);
  }
  asio::awaitable<AuthResult<config::MetadataMap>> get_claims(std::string token) const override {
    // The copy lives in this coroutine's frame, so the adapter is not read again once the wait has
    // begun.
    Jwt jwt = jwt_;
    co_return co_await jwt.get_claims<config::MetadataMap>(std::move(token));
  }

 private:
  Jwt jwt_;
};

class OidcClaimsVerifier final : public ClaimsVerifier {
 public:
  explicit OidcClaimsVerifier(OidcVerifier v) : v_(std::move(v)) {}
  AuthResult<config::MetadataMap> try_get_claims(std::string_view token) const override {
    return v_.try_get_claims(token);
  }
  asio::awaitable<AuthResult<config::MetadataMap>> get_claims(std::string token) const override {
    OidcVerifier v = v_;
    co_return co_await v.get_claims(std::move(token));
  }

 private:
  OidcVerifier v_;
};

}  // namespace

std::shared_ptr<const ClaimsVerifier> make_claims_verifier(Jwt jwt) {
  return std::make_shared<JwtClaimsVerifier>(std::move(jwt));
}

std::shared_ptr<const ClaimsVerifier> make_claims_verifier(OidcVerifier verifier) {
  return std::make_shared<OidcClaimsVerifier>(std::move(verifier));
}

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const std::string_view v = *authorization;
  // The size test must come first: it makes index 6 valid here and keeps substr(7) below in range.
  if (v.size() <= 6 || v[6] != ' ') return std::nullopt;
  if (!common::text::eq_ignore_ascii_case(v.substr(0, 6), "Bearer")) return std::nullopt;
  // The whole value is checked, not only the token, so one byte such as 0x0A or 0xC3 anywhere
  // refuses it.
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  // For example, "bEaReR", a blank, a tab and "abc" give "abc".
  std::string_view token = v.substr(7);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  // Copied because the view belongs to the caller's header, while authenticate needs the token
  // across its wait.
  return std::string(token);
}

asio::awaitable<std::optional<config::MetadataMap>> ValidateJwt::authenticate(
    std::optional<std::string_view> authorization) const {
  auto token = bearer_token(authorization);
  if (!token) {
    log::warn(kMiddlewareTarget, "ValidateJwt: no Authorization Bearer header found in request");
    co_return std::nullopt;
  }
  auto verifier = verifier_;  // the verifier stays while this waits
  auto claims = verifier->try_get_claims(*token);
  if (claims) co_return *std::move(claims);
  // The kind of error only picks the log level: any failure goes on to get_claims, and its result
  // is the one that counts.
  if (claims.error().is<AuthError::WouldBlockOn>()) {
    log::debug(kMiddlewareTarget, "ValidateJwt: JWKS cache cold, using async verification");
  } else {
    log::warn(kMiddlewareTarget, "ValidateJwt: sync try_get_claims failed, trying async",
              {{"error", claims.error().text()}});
  }
  auto verified = co_await verifier->get_claims(*std::move(token));
  if (!verified) {
    log::warn(kMiddlewareTarget, "ValidateJwt: async get_claims also failed",
              {{"error", verified.error().text()}});
    co_return std::nullopt;
  }
  co_return *std::move(verified);
}

ServerAuthLayers::ServerAuthLayers(std::shared_ptr<const ClaimsVerifier> verifier,
                                   CompiledPolicy policy)
    : policy_(std::move(policy)) {
  // A null verifier leaves validate_ unset, and decide then goes straight to the policy.
  if (verifier) validate_.emplace(std::move(verifier));
}

asio::awaitable<AuthDecision> ServerAuthLayers::decide(
    std::optional<std::string_view> authorization,
    std::optional<config::MetadataMap> claims) const {
  if (validate_) {
    // The assignment also overwrites with nullopt, so a failed check cannot fall back on claims
    // from an earlier layer.
    claims = co_await validate_->authenticate(authorization);
    if (!claims) co_return AuthRefuse{401};
  }
  // The policy gets a null pointer only when there is no ValidateJwt and the caller gave no
  // claims.
  if (!policy_.allows(claims ? &*claims : nullptr)) co_return AuthRefuse{403};
  co_return AuthPass{std::move(claims)};
}

ValidateJwtLayer::ValidateJwtLayer(std::shared_ptr<const ClaimsVerifier> verifier,
                                   std::unique_ptr<const net::grpc::Handler> next)
    : Layer(std::move(next)), validate_(std::move(verifier)) {}

asio::awaitable<net::grpc::Reply> ValidateJwtLayer::handle(net::grpc::ServerCall& call) const {
  auto claims = co_await validate_.authenticate(
      net::grpc::metadata_get(call.head().metadata, "authorization"));
  if (!claims) co_return net::grpc::HttpReply{401, {}};
  // Must precede pass, since the policy layer reads the claims from the context while pass runs.
  call.context().insert(VerifiedClaims{*std::move(claims)});
  co_return co_await pass(call);
}

PolicyCheckLayer::PolicyCheckLayer(CompiledPolicy policy,
                                   std::unique_ptr<const net::grpc::Handler> next)
    : Layer(std::move(next)), policy_(std::move(policy)) {}

asio::awaitable<net::grpc::Reply> PolicyCheckLayer::handle(net::grpc::ServerCall& call) const {
  const auto* verified = call.context().get<VerifiedClaims>();
  if (!policy_.allows(verified ? &verified->claims : nullptr)) {
    co_return net::grpc::HttpReply{403, {}};
  }
  co_return co_await pass(call);
}

std::unique_ptr<const net::grpc::Handler> with_auth_layers(
    std::shared_ptr<const ClaimsVerifier> verifier, CompiledPolicy policy,
    std::unique_ptr<const net::grpc::Handler> service) {
  // Built from the inside out, because each layer takes ownership of the handler it passes calls
  // to.
  std::unique_ptr<const net::grpc::Handler> h =
      std::make_unique<PolicyCheckLayer>(std::move(policy), std::move(service));
  return std::make_unique<ValidateJwtLayer>(std::move(verifier), std::move(h));
}

net::http::Handler http_auth_handler(std::shared_ptr<const ServerAuthLayers> layers,
                                     AuthedHttpHandler inner) {
  // The captures live in the closure, not in the coroutine frame, so the returned handler must
  // outlive each call it has started.
  return [layers = std::move(layers), inner = std::move(inner)](
             net::http::Request& req, net::http::Responder& res) -> asio::awaitable<void> {
    auto decision = co_await layers->decide(net::http::header(req.headers, "authorization"));
    if (auto* refuse = std::get_if<AuthRefuse>(&decision)) {
      net::http::Response r;
      r.status = refuse->status;
      co_await res.respond(std::move(r));
      co_return;
    }
    // The claims are passed by reference into decision, which this frame keeps until inner has
    // finished.
    co_await inner(req, res, std::get<AuthPass>(decision).claims);
  };
}

}  // namespace parlanx::fabric::auth
