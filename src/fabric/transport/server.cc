/*
 * Turns a server configuration into a running gRPC server and reports how it ended. Set-up checks
 * the configuration, loads TLS, binds the listener, wraps the routes in the chosen authentication
 * and spawns the main loop on the owner. The loop and the returned handle share one state object,
 * through which the handle can cancel the server and learn its end. Every way out of the loop,
 * destruction before it finishes included, goes through one report that takes effect once.
 */
#include "fabric/transport/server.h"

#include <openssl/sha.h>

#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/error.h"
#include "crypto/ct/ct.h"
#include "fabric/transport/endpoint.h"
#include "fabric/transport/metadata_mask.h"
#include "fabric/transport/server_auth.h"
#include "fabric/transport/tls_config.h"
#include "log/log.h"
#include "net/tcp.h"
#include "rt/join_set.h"
#include "rt/select.h"

namespace parlanx::fabric::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServerTarget = "kova_config::grpc::server";

// The failure that ended serving: "transport error", caused by the listener's error.
struct ServeFailure {
  std::string cause;
  std::string text() const { return "transport error"; }
  std::vector<std::string> cause_chain() const { return {cause}; }
};

// Writes an optional number as "Some(16)" or "None" for the configuration's log text.
std::string opt(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string opt(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string duration_debug(const config::Duration& d) {
  return "DurationString(" + config::format_duration_string(d) + ")";
}

// Gives the 32 raw digest bytes, not hex, so two results have equal length whatever the length of
// the inputs.
std::string sha256(std::string_view s) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Answers 401 with a Basic challenge when the check refuses the call's authorization metadata; the
// next handler does not run then.
class BasicAuthLayer final : public net::grpc::Layer {
 public:
  BasicAuthLayer(BasicAuthCheck check, std::unique_ptr<const net::grpc::Handler> next)
      : Layer(std::move(next)), check_(std::move(check)) {}
  asio::awaitable<net::grpc::Reply> handle(net::grpc::ServerCall& call) const override {
    if (!check_.allows(net::grpc::metadata_get(call.head().metadata, "authorization")))
      co_return net::grpc::HttpReply{401, {{"www-authenticate", "Basic"}}};
    co_return co_await pass(call);
  }

 private:
  BasicAuthCheck check_;
};

// A handler that hands every call to a shared one (the route table stays shared).
class SharedHandler final : public net::grpc::Handler {
 public:
  // The authentication layers take sole ownership of the handler they wrap, while the routes are
  // held by shared pointer. This adapter is the piece that can be owned alone, and it keeps the
  // routes alive as long as the layer lives.
  explicit SharedHandler(std::shared_ptr<const net::grpc::Handler> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<net::grpc::Reply> handle(net::grpc::ServerCall& call) const override {
    return inner_->handle(call);
  }

 private:
  std::shared_ptr<const net::grpc::Handler> inner_;
};

bool is_loopback(const asio::ip::tcp::endpoint& ep) {
  return ep.address().is_loopback();
}

}  // namespace

std::string debug_text(const KeepaliveServerParameters& k) {
  return config::debug::record(
      "KeepaliveServerParameters",
      {{"max_connection_idle", duration_debug(k.max_connection_idle)},
       {"max_connection_age", duration_debug(k.max_connection_age)},
       {"max_connection_age_grace", duration_debug(k.max_connection_age_grace)},
       {"time", duration_debug(k.time)},
       {"timeout", duration_debug(k.timeout)}});
}

std::string debug_text(const ServerAuthenticationConfig& a) {
  if (std::holds_alternative<ServerAuthNone>(a)) return "None";
  // The visitor is compiled for each alternative, so the branch for ServerAuthNone is needed to
  // keep the conversion to AuthenticationConfig from being instantiated for it.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ServerAuthNone>) {
          return "None";
        } else {
          return config::debug_text(config::AuthenticationConfig(c));
        }
      },
      a);
}

bool websocket_scheme(const ServerConfig& c) {
  return is_websocket_endpoint(c.endpoint);
}

// The result goes to the log, so metadata passes through mask_metadata before it is written.
std::string display_text(const ServerConfig& c) {
  std::string metadata = "None";
  if (c.metadata) metadata = "Some(" + config::debug_text(mask_metadata(*c.metadata)) + ")";
  return config::debug::record(
      "ServerConfig",
      {{"endpoint", c.endpoint},
       {"transport", websocket_scheme(c) ? "Websocket" : "Grpc"},
       {"tls_setting", config::debug_text(c.tls_setting)},
       {"http2_only", config::debug::flag(c.http2_only)},
       {"max_frame_size", opt(c.max_frame_size)},
       {"max_concurrent_streams", opt(c.max_concurrent_streams)},
       {"max_header_list_size", opt(c.max_header_list_size)},
       {"read_buffer_size", opt(c.read_buffer_size)},
       {"write_buffer_size", opt(c.write_buffer_size)},
       {"keepalive", debug_text(c.keepalive)},
       {"auth", debug_text(c.auth)},
       {"metadata", metadata},
       {"require_header_mac", config::debug::flag(c.require_header_mac)},
       {"negotiation_timeout_secs", std::to_string(c.negotiation_timeout_secs)},
       {"link_hmac_poll_interval_ms", std::to_string(c.link_hmac_poll_interval_ms)}});
}

