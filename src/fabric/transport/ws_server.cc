/*
 * Accepts WebSocket connections and hands each upgraded socket to a handler.
 * start_websocket_server checks the configuration, binds, fills one Shared record and spawns the
 * accept loop on the owner. The loop takes two places for each connection, one for set-up and one
 * for its live time, and spawns a task that runs the TLS handshake, the HTTP upgrade with decide
 * as its hook, and the handler. A drain or the handle's token ends the loop, which closes the
 * listener and joins its tasks before it reports through stopped(). Shared does not change once
 * the loop has it, so tasks read it without a lock.
 */
#include "fabric/transport/ws_server.h"

#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fabric/auth/jwt_middleware.h"
#include "fabric/transport/endpoint.h"
#include "fabric/transport/query_token.h"
#include "fabric/transport/server_auth.h"
#include "fabric/transport/tls_config.h"
#include "log/log.h"
#include "net/tcp.h"
#include "net/tls/tls_stream.h"
#include "net/ws/upgrade.h"
#include "rt/join_set.h"
#include "rt/select.h"
#include "rt/semaphore.h"

namespace parlanx::fabric::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kWsServerTarget = "kova_config::websocket::server";
// Limits a lasting accept failure to about 20 attempts, and as many warnings, a second.
constexpr rt::Duration kAcceptErrorPause = std::chrono::milliseconds(50);

