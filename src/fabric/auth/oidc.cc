/*
 * Obtains access tokens with the client-credentials grant and keeps one cached for synchronous
 * readers. Shared::fetch does the network work: it validates the issuer, discovers the endpoints,
 * posts the grant and writes the cache. refresh_task calls it for a first token and then, through
 * renew, when the cached entry is absent or due, while get_token just reads the cache. make builds
 * the state without fetching, initialize starts the task once for all copies, and stop or the
 * release of the last Handle cancels it.
 */
#include "fabric/auth/oidc.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "common/error.h"
#include "common/json/document.h"
#include "fabric/auth/idp_client.h"
#include "fabric/config/write.h"
#include "log/log.h"
#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/select.h"
#include "rt/watch.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {
constexpr std::string_view kOidcTarget = "kova_auth::oidc";
constexpr std::uint64_t kDefaultExpiresIn = 3600;

// error_response_text renders an RFC 6749 error response: the code, ": " and the description,
// " (see " the URI ")".
std::string error_response_text(const nlohmann::json& doc) {
  // The caller must have checked that error is a string. The code invalid_scope with the
  // description "unknown scope" gives "invalid_scope: unknown scope"; a description or URI that is
  // not a string is left out.
  std::string out = doc["error"].get<std::string>();
  auto d = doc.find("error_description");
  if (d != doc.end() && d->is_string()) out += ": " + d->get<std::string>();
  auto u = doc.find("error_uri");
  if (u != doc.end() && u->is_string()) out += " (see " + u->get<std::string>() + ")";
  return out;
}
}  // namespace

std::string debug_text(const OidcProviderSettings& s) {
  namespace dbg = config::debug;
  return dbg::record("OidcTokenProvider", {{"client_id", dbg::quoted(s.client_id)},
                                           {"client_secret", std::string(dbg::kRedacted)},
                                           {"issuer_url", dbg::quoted(s.issuer_url)},
                                           {"scope", dbg::optional_text(s.scope)}});
}

// The background task co-owns this state and not the Handle, so a running task does not keep the
// Handle alive and the release of the last copy can still stop it.
struct OidcTokenProvider::Shared {
  OidcProviderSettings settings;
  std::string key;
  std::shared_ptr<const IdpClient> http;
  TokenCache cache;
  // Not owned: the caller's clock must outlive the provider and its task.
  rt::Clock* clock;

  asio::awaitable<AuthResult<std::string>> fetch() {
    auto issuer = validate_issuer_url(settings.issuer_url);
    if (!issuer) co_return std::unexpected(issuer.error());
    auto found = co_await discover(*http, settings.issuer_url, *issuer);
    if (!found) co_return std::unexpected(found.error());
    // The authorization endpoint is not contacted by this grant, but a malformed one is refused
    // as an OAuth2 client would refuse it.
    auto authorize = found->authorization_endpoint.value_or(settings.issuer_url + "/authorize");
    if (auto a = parse_url_origin(authorize); !a) co_return std::unexpected(a.error());

    FormFields form{{"grant_type", "client_credentials"}};
    if (settings.scope) form.emplace_back("scope", *settings.scope);
    std::optional<std::string> authorization =
        basic_client_authorization(settings.client_id, settings.client_secret);
    auto response = co_await http->post_form(found->token_endpoint, form, std::move(authorization));
    if (!response) co_return std::unexpected(AuthError::OAuth2Request{"Request failed"});
    auto doc = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    const bool ok = response->status >= 200 && response->status < 300;
    if (!ok) {
      if (!doc.is_discarded() && doc.is_object() && doc.contains("error") &&
          doc["error"].is_string()) {
        co_return std::unexpected(AuthError::OAuth2Request{"Server returned error response: " +
                                                           error_response_text(doc)});
      }
      co_return std::unexpected(AuthError::OAuth2Request{"Failed to parse server response"});
    }
    // expires_in may be missing, but if present it must be an unsigned integer: 3600 passes, while
    // -1, 3600.5, "3600" and null refuse the whole reply.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("access_token") ||
        !doc["access_token"].is_string() || !doc.contains("token_type") ||
        !doc["token_type"].is_string() ||
        (doc.contains("expires_in") && !doc["expires_in"].is_number_unsigned())) {
      co_return std::unexpected(AuthError::OAuth2Request{"Failed to parse server response"});
    }
    const std::uint64_t lifetime =
        doc.contains("expires_in") ? doc["expires_in"].get<std::uint64_t>() : kDefaultExpiresIn;
    std::string token = doc["access_token"].get<std::string>();
    // The time is read after the reply has arrived, so the lifetime counts from receipt. The
    // failures above return before this write, so an older token stays cached when a renewal
    // fails.
    cache.insert(key, make_cached_token(token, unix_seconds(*clock), lifetime));
    co_return token;
  }

  // renew is one background renewal: a failure is logged here, and once more by the loop.
  asio::awaitable<AuthResult<void>> renew() {
    auto r = co_await fetch();
    if (!r) {
      log::error(kOidcTarget, "failed to refresh token in background",
                 {{"error", common::error_chain(r.error())}});
      co_return std::unexpected(r.error());
    }
    co_return AuthResult<void>{};
  }
};