std::shared_ptr<const net::grpc::Router> build_grpc_routes(std::vector<GrpcService> services) {
  auto router = std::make_shared<net::grpc::Router>();
  // The closing slash ends the service name: "/pkg.Echo/" is not a prefix of a path under
  // "/pkg.EchoTwo/". The handlers are moved out of the vector, which is why it is taken by value.
  for (auto& s : services) router->add_prefix("/" + s.name + "/", std::move(s.handler));
  return router;
}

// Maps the configuration's own limits and keepalive times; the frame size is the one value that
// can fail here. The caller adds the clock and the remaining limits afterwards.
std::expected<net::grpc::ServerOptions, ConfigError> build_grpc_server_settings(
    const ServerConfig& c) {
  net::grpc::ServerOptions o;
  // The configured stream limit becomes the limit on concurrent requests. The stream limit of the
  // server options is set separately in setup_grpc_server, from the set-up options.
  o.max_concurrent_requests = c.max_concurrent_streams;
  if (c.max_frame_size) {
    // Only 1 to 15 MiB give a frame size HTTP/2 allows (16 KiB to 16 MiB - 1); the value is
    // checked before it is multiplied, so no product can wrap around into the range.
    if (*c.max_frame_size < 1 || *c.max_frame_size > 15)
      return std::unexpected(ConfigError::invalid_max_frame_size(*c.max_frame_size));
    // The configured number is in MiB: 4 becomes 4,194,304 bytes, and the largest accepted value,
    // 15, becomes 15,728,640. An unset size leaves the default of ServerOptions in place.
    o.max_frame_size = *c.max_frame_size * 1'048'576u;
  }
  o.max_header_list_size = c.max_header_list_size;
  o.keepalive_interval = to_rt(c.keepalive.time);
  o.keepalive_timeout = to_rt(c.keepalive.timeout);
  o.max_connection_age = to_rt(c.keepalive.max_connection_age);
  return o;
}

// Credentials are checked before the listener, so an empty user name is reported even on a
// listener that would be refused too. Either TLS or a loopback address is enough for the listener.
// The digest of the full header value is kept instead of the value itself.
std::expected<BasicAuthCheck, ConfigError> BasicAuthCheck::make(const config::basic::Config& c,
                                                                ListenerSecurity listener) {
  auto value = config::basic_authorization(c);  // refuses an empty user name, then password
  if (!value) return std::unexpected(ConfigError::from(value.error()));
  if (!listener.tls && !listener.loopback)
    return std::unexpected(ConfigError::with(ConfigError::Kind::BasicAuthWithoutTls));
  return BasicAuthCheck(sha256(*value));
}

bool BasicAuthCheck::allows(std::optional<std::string_view> authorization) const {
  // A missing header is refused at once. A present one has to match the expected value byte for
  // byte, the scheme word included, since the digest covers all of it.
  if (!authorization) return false;
  // Digests of equal length compared in constant time: neither the bytes nor the length of the
  // expected value show in the time a refusal takes.
  return crypto::ct::ct_equal(sha256(*authorization), expected_digest_);
}

std::unique_ptr<const net::grpc::Handler> basic_auth_layer(
    BasicAuthCheck check, std::unique_ptr<const net::grpc::Handler> next) {
  return std::make_unique<BasicAuthLayer>(std::move(check), std::move(next));
}

// Without authentication the routes come back unwrapped. Otherwise the Basic check or the token
// layers are built first, and the routes are moved into a SharedHandler only once that has
// succeeded. The executor and clock serve token authentication alone.
std::expected<std::shared_ptr<const net::grpc::Handler>, ConfigError> build_server_auth_layer(
    const ServerAuthenticationConfig& auth, ListenerSecurity listener,
    std::shared_ptr<const net::grpc::Handler> routes, asio::any_io_executor ex, rt::Clock* clock) {
  if (std::holds_alternative<ServerAuthNone>(auth)) return routes;
  if (const auto* basic = std::get_if<config::basic::Config>(&auth)) {
    auto check = BasicAuthCheck::make(*basic, listener);
    if (!check) return std::unexpected(check.error());
    return std::shared_ptr<const net::grpc::Handler>(
        basic_auth_layer(*std::move(check), std::make_unique<SharedHandler>(std::move(routes))));
  }
  auto layers = build_token_auth_layers(auth, std::move(ex), clock);
  if (!layers) return std::unexpected(layers.error());
  return std::shared_ptr<const net::grpc::Handler>(
      wrap_with_token_auth(*std::move(layers), std::make_unique<SharedHandler>(std::move(routes))));
}

