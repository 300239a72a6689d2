#include "fabric/auth/refresh_token.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "common/error.h"
#include "common/json/document.h"
#include "fabric/auth/blocking.h"
#include "fabric/auth/idp_client.h"
#include "fabric/auth/jwt.h"
#include "fabric/auth/token_cache.h"
#include "fabric/auth/url.h"
#include "fabric/config/write.h"
#include "log/log.h"
#include "net/http/message.h"
#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/mutex.h"
#include "rt/select.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {

constexpr std::string_view kRefreshTarget = "kova_auth::refresh_token";
constexpr std::uint64_t kDefaultLifetime = 3600;

// wall_seconds is the calendar time in whole seconds; nothing when the clock reads before 1970.
std::optional<std::uint64_t> wall_seconds(const rt::Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  if (s.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.count());
}

AuthError time_error() {
  return AuthError::TimeError{"the system clock reads earlier than 1970-01-01T00:00:00Z"};
}

// refresh_delay is max(floor(2L/3), 61) seconds for a token living L seconds, unless that
// falls within the last sixth of its life (the client-credentials cache's margin, at least 1 s):
// then the renewal comes as late as the margin allows, so the window between renewal and
// expiry is never empty. A token that arrives already expired has no window to keep: the next
// grant waits the whole 61 s, so that such a provider is not asked without pause.
rt::Duration refresh_delay(std::uint64_t lifetime) {
  if (lifetime == 0) return kMinRefreshDelay;
  const std::uint64_t margin = std::max<std::uint64_t>(1, expiry_margin(lifetime));
  const std::uint64_t latest = lifetime > margin ? lifetime - margin : 0;
  const auto floor = std::min<rt::Duration>(kMinRefreshDelay, std::chrono::seconds(latest));
  const auto delay = std::max<rt::Duration>(std::chrono::seconds(lifetime * 2 / 3), floor);
  return std::max<rt::Duration>(delay, std::chrono::seconds(1));
}

// How many exchanged refresh tokens a manager remembers, to never take one back from a file.
constexpr std::size_t kMaxSpentTokens = 16;

// The claims read from a reloaded access token.
struct ExpIat {
  std::uint64_t exp;
  std::uint64_t iat;
};
std::optional<ExpIat> decode_exp_iat(std::string_view token) {
  auto payload = unverified_payload(token);
  if (!payload) return std::nullopt;
  auto doc = nlohmann::json::parse(*payload);
  auto exp = doc.find("exp");
  auto iat = doc.find("iat");
  if (exp == doc.end() || iat == doc.end() || !exp->is_number_unsigned() ||
      !iat->is_number_unsigned()) {
    return std::nullopt;
  }
  return ExpIat{exp->get<std::uint64_t>(), iat->get<std::uint64_t>()};
}

}  // namespace

std::string debug_text(const RefreshTokenSettings& s) {
  namespace dbg = config::debug;
  const std::string redacted(dbg::kRedacted);
  auto secret = [&](const std::optional<std::string>& v) {
    return v ? "Some(" + redacted + ")" : std::string("None");
  };
  return dbg::record("RefreshTokenSettings",
                     {{"refresh_token", redacted},
                      {"issuer", dbg::quoted(s.issuer)},
                      {"client_id", dbg::quoted(s.client_id)},
                      {"client_secret", secret(s.client_secret)},
                      {"initial_access_token", secret(s.initial_access_token)},
                      {"persister", s.persister ? "Some(..)" : "None"},
                      {"reloader", s.reloader ? "Some(" + dbg::quoted(s.reloader->lock_file()) + ")"
                                              : std::string("None")}});
}

AuthResult<std::uint64_t> decode_token_exp(std::string_view token) {
  auto payload = unverified_payload(token);
  if (!payload) return std::unexpected(payload.error());
  auto doc = nlohmann::json::parse(*payload);
  auto exp = doc.find("exp");
  if (exp == doc.end() || !exp->is_number_unsigned()) {
    return std::unexpected(AuthError::JwtTokenInvalid{
        crypto::jose::JoseError{crypto::jose::JoseError::Kind::MissingRequiredClaim, "exp"}});
  }
  return exp->get<std::uint64_t>();
}

struct RefreshTokenManager::Shared {
  std::string issuer;  // without trailing "/"
  UrlOrigin issuer_origin;
  std::string client_id;
  std::optional<std::string> client_secret;
  config::auth::RotationPersister persister;
  std::shared_ptr<const TokenReloader> reloader;
  std::shared_ptr<const IdpClient> http;
  rt::Clock* clock = nullptr;

