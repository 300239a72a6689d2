/*
 * Chooses where an OIDC connection gets its tokens and wraps the result in OidcClientProvider,
 * which forwards calls to whichever of two managers it holds. build_oidc_token_provider tries the
 * token file, the inline token, the client secret and last the stored credentials file. The three
 * refresh-token paths fill a RefreshTokenSettings and a source string, and refresh_provider uses
 * that string to obtain a shared manager. Building only prepares the provider; initialize must run
 * before a first token can be expected.
 */
#include "fabric/auth/client_provider.h"

#include <filesystem>

#include "common/text.h"
#include "fabric/config/auth/persist.h"
#include "platform/fs.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {

using config::ConfigAuthError;
using Kind = ConfigAuthError::Kind;

std::optional<rt::Duration> timeout_of(const config::oidc::Config& c) {
  // An absent timeout stays absent, leaving the choice to the receiver. Otherwise both parts are
  // added first: 1 s and 500000000 ns make 1500000000 ns before the cast.
  if (!c.timeout) return std::nullopt;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(c.timeout->secs) +
                                                  std::chrono::nanoseconds(c.timeout->nanos));
}

// The key under which connections share one manager: the same token files, the same inline
// token or the same credentials file, for the same issuer and client.
std::string file_source(const std::string& path, const config::oidc::Config& c) {
  std::error_code ec;
  // Canonical form gives one key to different spellings of a path, such as "a/../t" and "t", even
  // if the last part does not exist yet. If resolving fails, the path is used as written.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return "file\n" + (ec ? path : canonical.string()) + "\n" + c.issuer_url + "\n" +
         c.client_id.value_or("");
}

std::expected<OidcClientProvider, ConfigAuthError> refresh_provider(const std::string& source,
                                                                    RefreshTokenSettings s,
                                                                    rt::Clock& clock,
                                                                    rt::Clock* request_clock) {
  // The source string decides sharing, so it must contain whatever makes two connections
  // different; the settings themselves are not compared here.
  auto m = RefreshTokenManager::shared(source, std::move(s), clock, request_clock);
  if (!m) return std::unexpected(internal_error(m.error()));
  return OidcClientProvider(*std::move(m));
}

std::expected<OidcClientProvider, ConfigAuthError> from_stored_credentials(
    const config::oidc::Config& c, rt::Clock& clock, rt::Clock* request_clock) {
  // Each way the stored file can be unusable ends in this same error: no path, unreadable,
  // unparsable, another issuer or no refresh token.
  const ConfigAuthError not_configured = config_error(Kind::IdentityProviderNotConfigured);
  auto path = config::auth::credentials_path();
  if (!path) return std::unexpected(not_configured);
  auto text = platform::read_file(*path);
  if (!text) return std::unexpected(not_configured);
  auto stored = config::auth::parse_stored_credentials(*text);
  if (!stored) return std::unexpected(not_configured);
  if (!c.issuer_url.empty() && c.issuer_url != stored->issuer) {
    return std::unexpected(not_configured);
  }
  if (!stored->refresh_token) return std::unexpected(not_configured);

  RefreshTokenSettings s;
  s.refresh_token = *stored->refresh_token;
  s.issuer = stored->issuer;
  // A configured client id takes precedence over the one saved with the credentials.
  s.client_id = c.client_id.value_or(stored->client_id);
  s.client_secret = c.client_secret;
  s.initial_access_token = stored->access_token;
  s.timeout = timeout_of(c);
  if (auto again = config::auth::credentials_path()) {
    s.persister = config::auth::make_credentials_persister({*stored, *again});
    // Every process of this user rotates through this one file: each grant re-reads it under
    // its lock, so that a token another process has rotated is never sent again (the provider
    // would take that for theft and revoke the whole grant).
    s.reloader = std::make_shared<const CredentialsFileReloader>(*again, stored->issuer);
  }
  // Uses the effective issuer and client id, after the fallbacks above, so a connection that
  // spells them out shares with one that takes them from the file.
  std::string source = "stored\n" + path->string() + "\n" + s.issuer + "\n" + s.client_id;
  return refresh_provider(source, std::move(s), clock, request_clock);
}

}  // namespace