// ---- the running server ------------------------------------------------------------------

struct ServerHandle::State {
  // Works in both directions: cancelling it stops the main loop, and report cancels it when the
  // server has ended for another reason.
  rt::CancellationToken token;
  std::string local_address;
  rt::CancellationToken finished;  // cancelled once the loop has ended
  // Guards end, which the loop writes while handles may be reading it.
  mutable std::mutex mu;
  std::optional<ServerEnd> end;
};

const rt::CancellationToken& ServerHandle::token() const {
  return state_->token;
}
const std::string& ServerHandle::local_address() const {
  return state_->local_address;
}

// Empty while the server still runs; afterwards a copy of the recorded end.
std::optional<ServerEnd> ServerHandle::end() const {
  std::lock_guard lock(state_->mu);
  return state_->end;
}

asio::awaitable<ServerEnd> ServerHandle::ended() const {
  // Once this wait is over, end is set, because report stores it before cancelling finished; that
  // order is what makes the dereference below valid. The wait reads state_ through the handle, so
  // the handle must stay alive until it completes.
  co_await state_->finished.cancelled();
  std::lock_guard lock(state_->mu);
  co_return *state_->end;
}

namespace {

// Everything the main loop needs, held by the coroutine through a shared pointer. When the
// coroutine frame goes away, finished or not, the destructor closes the listener and makes sure an
// end is reported.
struct Running {
  std::shared_ptr<net::grpc::Server> server;
  asio::ip::tcp::acceptor listener;
  net::AcceptOptions accept;
  rt::DrainSignal drain;
  // Taken from the drain signal at set-up and released in report.
  rt::DrainSignal::Holder hold;
  std::shared_ptr<ServerHandle::State> state;
  ServerSetupOptions options;
  bool reported = false;

  // report tells the handle (and on_end) how the server ended, once.
  void report(const ServerEnd& end) {
    // The loop reports first on a normal run, and the destructor reports again later; this check
    // keeps that second call from replacing the real end with Cancelled.
    if (reported) return;
    reported = true;
    hold.release();
    // Every copy of the token tells that the server is gone, however it ended.
    state->token.cancel();
    {
      // The lock covers the assignment alone, so the on_end callback below can call end() on a
      // handle without blocking on a mutex its own thread holds.
      std::lock_guard lock(state->mu);
      state->end = end;
    }
    // Runs before finished is cancelled, so the callback has returned by the time that signal
    // releases those waiting in ended(). It must not throw: report is also called from the
    // destructor, where an exception would terminate the process.
    if (options.on_end) options.on_end(end);
    state->finished.cancel();
  }

  // A loop that its owner stopped before its end (or before it ran) is a cancelled server.
  ~Running() {
    // The error_code overload keeps close from throwing inside the destructor. After a normal run
    // the listener is already closed and the report below does nothing.
    boost::system::error_code ignored;
    listener.close(ignored);
    report(ServerEnd{ServerEnd::How::Cancelled, std::nullopt});
  }
};

// Waits for the first of three events: serving ends by itself, the drain starts, or the token is
// cancelled. Each leads through the same shutdown, and the event that won only decides which end
// is reported.
asio::awaitable<void> grpc_server_main_loop(std::shared_ptr<Running> r) {
  log::debug(kServerTarget, "starting server main loop");
  auto ev = co_await rt::select(r->server->serve(r->listener, r->accept), r->drain.started(),
                                r->state->token.cancelled());
  // Serving stops first: the listener closes, then the connections get the grace to finish.
  boost::system::error_code ignored;
  r->listener.close(ignored);
  // Waited for before the report, so whoever sees the server's end knows that this shutdown has
  // already run.
  co_await r->server->shutdown(r->options.shutdown_grace);
  ServerEnd end;
  if (auto* served = std::get_if<std::error_code>(&ev)) {
    const std::error_code ec = *served;
    // A cancelled accept, or no error at all, counts as an ordinary shutdown. Any other code is a
    // failure and is the one case that fills in end.error.
    if (!ec || ec == std::errc::operation_canceled) {
      end.how = ServerEnd::How::Shutdown;
      log::debug(kServerTarget, "server shutdown");
    } else {
      end.how = ServerEnd::How::Failed;
      end.error = common::error_chain(ServeFailure{ec.message()});
      log::error(kServerTarget, "server error", {{"error", *end.error}});
    }
  } else if (std::holds_alternative<rt::Draining>(ev)) {
    end.how = ServerEnd::How::Drained;
    log::debug(kServerTarget, "shutting down server");
  } else {
    end.how = ServerEnd::How::Cancelled;
    log::debug(kServerTarget, "cancellation token triggered: shutting down server");
  }
  r->report(end);
}

}  // namespace