  // Grants of this manager run one at a time, so one refresh token is never sent twice by us.
  rt::Mutex grant_lock;
  rt::Mutex init_lock;

  mutable std::mutex mutex;  // guards what follows, never across a wait
  std::string current_refresh_token;
  std::optional<std::string> token_endpoint;
  std::optional<CachedAccessToken> cache;
  std::optional<std::string> initial_access_token;
  bool loop_running = false;
  // Refresh tokens this manager has exchanged for rotated ones, newest last: a file whose
  // rewrite failed still holds one, and it must never be sent again.
  std::deque<std::string> spent;

  bool is_spent(const std::string& token) const {
    return std::find(spent.begin(), spent.end(), token) != spent.end();
  }

  void store(CachedAccessToken t) {
    std::optional<CachedAccessToken> old;  // released after the lock
    std::lock_guard lock(mutex);
    old = std::exchange(cache, std::move(t));
  }

  asio::awaitable<AuthResult<std::string>> resolve_token_endpoint() {
    {
      std::lock_guard lock(mutex);
      if (token_endpoint) co_return *token_endpoint;
    }
    auto found = co_await discover(*http, issuer, issuer_origin);
    if (!found) co_return std::unexpected(found.error());
    std::lock_guard lock(mutex);
    token_endpoint = found->token_endpoint;
    co_return found->token_endpoint;
  }

  // rotate takes a new refresh token and writes it (with the access token) to where the
  // credentials came from, waiting for the write; a write that fails is logged and the new
  // tokens stay in memory.
  asio::awaitable<void> rotate(std::string refresh_token, std::string access_token) {
    {
      std::lock_guard lock(mutex);
      current_refresh_token = refresh_token;
    }
    if (!persister) co_return;
    // Built in a statement of its own: g++ 12 mishandles class temporaries of a
    // full-expression that holds a co_await.
    std::function<void()> job = [p = persister, access = std::move(access_token),
                                 refresh = std::move(refresh_token)] { (*p)(access, refresh); };
    auto error = co_await run_blocking(std::move(job));
    if (error) {
      std::string what = "the persisting task failed";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::error(kRefreshTarget,
                 "failed to persist rotated refresh token; the copy on disk is now stale",
                 {{"error", what}});
    }
  }

  asio::awaitable<AuthResult<void>> grant() {
    auto serial = co_await grant_lock.lock();
    auto endpoint = co_await resolve_token_endpoint();
    if (!endpoint) co_return std::unexpected(endpoint.error());

    // With stored tokens, the refresh runs under their file's lock and starts from what the
    // file holds now: another process may have rotated the token since we last read it.
    std::optional<TokenFileLock> file_lock;
    std::string refresh_token;
    if (reloader) {
      auto reloaded = co_await reloader->reload(*clock);
      if (!reloaded) co_return std::unexpected(AuthError::GetTokenError{});
      bool stale = false;
      bool ours = false;
      {
        std::lock_guard lock(mutex);
        // A file that still holds a token we exchanged missed our rewrite: the token in
        // memory is the newest, and its access token is no newer than ours.
        stale = is_spent(reloaded->refresh_token);
        // An access token that is the one we hold is not another process's newer one: our
        // refresh time has come, whatever its issue time says (a provider whose clock runs
        // ahead of ours stamps it later than we received it).
        ours = cache && reloaded->access_token == cache->access_token;
        if (!stale) current_refresh_token = reloaded->refresh_token;
        refresh_token = current_refresh_token;
      }
      file_lock.emplace(std::move(reloaded->lock));
      if (reloaded->access_token && !stale && !ours) {
        if (auto claims = decode_exp_iat(*reloaded->access_token)) {
          auto now = wall_seconds(*clock);
          if (!now) co_return std::unexpected(time_error());
          const std::uint64_t life = claims->exp > claims->iat ? claims->exp - claims->iat : 0;
          if (*now < claims->iat + 2 * life / 3) {
            const std::uint64_t left = claims->exp > *now ? claims->exp - *now : 0;
            store({*reloaded->access_token, clock->now() + refresh_delay(left), claims->exp});
            co_return AuthResult<void>{};
          }
        }
      }
    } else {
      std::lock_guard lock(mutex);
      refresh_token = current_refresh_token;
    }

    FormFields form{{"grant_type", "refresh_token"},
                    {"refresh_token", refresh_token},
                    {"client_id", client_id}};
    std::optional<std::string> authorization;
    if (client_secret) authorization = basic_client_authorization(client_id, *client_secret);
    auto response = co_await http->post_form(*endpoint, form, std::move(authorization));
    if (!response) co_return std::unexpected(AuthError::HttpError{response.error().text()});
    const auto status = static_cast<std::uint16_t>(response->status);
    const std::string text =
        decode_body_text(response->body, net::http::header(response->headers, "content-type"));
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) doc = nlohmann::json::object();