AuthResult<std::string> OidcClientProvider::get_token() const {
  return std::visit([](const auto& p) { return p.get_token(); }, p_);
}

asio::awaitable<AuthResult<void>> OidcClientProvider::initialize() const {
  if (const auto* cc = client_credentials()) {
    // This kind's start-up yields no result to check, so success is reported even if no token has
    // arrived yet.
    co_await cc->initialize();
    co_return AuthResult<void>{};
  }
  // Not being client credentials implies the refresh-token alternative, so the pointer is not null
  // here.
  co_return co_await refresh_token()->initialize();
}

asio::awaitable<void> OidcClientProvider::stop() const {
  if (const auto* cc = client_credentials()) {
    co_await cc->stop();
  } else {
    co_await refresh_token()->stop();
  }
}

std::expected<OidcClientProvider, ConfigAuthError> build_oidc_token_provider(
    const config::oidc::Config& c, rt::Clock& clock, rt::Clock* request_clock) {
  const ConfigAuthError no_client_id = config_error(Kind::AuthOidcEmptyClientId);
  // The presence of a setting selects its source, and the choice is final: if the token file
  // cannot be read, the error is returned and the inline token is not tried.
  if (c.refresh_token_file) {
    if (!c.client_id) return std::unexpected(no_client_id);
    auto refresh = config::auth::read_token_file(*c.refresh_token_file);
    if (!refresh) return std::unexpected(refresh.error());
    RefreshTokenSettings s;
    s.refresh_token = *std::move(refresh);
    if (c.access_token_file) {
      // An unreadable access-token file has been logged; the provider starts without it.
      if (auto access = config::auth::read_token_file(*c.access_token_file)) {
        s.initial_access_token = *std::move(access);
      }
    }
    s.issuer = c.issuer_url;
    s.client_id = *c.client_id;
    s.client_secret = c.client_secret;
    s.timeout = timeout_of(c);
    // The persister and the reloader must name the same files, so that a rotated token written by
    // one is what the other reads back.
    s.persister =
        config::auth::make_token_file_persister({*c.refresh_token_file, c.access_token_file});
    s.reloader =
        std::make_shared<const TokenFileReloader>(*c.refresh_token_file, c.access_token_file);
    // Keyed by path, not by token, because the token in the file changes with each rotation while
    // the source stays the same.
    std::string source = file_source(*c.refresh_token_file, c);
    return refresh_provider(source, std::move(s), clock, request_clock);
  }
  if (c.refresh_token) {
    if (!c.client_id) return std::unexpected(no_client_id);
    RefreshTokenSettings s;
    s.refresh_token = *c.refresh_token;
    s.issuer = c.issuer_url;
    s.client_id = *c.client_id;
    s.client_secret = c.client_secret;
    s.timeout = timeout_of(c);
    // The token is part of the key, so two connections share a manager only if they were
    // configured with the same inline token. No persister or reloader is set, as there is no file
    // behind it.
    std::string source = "inline\n" + c.issuer_url + "\n" + *c.client_id + "\n" + *c.refresh_token;
    return refresh_provider(source, std::move(s), clock, request_clock);
  }
  // Reached only without a refresh token; with one, the secret merely accompanies the refresh
  // settings above. This provider is built anew for each call, not shared by source.
  if (c.client_secret) {
    if (!c.client_id) return std::unexpected(no_client_id);
    auto p = OidcTokenProvider::make(
        {*c.client_id, *c.client_secret, c.issuer_url, c.scope, timeout_of(c)}, clock,
        request_clock);
    if (!p) return std::unexpected(internal_error(p.error()));
    return OidcClientProvider(*std::move(p));
  }
  return from_stored_credentials(c, clock, request_clock);
}

}  // namespace parlanx::fabric::auth