// Steps that need no socket come first, so a bad configuration is refused before a port is opened.
// The body does not start until the result is awaited, and config is taken by reference, so it
// must still be alive then. An error at any step returns before the main loop is spawned.
asio::awaitable<std::expected<ServerHandle, ConfigError>> setup_grpc_server(
    const ServerConfig& config, std::shared_ptr<const net::grpc::Handler> routes,
    rt::DrainSignal drain, rt::Owner owner, ServerSetupOptions options) {
  using Kind = ConfigError::Kind;
  auto fail = [](ConfigError e) { return std::unexpected(std::move(e)); };
  log::debug(kServerTarget, "server configured: setting it up", {{"self", display_text(config)}});
  if (websocket_scheme(config))
    co_return fail(ConfigError::with(Kind::GrpcServerUnsupportedTransport));
  if (config.endpoint.empty()) co_return fail(ConfigError::with(Kind::MissingEndpoint));
  // Tested before the address is parsed, so that a Unix socket path gets its own error and not the
  // general parse error.
  if (config.endpoint.size() >= 7 && config.endpoint.starts_with("unix://"))
    co_return fail(ConfigError::with(Kind::UnixSocketUnsupported));
  // The parsed address serves as a syntax check; binding below takes the endpoint text again.
  auto address = net::parse_socket_address(config.endpoint);
  if (!address)
    co_return fail(ConfigError::carrying(Kind::EndpointParse, {"invalid socket address syntax"},
                                         "AddrParseError(Socket)"));
  auto settings = build_grpc_server_settings(config);
  if (!settings) co_return fail(settings.error());
  settings->clock = options.clock;
  settings->max_receive_message = options.max_message_size;
  settings->max_concurrent_streams = options.max_concurrent_streams;
  settings->first_stream_timeout = options.first_stream_timeout;
  settings->unvouched_idle = options.unvouched_idle;
  auto ex = co_await asio::this_coro::executor;
  // An empty result inside a success means the listener runs in clear text. Loading comes before
  // binding, so settings that fail to load leave no port open.
  auto tls = load_server_tls_config(config.tls_setting, ex, {"h2"});
  if (!tls) co_return fail(ConfigError::from(tls.error()));
  auto listener = net::bind_listener(ex, config.endpoint);
  if (!listener) {
    // The operating system's message is preferred when there is an error code; otherwise the
    // listener error's own text is carried.
    std::error_code os = listener.error().os_error();
    co_return fail(
        ConfigError::carrying(Kind::Bind, {os ? os.message() : listener.error().text()}));
  }
  // Loopback is judged by the address the socket is really bound to. This is why the
  // authentication layer, which may refuse Basic over clear text, is built after the bind.
  ListenerSecurity security{tls->has_value(), is_loopback(listener->local_endpoint())};
  auto handler =
      build_server_auth_layer(config.auth, security, std::move(routes), ex, options.clock);
  if (!handler) co_return fail(handler.error());  // the listener closes as it goes

  auto state = std::make_shared<ServerHandle::State>();
  {
    // Asked of the bound socket, so an endpoint with port 0 shows the port the system picked. IPv6
    // addresses get brackets to keep the port apart, as in "[::1]:50051".
    auto ep = listener->local_endpoint();
    state->local_address = ep.address().is_v6()
                               ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                               : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  net::AcceptOptions accept;
  if (*tls) accept.tls = **tls;
  // These limits are copied out here because options is moved into Running further down.
  accept.handshake_timeout = options.handshake_timeout;
  accept.first_byte_timeout = options.first_byte_timeout;
  accept.max_in_setup = options.max_in_setup;
  // A burst of clients may keep one another in set-up for seconds (each side's handshakes take
  // their turn): a place is taken back only from a connection in set-up for half the handshake
  // time limit.
  accept.evictable_after = options.handshake_timeout / 2;
  accept.nodelay = true;  // small replies go out at once, as the client's requests do
  accept.clock = options.clock;
  auto server = std::make_shared<net::grpc::Server>(*std::move(handler), *settings, ex);
  // Made in place: Running reports its end as it goes, so it is never moved.
  std::shared_ptr<Running> running(new Running{std::move(server), *std::move(listener),
                                               std::move(accept), drain, drain.hold(), state,
                                               std::move(options)});
  // The main loop is one of its owner's tasks; the handle sees it end through ended(). The
  // loop joins the server's connections before it ends.
  owner.spawn(grpc_server_main_loop(std::move(running)), "grpc server main loop");
  // Running has its own reference to the state, so the handle can still read the end after the
  // loop and its Running are gone.
  co_return ServerHandle(std::move(state));
}

}  // namespace parlanx::fabric::transport