    if (auto e = doc.find("error"); e != doc.end() && e->is_string()) {
      const auto code = e->get<std::string>();
      if (code == "invalid_grant") co_return std::unexpected(AuthError::RefreshTokenRevoked{});
      auto d = doc.find("error_description");
      std::string description =
          (d != doc.end() && d->is_string()) ? d->get<std::string>() : "no description";
      co_return std::unexpected(AuthError::TokenEndpointError{status, code + ": " + description});
    }
    if (status < 200 || status > 299) {
      co_return std::unexpected(AuthError::TokenEndpointError{status, text});
    }

    // A rotated refresh token is taken and persisted before anything else can fail: the old
    // one is spent at the provider, and sending it again would revoke the whole grant.
    auto access = doc.find("access_token");
    const bool has_access = access != doc.end() && access->is_string();
    if (auto r = doc.find("refresh_token"); r != doc.end() && r->is_string()) {
      std::string access_for_disk;
      if (has_access) {
        access_for_disk = access->get<std::string>();
      } else {
        std::lock_guard lock(mutex);
        if (cache) access_for_disk = cache->access_token;
      }
      std::string rotated = r->get<std::string>();
      if (rotated != refresh_token) {
        std::lock_guard lock(mutex);
        spent.push_back(refresh_token);
        if (spent.size() > kMaxSpentTokens) spent.pop_front();
      }
      co_await rotate(std::move(rotated), std::move(access_for_disk));
    }

    if (!has_access) co_return std::unexpected(AuthError::GetTokenError{});
    std::uint64_t lifetime = kDefaultLifetime;
    if (auto ei = doc.find("expires_in"); ei != doc.end() && ei->is_number_unsigned()) {
      lifetime = ei->get<std::uint64_t>();
    }
    auto now = wall_seconds(*clock);
    if (!now) co_return std::unexpected(time_error());
    store({access->get<std::string>(), clock->now() + refresh_delay(lifetime), *now + lifetime});
    co_return AuthResult<void>{};
  }
};

namespace {

// refresh_loop refreshes at each cached token's refresh time until stopped, retrying 30 s after
// a failure and ending for good when the refresh token is revoked.
asio::awaitable<void> refresh_loop(std::shared_ptr<RefreshTokenManager::Shared> sh,
                                   rt::CancellationToken stop) {
  struct Ended {
    RefreshTokenManager::Shared& sh;
    ~Ended() {
      std::lock_guard lock(sh.mutex);
      sh.loop_running = false;
    }
  } ended{*sh};
  for (;;) {
    rt::TimePoint refresh_at;
    {
      std::lock_guard lock(sh->mutex);
      refresh_at = sh->cache ? sh->cache->refresh_at : sh->clock->now();
    }
    auto woke = co_await rt::select(stop.cancelled(), sh->clock->sleep_to(refresh_at));
    if (std::holds_alternative<rt::Cancelled>(woke)) co_return;
    auto r = co_await sh->grant();
    if (r) continue;
    if (r.error().is<AuthError::RefreshTokenRevoked>()) {
      log::error(kRefreshTarget, "refresh token revoked; re-run `kovactl login`");
      co_return;
    }
    log::warn(kRefreshTarget, "background token refresh failed; retrying in 30s",
              {{"error", common::error_chain(r.error())}});
    auto waited = co_await rt::select(stop.cancelled(), sh->clock->sleep(kRefreshRetryDelay));
    if (std::holds_alternative<rt::Cancelled>(waited)) co_return;
  }
}

}  // namespace

struct RefreshTokenManager::Handle {
  std::shared_ptr<Shared> shared;
  rt::CancellationToken stop;
  std::mutex mutex;
  std::unique_ptr<rt::JoinSet> tasks;

  ~Handle() { stop.cancel(); }
};

AuthResult<RefreshTokenManager> RefreshTokenManager::make(RefreshTokenSettings s, rt::Clock& clock,
                                                          rt::Clock* request_clock) {
  std::string issuer = s.issuer;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  auto origin = validate_issuer_url(issuer);
  if (!origin) return std::unexpected(origin.error());
  IdpClientOptions o;
  o.timeout = s.timeout;
  o.clock = request_clock ? request_clock : &clock;
  auto http = IdpClient::make(std::move(o));
  if (!http) return std::unexpected(http.error());

  auto sh = std::make_shared<Shared>();
  sh->issuer = std::move(issuer);
  sh->issuer_origin = *std::move(origin);
  sh->client_id = std::move(s.client_id);
  sh->client_secret = std::move(s.client_secret);
  sh->persister = std::move(s.persister);
  sh->reloader = std::move(s.reloader);
  sh->http = *std::move(http);
  sh->clock = &clock;
  sh->current_refresh_token = std::move(s.refresh_token);
  sh->initial_access_token = std::move(s.initial_access_token);
  auto h = std::make_shared<Handle>();
  h->shared = std::move(sh);
  return RefreshTokenManager(std::move(h));
}