namespace {

// refresh_task keeps the provider's entry fresh: it fetches a first token, then renews the
// entry whenever it is absent, expired or due, waking at the entry's renewal time or every
// kRefreshInterval at the latest. After a failure it retries in kRefreshInterval while a usable
// token is held, else with a delay that doubles up to kMaxRetryDelay.
asio::awaitable<void> refresh_task(std::shared_ptr<OidcTokenProvider::Shared> sh,
                                   rt::CancellationToken stop, rt::WatchSender<bool> first) {
  auto initial = co_await sh->fetch();
  if (!initial) {
    log::warn(kOidcTarget, "Warning: Failed to fetch initial token",
              {{"error", common::error_chain(initial.error())}});
  }
  // Sent after a failed attempt too: initialize waits for this value and must return even when no
  // token could be fetched.
  first.send(true);

  rt::Duration backoff = kRefreshInterval;
  std::optional<rt::Duration> after_failure;
  // With no token at all, the delays run 30, 60, 120, 240 and then 300 seconds for as long as
  // attempts fail.
  if (!initial) {
    after_failure = backoff;
    backoff = std::min<rt::Duration>(backoff * 2, kMaxRetryDelay);
  }
  for (;;) {
    auto entry = sh->cache.entry(sh->key);
    std::uint64_t now = unix_seconds(*sh->clock);
    rt::Duration wait{0};
    // The retry delay takes precedence over the entry's times. Without it, an absent or due entry
    // would leave the wait at zero and the loop would send requests without a pause.
    if (after_failure) {
      wait = *after_failure;
    } else if (entry && now < entry->refresh_at) {
      // The comparison above keeps this unsigned subtraction from wrapping. An entry due in 70
      // seconds is waited for in steps of 30, 30 and 10.
      wait =
          std::min<rt::Duration>(kRefreshInterval, std::chrono::seconds(entry->refresh_at - now));
    }
    if (wait > rt::Duration::zero()) {
      auto ev = co_await rt::select(stop.cancelled(), sh->clock->sleep(wait));
      if (std::holds_alternative<rt::Cancelled>(ev)) co_return;
    } else if (stop.is_cancelled()) {
      co_return;
    }
    after_failure.reset();
    // Read again after the sleep: fetch_client_credentials_token on any copy may have stored a
    // newer token meanwhile, and then no renewal is needed.
    entry = sh->cache.entry(sh->key);
    now = unix_seconds(*sh->clock);
    if (entry && now < entry->refresh_at) continue;  // not due yet
    auto r = co_await sh->renew();
    if (r) {
      backoff = kRefreshInterval;
      continue;
    }
    log::error(kOidcTarget, "failed to refresh token in background",
               {{"error", common::error_chain(r.error())}});
    // This branch leaves backoff alone, so when the held token runs out after a success, the
    // growing delays still begin at 30 seconds.
    if (entry && now < entry->usable_until) {
      after_failure = kRefreshInterval;  // the token in hand still serves: keep trying
    } else {
      after_failure = backoff;
      backoff = std::min<rt::Duration>(backoff * 2, kMaxRetryDelay);
    }
  }
}

}  // namespace

