/*
 * Builds one credential source from the connection's settings and turns it into request headers.
 * setup_client_auth fills a State while it is still private, then hands it to ClientAuth as const,
 * so copies share it and requests only read it. For each request, apply writes the configured
 * headers and then the credential that authorization picks by kind.
 */
#include "fabric/auth/client_auth.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "fabric/auth/auth_provider.h"
#include "log/log.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {

constexpr std::string_view kClientTarget = "fabric::auth::client";

std::string lower_name(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The name must already be lower case, since only the existing names are folded before comparing.
// Every match is erased, so one field remains, at the end of the list.
void set_header(RequestHeaders& headers, const std::string& name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return lower_name(h.first) == name; });
  headers.emplace_back(name, std::move(value));
}

std::optional<std::string> bearer(const AuthResult<std::string>& token) {
  if (!token) return std::nullopt;
  std::string value = "Bearer " + *token;
  // The token comes from outside; a stray newline in it makes the request go without a credential
  // instead of with a malformed header.
  if (!is_valid_header_value(value)) return std::nullopt;
  return value;
}

}  // namespace

// kind says which credential field is filled: authorization dereferences jwt or oidc without
// checking, so set-up must set both together.
struct ClientAuth::State {
  Kind kind = Kind::None;
  RequestHeaders configured;  // lower-case names
  std::string basic;
  std::optional<Jwt> jwt;
  std::optional<OidcClientProvider> oidc;
};

bool is_valid_header_value(std::string_view value) {
  // Bytes are compared as unsigned so that those from 0x80 up pass; a signed char would make them
  // negative and refuse them. For example, "a\tb" passes, "a\nb" does not, and an empty value
  // passes.
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

ClientAuth::ClientAuth() : state_(std::make_shared<const State>()) {}

ClientAuth::Kind ClientAuth::kind() const {
  return state_->kind;
}

std::optional<std::string> ClientAuth::authorization() const {
  const State& s = *state_;
  switch (s.kind) {
    case Kind::None:
      return std::nullopt;
    case Kind::Basic:
      // Built once during set-up and returned as it is, without the check that bearer makes.
      return s.basic;
    case Kind::StaticJwt:
      return bearer(s.jwt->static_token());
    case Kind::Jwt:
      return bearer(s.jwt->get_token());
    case Kind::Oidc:
      return bearer(s.oidc->get_token());
  }
  return std::nullopt;
}

void ClientAuth::apply(RequestHeaders& headers) const {
  for (const auto& [name, value] : state_->configured) set_header(headers, name, value);
  // Comes after the configured headers so that a live credential wins over a configured
  // authorization field.
  if (auto credential = authorization()) set_header(headers, "authorization", *credential);
}

const OidcClientProvider* ClientAuth::oidc() const {
  return state_->oidc ? &*state_->oidc : nullptr;
}

std::string ClientAuthError::text() const {
  return std::holds_alternative<config::ConfigAuthError>(cause) ? "auth config error"
                                                                : "auth error";
}

std::vector<std::string> ClientAuthError::cause_chain() const {
  return std::visit(
      [](const auto& e) {
        std::vector<std::string> chain{e.text()};
        for (auto& c : e.cause_chain()) chain.push_back(std::move(c));
        return chain;
      },
      cause);
}

asio::awaitable<std::expected<ClientAuth, ClientAuthError>> setup_client_auth(
    const config::ClientConfig& c, rt::Clock& clock) {
  // The settings and the clock are held by reference across the awaits below, so both must outlive
  // this coroutine.
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ClientAuth::State>();
  // Names are folded here once, as set_header requires. If two configured names differ only in
  // case, the later one wins in apply.
  for (const auto& [name, value] : c.headers) st->configured.emplace_back(lower_name(name), value);
  auto config_failure = [](config::ConfigAuthError e) {
    return std::unexpected(ClientAuthError{std::move(e)});
  };

  if (const auto* basic = std::get_if<config::basic::Config>(&c.auth)) {
    auto value = config::basic_authorization(*basic);
    if (!value) co_return config_failure(value.error());
    st->kind = ClientAuth::Kind::Basic;
    st->basic = *std::move(value);
  } else if (const auto* file = std::get_if<config::static_jwt::Config>(&c.auth)) {
    auto jwt = static_jwt_provider_from_file(ex, file->source.file);
    // The JWT builders report an AuthError, which internal_error folds into the ConfigAuthError
    // that callers expect.
    if (!jwt) co_return config_failure(internal_error(jwt.error()));
    st->kind = ClientAuth::Kind::StaticJwt;
    st->jwt = *std::move(jwt);
  } else if (const auto* signer = std::get_if<config::jwt::Config>(&c.auth)) {
    auto jwt = build_jwt_signer(ex, *signer, &clock);
    if (!jwt) co_return config_failure(internal_error(jwt.error()));
    st->kind = ClientAuth::Kind::Jwt;
    st->jwt = *std::move(jwt);
  } else if (const auto* oidc = std::get_if<config::oidc::Config>(&c.auth)) {
    auto provider = build_oidc_token_provider(*oidc, clock);
    if (!provider) co_return config_failure(provider.error());
    // Start-up runs before the provider enters the state, so a ClientAuth of kind Oidc exists only
    // after initialize has succeeded.
    if (auto started = co_await provider->initialize(); !started) {
      co_return std::unexpected(ClientAuthError{started.error()});
    }
    st->kind = ClientAuth::Kind::Oidc;
    st->oidc = *std::move(provider);
  } else {
    co_return ClientAuth(std::move(st));  // none: no credential, no warning
  }
  if (c.tls_setting.insecure) {
    log::warn(kClientTarget, "Auth is enabled without TLS. This is not recommended.");
  }
  co_return ClientAuth(std::move(st));
}

}  // namespace parlanx::fabric::auth