AuthResult<RefreshTokenManager> RefreshTokenManager::shared(const std::string& source,
                                                            RefreshTokenSettings settings,
                                                            rt::Clock& clock,
                                                            rt::Clock* request_clock) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Handle>> live;
  std::lock_guard lock(mutex);
  for (auto it = live.begin(); it != live.end();) {
    it = it->second.expired() ? live.erase(it) : std::next(it);
  }
  if (auto it = live.find(source); it != live.end()) {
    if (auto h = it->second.lock()) return RefreshTokenManager(std::move(h));
  }
  auto made = make(std::move(settings), clock, request_clock);
  if (!made) return made;
  live[source] = made->handle_;
  return made;
}

AuthResult<std::string> RefreshTokenManager::get_token() const {
  const auto& sh = *handle_->shared;
  const std::uint64_t now = unix_seconds(*sh.clock);
  std::lock_guard lock(sh.mutex);
  if (!sh.cache || now >= sh.cache->exp) return std::unexpected(AuthError::GetTokenError{});
  return sh.cache->access_token;
}

asio::awaitable<AuthResult<void>> RefreshTokenManager::initialize() const {
  const auto handle = handle_;  // the state stays while this runs, whatever becomes of *this
  auto ex = co_await asio::this_coro::executor;
  auto& sh = *handle->shared;
  auto serial = co_await sh.init_lock.lock();
  std::optional<std::string> initial;
  {
    std::lock_guard lock(sh.mutex);
    if (sh.loop_running) co_return AuthResult<void>{};
    initial = std::exchange(sh.initial_access_token, std::nullopt);
  }
  bool seeded = false;
  if (initial) {
    const std::uint64_t now = unix_seconds(*sh.clock);
    auto exp = decode_token_exp(*initial);
    if (exp && *exp > now) {
      sh.store({*initial, sh.clock->now() + refresh_delay(*exp - now), *exp});
      log::debug(kRefreshTarget, "seeded token cache from initial access token", {{"exp", *exp}});
      seeded = true;
    } else {
      log::debug(kRefreshTarget, "initial access token is expired; fetching a new one");
    }
  }
  if (!seeded) {
    auto r = co_await sh.grant();
    if (!r) {
      log::error(kRefreshTarget, "failed to obtain initial OIDC token; re-run `kovactl login`",
                 {{"error", common::error_chain(r.error())}});
      co_return std::unexpected(r.error());
    }
  }
  std::lock_guard lock(handle->mutex);
  if (!handle->tasks) handle->tasks = std::make_unique<rt::JoinSet>(ex);
  {
    std::lock_guard state_lock(sh.mutex);
    sh.loop_running = true;
  }
  handle->tasks->spawn(refresh_loop(handle->shared, handle->stop), "refresh token loop");
  co_return AuthResult<void>{};
}

asio::awaitable<AuthResult<void>> RefreshTokenManager::refresh_token_grant() const {
  const auto shared = handle_->shared;
  co_return co_await shared->grant();
}

asio::awaitable<void> RefreshTokenManager::stop() const {
  handle_->stop.cancel();
  rt::JoinSet* tasks = nullptr;
  {
    std::lock_guard lock(handle_->mutex);
    tasks = handle_->tasks.get();
  }
  if (tasks) co_await tasks->join();
}

std::optional<CachedAccessToken> RefreshTokenManager::cached_token() const {
  std::lock_guard lock(handle_->shared->mutex);
  return handle_->shared->cache;
}

std::string RefreshTokenManager::current_refresh_token() const {
  std::lock_guard lock(handle_->shared->mutex);
  return handle_->shared->current_refresh_token;
}

const std::string& RefreshTokenManager::issuer() const {
  return handle_->shared->issuer;
}
const std::string& RefreshTokenManager::client_id() const {
  return handle_->shared->client_id;
}

bool RefreshTokenManager::loop_running() const {
  std::lock_guard lock(handle_->shared->mutex);
  return handle_->shared->loop_running;
}

}  // namespace parlanx::fabric::auth