// The handle all copies share. Its release (with the last copy) stops the background task.
struct OidcTokenProvider::Handle {
  std::shared_ptr<Shared> shared;
  std::mutex mutex;
  // Guarded by the mutex and never set back, so initialize() after stop() does not start a new
  // task.
  bool started = false;
  rt::CancellationToken stop;
  std::unique_ptr<rt::JoinSet> tasks;

  ~Handle() {
    if (!started) {
      log::debug(kOidcTarget, "Failed to send shutdown signal", {{"error", "channel closed"}});
    }
    // Runs in the destructor body, so the task is told to stop before the members, tasks among
    // them, are destroyed.
    stop.cancel();
  }
};

AuthResult<OidcTokenProvider> OidcTokenProvider::make(OidcProviderSettings settings,
                                                      rt::Clock& clock, rt::Clock* request_clock) {
  if (auto issuer = validate_issuer_url(settings.issuer_url); !issuer) {
    return std::unexpected(issuer.error());
  }
  IdpClientOptions o;
  o.timeout = settings.timeout;
  o.user_agent = "VEXMAR Kova Auth OAuth2";
  o.clock = request_clock ? request_clock : &clock;
  auto http = IdpClient::make(std::move(o));
  if (!http) return std::unexpected(http.error());
  auto sh = std::make_shared<Shared>();
  // Must be built before settings is moved from on the next line. Client app with scope read gives
  // a key ending in ":app:read"; without a scope it ends in ":app:".
  sh->key = settings.issuer_url + ":" + settings.client_id + ":" + settings.scope.value_or("");
  sh->settings = std::move(settings);
  sh->http = *std::move(http);
  sh->clock = &clock;
  auto h = std::make_shared<Handle>();
  h->shared = std::move(sh);
  return OidcTokenProvider(std::move(h));
}

const std::string& OidcTokenProvider::cache_key() const {
  return handle_->shared->key;
}

AuthResult<std::string> OidcTokenProvider::get_token() const {
  const auto& sh = *handle_->shared;
  return sh.cache.token(sh.key, unix_seconds(*sh.clock));
}

asio::awaitable<AuthResult<std::string>> OidcTokenProvider::fetch_client_credentials_token() const {
  const auto shared = handle_->shared;  // the state stays while this runs
  co_return co_await shared->fetch();
}

asio::awaitable<void> OidcTokenProvider::initialize() const {
  const auto handle = handle_;
  auto ex = co_await asio::this_coro::executor;
  std::optional<rt::WatchReceiver<bool>> first;
  {
    // The executor is awaited before the lock and the first attempt after it, so the mutex is not
    // held across a suspension. A second caller returns at once, even while the first fetch is
    // still running.
    std::lock_guard lock(handle->mutex);
    if (handle->started) co_return;
    handle->started = true;
    auto [tx, rx] = rt::watch(false);
    handle->tasks = std::make_unique<rt::JoinSet>(ex);
    handle->tasks->spawn(refresh_task(handle->shared, handle->stop, std::move(tx)),
                         "oidc token refresh");
    first.emplace(std::move(rx));
  }
  while (!first->get()) {
    if (!co_await first->changed()) break;  // the task ended before its first attempt
  }
}

asio::awaitable<void> OidcTokenProvider::stop() const {
  handle_->stop.cancel();
  // initialize sets tasks once and nothing replaces it, so the raw pointer can be joined after the
  // lock is dropped. It is null when initialize has not run.
  rt::JoinSet* tasks = nullptr;
  {
    std::lock_guard lock(handle_->mutex);
    tasks = handle_->tasks.get();
  }
  if (tasks) co_await tasks->join();
}

const TokenCache& OidcTokenProvider::token_cache() const {
  return handle_->shared->cache;
}
const OidcProviderSettings& OidcTokenProvider::settings() const {
  return handle_->shared->settings;
}

}  // namespace parlanx::fabric::auth