std::string address_text(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Cuts to whole seconds, so 1500 ms reads "1s" and anything under a second reads "0s".
std::string duration_text(rt::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// The authentication of every request of a connection: none, Basic, or the token layers.
using UpgradeAuth =
    std::variant<std::monostate, BasicAuthCheck, std::shared_ptr<const auth::ServerAuthLayers>>;

// A semaphore kept alive by the permits taken from it, so a slot may outlive the server.
struct SharedSlot {
  // Declared before the permit on purpose: members are destroyed in reverse order, so the permit
  // goes back while its semaphore still exists.
  std::shared_ptr<rt::Semaphore> semaphore;
  rt::SemaphorePermit permit;
};
// Does not wait: nothing is returned when no permit is free. The shared pointer lets the slot
// travel through options and handler arguments, and the place is freed when the last holder drops
// it.
std::optional<std::shared_ptr<SharedSlot>> try_take(const std::shared_ptr<rt::Semaphore>& s) {
  auto permit = s->try_acquire();
  if (!permit) return std::nullopt;
  return std::make_shared<SharedSlot>(SharedSlot{s, *std::move(permit)});
}

// What the accept loop and every connection task share, read-only.
struct Shared {
  // Left at monostate when the configuration asks for no authentication; decide then checks only
  // the path.
  UpgradeAuth auth;
  std::string path;
  WebSocketAcceptHandler handler;
  // Empty for a plain ws endpoint; the connection task then skips the handshake.
  std::optional<net::tls::TlsContext> tls;
  WebSocketServerOptions options;
  std::size_t max_connections = 0;
  // Counts connections from the accept until their first message is in, or until set-up fails.
  std::shared_ptr<rt::Semaphore> setup_slots;
  // Counts connections from the accept until whoever received the AcceptedWebSocket lets its slot
  // go, so it also bounds those past set-up.
  std::shared_ptr<rt::Semaphore> live_slots;
  // A null clock in the options means the system clock.
  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }
};

// "/rpc?a=1" gives "/rpc", while "?a=1" and an empty target both give "/".
std::string_view target_path(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

// The decision on one request, before the upgrade checks: authentication first (so a request
// that fails it is answered 401 or 403 whatever its path), then the path.
asio::awaitable<std::optional<net::ws::Refusal>> decide(const Shared& s,
                                                        net::ws::UpgradeRequest& request) {
  if (auto* basic = std::get_if<BasicAuthCheck>(&s.auth)) {
    if (!basic->allows(net::http::header(request.headers, "authorization")))
      co_return net::ws::Refusal{401, {{"www-authenticate", "Basic"}}};
  } else if (auto* layers = std::get_if<std::shared_ptr<const auth::ServerAuthLayers>>(&s.auth)) {
    // Must run before the authorization header is read, so that what it changes in the request
    // counts in the decision. Basic authentication does not look at a query token.
    apply_query_token(request);
    auto deciding = (*layers)->decide(net::http::header(request.headers, "authorization"));
    auto decision = co_await std::move(deciding);
    // The layers choose the status of a refusal; no challenge header is added here, unlike for
    // Basic.
    if (auto* refuse = std::get_if<auth::AuthRefuse>(&decision))
      co_return net::ws::Refusal{refuse->status, {}};
  }
  // Logged only now: the query-token layer has run, and a token it left is masked.
  log::debug(kWsServerTarget, "websocket upgrade request",
             {{"target", redact_query_token(request.target)}});
  // The match is exact: a server on "/rpc" answers "/rpc/" with 404.
  if (target_path(request.target) != s.path) co_return net::ws::Refusal{404, {}};
  co_return std::nullopt;
}

using TlsResult = std::expected<std::unique_ptr<net::ByteStream>, net::NetError>;

asio::awaitable<void> websocket_connection_task(std::shared_ptr<const Shared> s,
                                                std::unique_ptr<net::ByteStream> stream,
                                                std::string remote,
                                                std::optional<std::string> local,
                                                std::shared_ptr<SharedSlot> setup_slot,
                                                std::shared_ptr<SharedSlot> live_slot) {
  // Each early return below destroys the task's frame, which closes the connection's stream and
  // gives back both slots, so no path has to release them by hand.
  if (s->tls) {
    auto handshake = net::tls::tls_accept(std::move(stream), *s->tls);
    auto expiring = s->clock().sleep(s->options.tls_handshake_timeout);
    auto ev = co_await rt::select(std::move(handshake), std::move(expiring));
    if (std::holds_alternative<rt::Elapsed>(ev)) {
      log::warn(kWsServerTarget, "websocket TLS handshake timed out",
                {{"timeout", duration_text(s->options.tls_handshake_timeout)}});
      co_return;
    }
    TlsResult& secured = std::get<TlsResult>(ev);
    if (!secured) {
      log::warn(kWsServerTarget, "websocket TLS accept error", {{"error", secured.error().text()}});
      co_return;
    }
    // From here on the upgrade reads and writes through the TLS stream; the plain one was moved
    // into the handshake.
    stream = std::move(*secured);
  }

  net::ws::ServerOptions http;
  // This limit starts after the TLS handshake, so set-up may take as long as both limits together.
  // The accept loop uses the same sum as its grace on a drain.
  http.time_limit = s->options.http_upgrade_timeout;
  http.clock = s->options.clock;
  http.websocket.max_message_size = s->options.max_message_size;
  http.websocket.max_first_message_size = s->options.max_first_message_size;
  http.websocket.clock = s->options.clock;
  // The place under the set-up cap goes with the WebSocket until its first message is in; a
  // failed upgrade gives it back with the options.
  http.websocket.until_first_message = std::move(setup_slot);
  // decide takes Shared by reference across suspension points. The captured pointer and the task's
  // own one keep it alive until the upgrade has ended.
  net::ws::UpgradeHook hook = [s](net::ws::UpgradeRequest& request) { return decide(*s, request); };
  auto upgrading = net::ws::server_upgrade(std::move(stream), std::move(hook), std::move(http));
  auto upgraded = co_await std::move(upgrading);
  if (!upgraded) {
    const auto& e = upgraded.error();
    // A timeout is a warning. A peer that left and a refused request are ordinary outcomes and are
    // not logged here; other failures go to debug.
    if (e.is<net::ws::WsError::Timeout>())
      log::warn(kWsServerTarget, "websocket HTTP upgrade timed out",
                {{"timeout", duration_text(s->options.http_upgrade_timeout)}});
    else if (!e.is<net::ws::WsError::EndOfStream>() && !e.is<net::ws::WsError::Refused>())
      log::debug(kWsServerTarget, "websocket HTTP connection closed with error",
                 {{"error", e.text()}});
    co_return;
  }
  // The handler is awaited inside the connection task, so one that is still running when the loop
  // ends is joined or aborted with it. The live slot moves along with the socket and is held by
  // the receiver from then on.
  auto handing = s->handler(AcceptedWebSocket{std::move(upgraded->socket), std::move(remote),
                                              std::move(local), std::move(live_slot)});
  co_await std::move(handing);
}

// A type of its own lets the loop tell an accept from a drain or a cancellation by the alternative
// that select returns.
struct AcceptResult {
  boost::system::error_code ec;
  tcp::socket socket;
};
asio::awaitable<AcceptResult> accept_one(tcp::acceptor& listener) {
  // as_tuple returns the error as a value instead of throwing, so a failed accept does not end the
  // loop.
  auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  co_return AcceptResult{ec, std::move(socket)};
}

}  // namespace

struct WebSocketServerHandle::State {
  rt::CancellationToken token;
  // Read from the bound listener, not from the configured endpoint text.
  std::string local_address;
  rt::CancellationToken stopped;  // cancelled once the accept loop and its connections ended
};

// Cancelling this token ends the accept loop, and also cuts short the grace of a drain in
// progress.
const rt::CancellationToken& WebSocketServerHandle::token() const {
  return state_->token;
}
const std::string& WebSocketServerHandle::local_address() const {
  return state_->local_address;
}
// The body runs only when awaited and reads the handle's state then, so the handle must outlive
// the wait.
asio::awaitable<void> WebSocketServerHandle::stopped() const {
  auto waiting = state_->stopped.cancelled();
  co_await std::move(waiting);
}

// Unset gives 1024, 50 gives 50, and 0 is raised to 1, since a cap of zero would turn away every
// client.
std::size_t websocket_connection_cap(const ServerConfig& config) {
  if (!config.max_concurrent_streams) return 1024;
  return std::max<std::size_t>(*config.max_concurrent_streams, 1);
}

namespace {

// Tells the handle that the accept loop has stopped when the loop goes, also when its owner
// stopped it before its end or before it ran.
struct StoppedOnExit {
  std::shared_ptr<WebSocketServerHandle::State> state;
  explicit StoppedOnExit(std::shared_ptr<WebSocketServerHandle::State> s) : state(std::move(s)) {}
  // Moving leaves the source's pointer null, so the temporaries on the way into the coroutine
  // frame do not signal a stop that has not happened; only the last holder does.
  StoppedOnExit(StoppedOnExit&&) = default;
  ~StoppedOnExit() {
    if (state) state->stopped.cancel();
  }
};

asio::awaitable<void> websocket_accept_loop(std::shared_ptr<const Shared> s, tcp::acceptor listener,
                                            rt::DrainSignal drain, rt::DrainSignal::Holder hold,
                                            StoppedOnExit on_exit) {
  // on_exit is a parameter, so it lives in the coroutine frame and this reference holds for the
  // whole loop.
  const auto& state = on_exit.state;
  auto ex = co_await asio::this_coro::executor;
  // The connections in set-up belong to the loop: it stops them before it ends.
  rt::JoinSet connections(ex);
  for (;;) {
    auto draining = drain.started();
    auto cancelled = state->token.cancelled();
    auto accepting = accept_one(listener);
    auto ev = co_await rt::select(std::move(draining), std::move(cancelled), std::move(accepting));
    if (std::holds_alternative<rt::Draining>(ev)) {
      log::debug(kWsServerTarget, "websocket server shutting down on drain");
      break;
    }
    if (std::holds_alternative<rt::Cancelled>(ev)) {
      log::debug(kWsServerTarget, "websocket server shutting down on cancellation token");
      break;
    }
    AcceptResult& got = std::get<AcceptResult>(ev);
    if (got.ec) {
      log::warn(kWsServerTarget, "websocket accept error", {{"error", got.ec.message()}});
      // A lasting failure (no descriptors left) would otherwise spin and flood the log; the
      // pause still gives way to a stop.
      auto pausing = s->clock().sleep(kAcceptErrorPause);
      auto draining_now = drain.started();
      auto cancelled_now = state->token.cancelled();
      // The result is not needed: after a drain or a cancellation the next round's select sees it
      // again and leaves the loop.
      co_await rt::select(std::move(pausing), std::move(draining_now), std::move(cancelled_now));
      continue;
    }
    boost::system::error_code ec;
    // The peer may already be gone, in which case the address is unknown. The connection still
    // goes on with an empty text, and the task finds the closed stream itself.
    auto remote_ep = got.socket.remote_endpoint(ec);
    std::string remote = ec ? std::string() : address_text(remote_ep);
    auto setup_slot = try_take(s->setup_slots);
    // The live place is tried only once a set-up place is held. If it fails, the set-up slot is
    // returned at the end of this round, so a turned-away client costs neither.
    auto live_slot = setup_slot ? try_take(s->live_slots) : std::nullopt;
    if (!setup_slot || !live_slot) {
      log::warn(kWsServerTarget, "websocket connection cap reached; rejecting client",
                {{"max_connections", std::to_string(s->max_connections)}, {"remote_addr", remote}});
      got.socket.close(ec);
      continue;
    }
    std::optional<std::string> local;
    if (auto ep = got.socket.local_endpoint(ec); !ec) local = address_text(ep);
    got.socket.set_option(tcp::no_delay(true), ec);
    connections.spawn(
        websocket_connection_task(s, net::make_tcp_stream(std::move(got.socket)), std::move(remote),
                                  std::move(local), *std::move(setup_slot), *std::move(live_slot)),
        "websocket connection");
  }
  boost::system::error_code ignored;
  // Closed before the wait below, so no new client gets in while the remaining ones finish.
  listener.close(ignored);
  // On a drain, connections in set-up get the time their set-up may take; on the token, or
  // once that is over, they are stopped. Either way none runs once the loop has ended.
  if (drain.is_started() && !state->token.is_cancelled()) {
    const rt::Duration grace = s->options.tls_handshake_timeout + s->options.http_upgrade_timeout;
    auto joining = connections.join_within(s->clock(), grace);
    auto cancelled = state->token.cancelled();
    co_await rt::select(std::move(joining), std::move(cancelled));
  }
  connections.abort_all();
  // Aborting only asks the tasks to stop; the join waits until they have. The hold is released
  // after it, so it covers the connection tasks as well as the loop.
  co_await connections.join();
  hold.release();
  state->stopped.cancel();
}

}  // namespace

asio::awaitable<std::expected<WebSocketServerHandle, ConfigError>> start_websocket_server(
    const ServerConfig& config, WebSocketAcceptHandler handler, rt::DrainSignal drain,
    rt::Owner owner, WebSocketServerOptions options) {
  using Kind = ConfigError::Kind;
  auto fail = [](ConfigError e) { return std::unexpected(std::move(e)); };
  log::debug(kWsServerTarget, "starting dataplane server", {{"config", display_text(config)}});
  if (!websocket_scheme(config))
    co_return fail(ConfigError::with(Kind::WebSocketServerUnsupportedTransport));
  auto endpoint = parse_websocket_endpoint(config.endpoint);
  if (!endpoint) co_return fail(endpoint.error());
  auto ex = co_await asio::this_coro::executor;
  // Scheme and TLS settings must agree both ways. A secure endpoint without TLS is refused, and so
  // is a plain endpoint with TLS settings, which would otherwise be served unencrypted despite
  // them.
  if (endpoint->secure && config.tls_setting.insecure)
    co_return fail(ConfigError::with(Kind::WebSocketServerTlsMissing));
  if (!endpoint->secure && !config.tls_setting.insecure)
    co_return fail(ConfigError::with(Kind::WebSocketServerTlsUnexpected));
  // ALPN offers only "http/1.1", the protocol in which the upgrade request is made.
  auto tls = load_server_tls_config(config.tls_setting, ex, {"http/1.1"});
  if (!tls) co_return fail(ConfigError::from(tls.error()));
  std::string host = endpoint->host;
  // An IPv6 host needs its brackets back before the port is added: "::1" with port 8080 becomes
  // "[::1]:8080".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  auto listener = net::bind_listener(ex, host + ":" + std::to_string(endpoint->port));
  if (!listener) {
    std::error_code os = listener.error().os_error();
    co_return fail(
        ConfigError::carrying(Kind::Bind, {os ? os.message() : listener.error().text()}));
  }
  auto shared = std::make_shared<Shared>();
  // Whether the listener is on loopback is taken from the address really bound, not from the host
  // text. BasicAuthCheck::make gets both facts and can refuse to start the server.
  ListenerSecurity security{tls->has_value(), listener->local_endpoint().address().is_loopback()};
  if (auto* basic = std::get_if<config::basic::Config>(&config.auth)) {
    auto check = BasicAuthCheck::make(*basic, security);
    if (!check) co_return fail(check.error());
    shared->auth = *std::move(check);
  } else if (!std::holds_alternative<ServerAuthNone>(config.auth)) {
    auto layers = build_token_auth_layers(config.auth, ex, options.clock);
    if (!layers) co_return fail(layers.error());
    shared->auth = std::make_shared<const auth::ServerAuthLayers>(std::move(layers->verifier),
                                                                  std::move(layers->policy));
  }
  shared->path = endpoint->path;
  shared->handler = std::move(handler);
  if (*tls) shared->tls = **tls;
  shared->max_connections = websocket_connection_cap(config);
  shared->setup_slots = std::make_shared<rt::Semaphore>(shared->max_connections);
  shared->live_slots = std::make_shared<rt::Semaphore>(options.max_live_connections);
  // Moved only now, because the clock and max_live_connections are read from the options above.
  shared->options = std::move(options);

  auto state = std::make_shared<WebSocketServerHandle::State>();
  state->local_address = address_text(listener->local_endpoint());
  log::info(kWsServerTarget, "dataplane server started", {{"endpoint", config.endpoint}});
  // Taken before the spawn and before drain is moved away, so a drain that starts before the loop
  // first runs already counts it.
  auto hold = drain.hold();
  // The accept loop is one of its owner's tasks; the handle sees it end through stopped().
  // The loop owns and joins its connections.
  owner.spawn(websocket_accept_loop(std::move(shared), *std::move(listener), std::move(drain),
                                    std::move(hold), StoppedOnExit(state)),
              "websocket accept loop");
  co_return WebSocketServerHandle(std::move(state));
}

}  // namespace parlanx::fabric::transport
