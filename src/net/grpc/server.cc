#include "net/grpc/server.h"

#include <atomic>

#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/grpc/h2_core.h"
#include "net/log_budget.h"
#include "net/scoped_count.h"
#include "net/server_shell.h"
#include "rt/cancellation.h"
#include "rt/drain.h"
#include "rt/join_set.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "rt/strand.h"

namespace parlanx::net::grpc {

namespace asio = boost::asio;
using detail::CallState;
using detail::HeaderList;

namespace {
constexpr std::string_view kTarget = "parlanx::net::grpc::server";
}  // namespace

struct Server::State {
  State(std::shared_ptr<const Handler> s, ServerOptions o, asio::any_io_executor ex)
      : service(std::move(s)), options(o), shell(ex), calls(std::move(ex)) {}

  std::shared_ptr<const Handler> service;
  const ServerOptions options;
  // Each connection's task and its watcher; the drain: take nothing new, close once idle.
  ServerShell shell;
  rt::JoinSet calls;             // each call's task and its deadline timer
  rt::CancellationToken cancel;  // the grace is over: close and stop now
  net::LogBudget refused_streams{std::chrono::seconds(1)};

  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }
};

namespace detail {

class ServerConnection final : public H2Core {
 public:
  ServerConnection(std::unique_ptr<ByteStream> stream, Strand strand,
                   std::shared_ptr<Server::State> state, SetupSlot setup)
      : H2Core(std::move(stream), std::move(strand), state->clock()),
        state_(std::move(state)),
        setup_(std::move(setup)) {
    if (auto limit = state_->options.max_concurrent_requests) slots_.emplace(*limit);
    // Until it has proven itself, a newer connection may take this one's place.
    setup_.on_evict([evicted = evicted_] { evicted.cancel(); });
    vouch_->on_first_vouch = setup_.releaser();
  }

  void start() {
    const ServerOptions& o = state_->options;
    std::vector<nghttp2_settings_entry> settings{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow}};
    if (o.max_concurrent_streams != 0)
      settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams});
    if (o.max_frame_size) {
      std::uint32_t v = std::clamp<std::uint32_t>(*o.max_frame_size, 16384, 16777215);
      settings.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, v});
    }
    if (o.max_header_list_size)
      settings.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, *o.max_header_list_size});
    start_session(Role::Server, settings, kConnectionWindow);
  }

  Server::State& state() { return *state_; }
  /// evicted is cancelled when the acceptor took the connection back, not proven yet, to make
  /// room for a newer one.
  const rt::CancellationToken& evicted() const { return evicted_; }
  /// opened_stream tells whether the client has opened a stream yet (read on the strand).
  bool opened_stream() const { return opened_stream_; }
  /// vouched tells whether a call has vouched for the connection (from any thread).
  bool vouched() const { return vouch_->vouched.load(std::memory_order_acquire); }
  ConnectionVouch vouch() const { return ConnectionVouch(vouch_); }
  /// idle_since: when the last open stream ended (read on the strand, with no stream open).
  rt::TimePoint idle_since() const { return idle_since_; }

  // Sends the response head (":status" 200 and the initial metadata) with a data source.
  void send_head(CallState& st, const Metadata& initial) {
    if (st.head_sent || st.closed || dead()) return;
    st.head_sent = true;
    HeaderList h;
    h.add(":status", "200");
    h.add("content-type", "application/grpc");
    for (const auto& [k, v] : initial) h.add(k, v);
    nghttp2_data_provider prd = data_provider(st);
    nghttp2_submit_response(session(), st.id, h.data(), h.size(), &prd);
    kick();
  }

  // Ends the call with `status`: trailers after the data, or one trailers-only head.
  void finish(CallState& st, const Metadata& initial, const Status& status) {
    if (st.final_status) return;
    st.final_status = status;
    if (st.closed || dead()) return;
    std::vector<std::pair<std::string, std::string>> trailers;
    trailers.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
    if (!status.message.empty())
      trailers.emplace_back("grpc-message", percent_encode(status.message));
    for (const auto& kv : status.trailers) trailers.push_back(kv);
    if (!st.head_sent) {
      st.head_sent = true;
      st.local_ended = true;
      HeaderList h;
      h.add(":status", "200");
      h.add("content-type", "application/grpc");
      for (const auto& [k, v] : initial) h.add(k, v);
      for (const auto& [k, v] : trailers) h.add(k, v);
      nghttp2_submit_response(session(), st.id, h.data(), h.size(), nullptr);
    } else {
      st.pending_trailers = std::move(trailers);
      st.has_trailers = true;
      st.local_ended = true;
      resume(st);
    }
    kick();
    st.signal.notify();
  }

  // Answers with a raw HTTP status and an empty body; only before anything was sent.
  void reply_raw(CallState& st, const HttpReply& reply) {
    if (st.final_status) return;
    st.final_status = Status::with(code_from_http_status(reply.status));
    if (st.closed || dead()) return;
    st.head_sent = true;
    st.local_ended = true;
    HeaderList h;
    h.add(":status", std::to_string(reply.status));
    for (const auto& [k, v] : reply.headers) h.add(k, v);
    nghttp2_submit_response(session(), st.id, h.data(), h.size(), nullptr);
    kick();
    st.signal.notify();
  }

 protected:
  void on_begin_headers(const nghttp2_frame& frame) override {
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return;
    if (!opened_stream_) {
      opened_stream_ = true;
      // It has asked for something. Where calls vouch for their connection, it has proven
      // nothing yet: it gives its place in set-up up and waits for a call's word.
      if (state_->options.unvouched_idle)
        setup_.await_vouch();
      else
        setup_.release();
    }
    // Until a call vouches for the connection, nothing is known of its client: a call's first
    // message (its greeting) is held to a short length.
    const ServerOptions& o = state_->options;
    const std::size_t max_first =
        o.unvouched_idle && !vouched() ? o.max_unvouched_first_message : 0;
    auto st = std::make_shared<CallState>(o.max_receive_message, max_first);
    st->id = frame.hd.stream_id;
    streams_[st->id] = st;
  }

  void on_headers_done(CallState& st, const nghttp2_frame&) override {
    auto it = streams_.find(st.id);
    if (it == streams_.end()) return;
    auto self = std::static_pointer_cast<ServerConnection>(shared_from_this());
    state_->calls.spawn_on(strand(), serve_call(self, it->second), "grpc call");
  }

  void on_body_done(CallState&) override {}

  void on_stream_closed() override {
    if (streams_.empty()) idle_since_ = clock().now();
  }

  std::size_t max_header_list() const override {
    return state_->options.max_header_list_size.value_or(0);
  }

  void on_frame_sent(const nghttp2_frame& frame) override {
    // The library refuses a stream past the announced limit alone; a client that goes on past
    // the limit it acknowledged loses the connection. Either way, one line a second at most.
    const bool refused_stream = frame.hd.type == NGHTTP2_RST_STREAM &&
                                frame.rst_stream.error_code == NGHTTP2_REFUSED_STREAM;
    const bool refused_connection =
        frame.hd.type == NGHTTP2_GOAWAY && frame.goaway.error_code == NGHTTP2_PROTOCOL_ERROR &&
        std::string_view(reinterpret_cast<const char*>(frame.goaway.opaque_data),
                         frame.goaway.opaque_data_len)
                .find("max concurrent streams") != std::string_view::npos;
    if (!refused_stream && !refused_connection) return;
    if (auto left_out = state_->refused_streams.admit(clock().now()))
      log::warn(kTarget, "refusing a stream over the concurrent-stream limit",
                {{"peer", peer()},
                 {"limit", state_->options.max_concurrent_streams},
                 {"connection_closed", refused_connection},
                 {"left_out", *left_out}});
  }

 private:
  // Ends the call with DeadlineExceeded at `deadline`, unless `done` (the call's end, or the
  // server's cancellation) comes first.
  static asio::awaitable<void> deadline_watchdog(std::shared_ptr<ServerConnection> self,
                                                 std::shared_ptr<CallState> st,
                                                 rt::TimePoint deadline,
                                                 rt::CancellationToken done) {
    auto ended = done.cancelled();
    auto expiring = self->clock().sleep_to(deadline);
    auto ev = co_await rt::select(std::move(ended), std::move(expiring));
    if (std::holds_alternative<rt::Cancelled>(ev) || st->final_status) co_return;
    // The client may still be sending: once the status is out, it is asked to stop.
    st->stop_peer_after_end = true;
    self->finish(*st, {}, Status::with(Code::DeadlineExceeded, "Deadline Exceeded"));
  }

  RequestHead take_head(CallState& st) const {
    RequestHead head;
    for (auto& [k, v] : st.headers) {
      if (k == ":method")
        head.method = std::move(v);
      else if (k == ":path")
        head.path = std::move(v);
      else if (k == ":authority")
        head.authority = std::move(v);
      else if (k == ":scheme")
        head.scheme = std::move(v);
      else if (!k.empty() && k[0] != ':')
        head.metadata.emplace_back(std::move(k), std::move(v));
    }
    // Every header is moved out: their array goes too, not held for the call's life.
    Metadata().swap(st.headers);
    head.remote_address = peer();
    head.tls = tls_peer();
    return head;
  }

  // One call, from its head to its status: a slot among the connection's concurrent calls, the
  // deadline's timer, then the chain.
  static asio::awaitable<void> serve_call(std::shared_ptr<ServerConnection> self,
                                          std::shared_ptr<CallState> st) {
    std::optional<rt::SemaphorePermit> slot;
    if (self->slots_) {
      slot.emplace(co_await self->slots_->acquire());
      if (st->closed || self->dead()) co_return;
    }
    Server::State& state = *self->state_;
    // The head goes straight into the call (the request's headers wait in its state until then,
    // its trailers apart): no copy of it takes room in this frame for the call's life.
    ServerCall call(st, self, self->take_head(*st));
    const rt::CancellationToken done = state.cancel.child();
    watch_deadline(self, st, call, done);
    Reply reply;
    try {
      reply = co_await state.service->handle(call);
    } catch (const std::exception& e) {
      reply = handler_failed(call, e);
    }
    if (state.cancel.is_cancelled()) {
      // The grace is over: the connection closes at once, with no status for what was cut off
      // (whichever of the handler's end and the connection's close comes first).
      self->fail(NetError::closed("the server shut down"));
      done.cancel();
      co_return;
    }
    call.finish(reply);
    done.cancel();
  }

  // What serve_call does before and after the handler, in plain functions: what they build has
  // no room in the call's frame, which lives as long as the call.

  // Watches the call's deadline when its head gives one (grpc-timeout).
  static void watch_deadline(const std::shared_ptr<ServerConnection>& self,
                             const std::shared_ptr<CallState>& st, ServerCall& call,
                             const rt::CancellationToken& done) {
    auto t = metadata_get(call.head().metadata, "grpc-timeout");
    if (!t) return;
    auto d = parse_timeout(*t);
    if (!d) return;
    const rt::TimePoint deadline = rt::deadline_after(self->clock().now(), *d);
    call.set_deadline(deadline);
    self->state_->calls.spawn_on(self->strand(), deadline_watchdog(self, st, deadline, done),
                                 "grpc deadline");
  }

  static Reply handler_failed(const ServerCall& call, const std::exception& e) {
    log::debug(kTarget, "handler failed", {{"path", call.head().path}, {"error", e.what()}});
    return Status::with(Code::Unknown, "handler failed");
  }

  std::shared_ptr<Server::State> state_;
  std::optional<rt::Semaphore> slots_;  // with max_concurrent_requests
  SetupSlot setup_;                     // released at the first stream, or once vouched for
  rt::CancellationToken evicted_;
  bool opened_stream_ = false;
  std::shared_ptr<ConnectionVouch::State> vouch_ = std::make_shared<ConnectionVouch::State>();
  rt::TimePoint idle_since_{};
};

}  // namespace detail

// --- ServerCall ------------------------------------------------------------------------------

ServerCall::ServerCall(std::shared_ptr<CallState> state,
                       std::shared_ptr<detail::ServerConnection> conn, RequestHead head)
    : state_(std::move(state)), conn_(std::move(conn)), head_(std::move(head)) {}

ServerCall::~ServerCall() = default;

ConnectionVouch ServerCall::connection_vouch() const {
  return conn_->vouch();
}

std::function<void()> ServerCall::connection_reset() const {
  return [conn = std::weak_ptr<detail::ServerConnection>(conn_)] {
    if (auto c = conn.lock())
      asio::post(c->strand(), [c] { c->abort(NetError::closed("the connection was reset")); });
  };
}

std::function<std::optional<std::uint64_t>()> ServerCall::connection_progress() const {
  return [conn = std::weak_ptr<detail::ServerConnection>(conn_)]() -> std::optional<std::uint64_t> {
    if (auto c = conn.lock()) return c->bytes_acknowledged();
    return std::nullopt;
  };
}

asio::awaitable<std::expected<std::optional<std::string>, Status>> ServerCall::read() {
  CallState& st = *state_;
  for (;;) {
    // The message moves from the inbox straight into the result.
    if (detail::ReceivedFront msg(*conn_, st); msg) co_return msg.take();
    if (st.read_error) co_return std::unexpected(*st.read_error);
    if (st.remote_ended) {
      if (auto err = st.deframer.finish()) co_return std::unexpected(*err);
      co_return std::optional<std::string>();
    }
    if (st.closed || st.final_status || conn_->dead()) co_return std::optional<std::string>();
    co_await st.signal.wait();
  }
}

std::optional<std::string> ServerCall::try_read() {
  return conn_->take_received(*state_);
}
bool ServerCall::try_read_into(std::string& out) {
  return conn_->take_received_into(*state_, out);
}

void ServerCall::add_initial_metadata(std::string name, std::string value) {
  initial_.emplace_back(std::move(name), std::move(value));
}

asio::awaitable<bool> ServerCall::write(const MessageBody& body) {
  return write_framed({}, &body);
}

asio::awaitable<bool> ServerCall::write_framed(std::string_view message, const MessageBody* body) {
  CallState& st = *state_;
  if (st.final_status || st.closed || conn_->dead()) co_return false;
  if (!st.head_sent) conn_->send_head(st, initial_);
  while (st.outbox_queued() > detail::kOutboxHigh) {
    co_await st.signal.wait();
    if (st.final_status || st.closed || conn_->dead()) co_return false;
  }
  conn_->queue_message(st, message, body);
  conn_->resume(st);
  co_return true;
}

bool ServerCall::try_write(const MessageBody& body) {
  CallState& st = *state_;
  if (st.final_status || st.closed || conn_->dead()) return false;
  conn_->send_head(st, initial_);
  if (st.outbox_queued() > detail::kOutboxHigh) return false;
  conn_->queue_message(st, {}, &body);
  conn_->resume(st);
  return true;
}

bool ServerCall::cancelled() const {
  const CallState& st = *state_;
  return (st.closed && !st.final_status) ||
         (st.final_status && st.final_status->code == Code::DeadlineExceeded) || conn_->dead();
}

asio::awaitable<void> ServerCall::until_cancelled() {
  while (!cancelled()) co_await state_->signal.wait();
}

void ServerCall::add_trailing_metadata(std::string name, std::string value) {
  trailing_.emplace_back(std::move(name), std::move(value));
}

void ServerCall::finish(const Reply& reply) {
  if (const auto* raw = std::get_if<HttpReply>(&reply)) {
    // Raw HTTP only as the whole answer; once a response has begun, its gRPC meaning instead.
    if (!state_->head_sent) {
      conn_->reply_raw(*state_, *raw);
      return;
    }
    finish(Status::with(code_from_http_status(raw->status)));
    return;
  }
  const Status& status = std::get<Status>(reply);
  if (trailing_.empty()) {
    conn_->finish(*state_, initial_, status);
    return;
  }
  Status with_trailers = status;
  for (auto& kv : trailing_) with_trailers.trailers.push_back(kv);
  conn_->finish(*state_, initial_, with_trailers);
}

MethodHandler unary_handler(UnaryFn fn) {
  return [fn = std::move(fn)](ServerCall& call) -> asio::awaitable<Status> {
    auto first = co_await call.read();
    if (!first) co_return first.error();
    if (!*first) co_return Status::with(Code::Internal, "Missing request message.");
    auto extra = co_await call.read();
    if (!extra) co_return extra.error();
    if (*extra) co_return Status::with(Code::Internal, "Expected one request message, got more.");
    auto reply = co_await fn(std::move(**first), call);
    if (!reply) co_return reply.error();
    if (!co_await call.write(*reply)) co_return Status::with(Code::Cancelled, "call cancelled");
    co_return Status{};
  };
}

// --- Router ----------------------------------------------------------------------------------

Router::Router() {
  fallback_ = [](ServerCall&) -> asio::awaitable<Status> {
    co_return Status::with(Code::Unimplemented);
  };
}

void Router::add(std::string path, MethodHandler handler) {
  exact_[std::move(path)] = std::move(handler);
}
void Router::add_prefix(std::string prefix, MethodHandler handler) {
  prefixes_[std::move(prefix)] = std::move(handler);
}
void Router::set_fallback(MethodHandler handler) {
  fallback_ = std::move(handler);
}

const MethodHandler& Router::find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  const MethodHandler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, h] : prefixes_) {
    if (path.starts_with(prefix) && prefix.size() >= best_len) {
      best = &h;
      best_len = prefix.size();
    }
  }
  return best ? *best : fallback_;
}

namespace {

// The encoding of a request that no method here takes (any but identity), or none.
std::optional<std::string_view> unsupported_encoding(const RequestHead& head) {
  auto enc = metadata_get(head.metadata, "grpc-encoding");
  if (!enc || *enc == "identity") return std::nullopt;
  return enc;
}

// The refusal of a compressed request. A plain function: what building it takes has no room in
// the frame of the call's routing, which lives as long as the call.
Status refuse_encoding(std::string_view enc) {
  Status s = Status::with(Code::Unimplemented, "Content is compressed with `" + std::string(enc) +
                                                   "` which isn't supported");
  s.trailers.emplace_back("grpc-accept-encoding", "identity");
  return s;
}

}  // namespace

asio::awaitable<Reply> Router::handle(ServerCall& call) const {
  // An unknown method is answered as such whatever the request's compression.
  if (exact_.contains(call.head().path)) {
    if (auto enc = unsupported_encoding(call.head())) co_return refuse_encoding(*enc);
  }
  const MethodHandler& handler = find(call.head().path);
  co_return co_await handler(call);
}

// --- Server ----------------------------------------------------------------------------------

namespace {

using detail::ServerConnection;
using Ended = ConnectionEnded;

// What runs beside a connection, as one coroutine with one timer at a time: keep-alive pings,
// the age limit and the server's drain (a graceful GOAWAY), the first-stream limit, the idle limit
// of a connection no call vouched for, and eviction. `stop` ends it: the connection's end, or the
// server's cancellation, which closes the connection at once.
class ConnectionWatch {
 public:
  ConnectionWatch(std::shared_ptr<ServerConnection> conn, rt::CancellationToken stop)
      : conn_(std::move(conn)), stop_(std::move(stop)) {
    const ServerOptions& o = conn_->state().options;
    const rt::TimePoint start = conn_->clock().now();
    if (o.max_connection_age) age_at_ = rt::deadline_after(start, *o.max_connection_age);
    if (o.first_stream_timeout) silent_at_ = rt::deadline_after(start, *o.first_stream_timeout);
    if (o.unvouched_idle) unvouched_at_ = start;
    if (o.keepalive_interval) ping_at_ = rt::deadline_after(start, *o.keepalive_interval);
  }

  /// watch runs the watch of `conn` until `stop`, as one coroutine: its frame holds the watch and
  /// awaits each wake-up's select straight, with no frame between (one per connection, for its
  /// whole life).
  static asio::awaitable<void> watch(std::shared_ptr<ServerConnection> conn,
                                     rt::CancellationToken stop) {
    ConnectionWatch w(std::move(conn), std::move(stop));
    for (;;) {
      Wake wake;
      if (w.told_) {
        // After the GOAWAY, no drain to wait for: rare, and short, so a frame of its own.
        auto waking = w.told_wake();
        wake = co_await std::move(waking);
      } else if (const std::optional<rt::TimePoint> at = w.due()) {
        auto waking = rt::select(w.stop_.cancelled(), w.conn_->state().shell.drain().started(),
                                 rt::named<EvictedTag>(w.conn_->evicted().cancelled()),
                                 w.conn_->clock().timer_to(*at));
        const auto ev = co_await std::move(waking);
        wake = as_wake(ev);
      } else {
        auto waking = rt::select(w.stop_.cancelled(), w.conn_->state().shell.drain().started(),
                                 rt::named<EvictedTag>(w.conn_->evicted().cancelled()));
        const auto ev = co_await std::move(waking);
        wake = as_wake(ev);
      }
      if (!w.on_wake(wake)) break;
    }
    if (!w.conn_->dead()) w.conn_->fail(NetError::closed("the server shut down"));
  }

 private:
  enum class Wake { Stopped, Drained, Evicted, Due };
  struct EvictedTag {};

  // The earliest time something is due (nullopt: nothing is).
  std::optional<rt::TimePoint> due() const {
    std::optional<rt::TimePoint> at;
    for (const auto& t : {age_at_, silent_at_, unvouched_at_, ping_at_, ack_at_})
      if (t && (!at || *t < *at)) at = t;
    return at;
  }

  // What a wake-up asks: false once the watch is over (stopped, or the connection closed).
  bool on_wake(Wake wake) {
    if (wake == Wake::Stopped) return false;
    if (wake == Wake::Evicted) {
      log::debug(kTarget, "closing a connection not proven yet, to make room for a newer one",
                 {{"peer", conn_->peer()}});
      conn_->fail(NetError::closed("the connection was closed to make room for a newer one"));
      return false;
    }
    if (wake == Wake::Drained) {
      tell_goaway();
      return true;
    }
    return on_time(conn_->clock().now());
  }

  // The next thing that happens once told: `stop`, eviction, or the due time. Each branch is
  // built in a statement of its own (the g++ 12 coroutine rule).
  asio::awaitable<Wake> told_wake() {
    auto stopped = stop_.cancelled();
    auto evicted = rt::named<EvictedTag>(conn_->evicted().cancelled());
    if (const std::optional<rt::TimePoint> at = due()) {
      auto timer = conn_->clock().timer_to(*at);
      const auto ev = co_await rt::select(std::move(stopped), std::move(evicted), std::move(timer));
      co_return as_wake(ev);
    }
    const auto ev = co_await rt::select(std::move(stopped), std::move(evicted));
    co_return as_wake(ev);
  }

  template <class Event>
  static Wake as_wake(const Event& ev) {
    return std::visit(
        [](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, rt::Cancelled>) return Wake::Stopped;
          if constexpr (std::is_same_v<E, rt::Draining>) return Wake::Drained;
          if constexpr (std::is_same_v<E, EvictedTag>) return Wake::Evicted;
          return Wake::Due;
        },
        ev);
  }

  // Does what is due at `now`; false once the connection is closed or gone.
  bool on_time(rt::TimePoint now) {
    if (age_at_ && now >= *age_at_) tell_goaway();
    if (silent_at_ && now >= *silent_at_) {
      silent_at_.reset();
      if (!conn_->opened_stream()) {
        log::debug(kTarget, "closing a connection that opened no stream in time",
                   {{"peer", conn_->peer()}});
        conn_->fail(NetError::closed("the connection opened no stream in time"));
        return false;
      }
    }
    if (unvouched_at_ && now >= *unvouched_at_ && !check_unvouched(now)) return false;
    return keep_alive(now);
  }

  // Graceful GOAWAY, once: the server drains or the connection reached its maximum age.
  void tell_goaway() {
    age_at_.reset();
    if (told_) return;
    told_ = true;
    conn_->graceful_shutdown();
  }

  // A connection no call has vouched for is closed once it has had no open stream for the limit,
  // counted from its last stream's end; before its first stream, the first-stream limit applies.
  bool check_unvouched(rt::TimePoint now) {
    if (conn_->vouched()) {
      unvouched_at_.reset();
      return true;
    }
    const bool idle = conn_->opened_stream() && conn_->num_streams() == 0;
    const rt::TimePoint at = rt::deadline_after(idle ? conn_->idle_since() : now,
                                                *conn_->state().options.unvouched_idle);
    if (idle && now >= at) {
      log::debug(kTarget, "closing an idle connection that no call vouched for",
                 {{"peer", conn_->peer()}});
      conn_->fail(NetError::closed("the connection sat idle before any call vouched for it"));
      return false;
    }
    unvouched_at_ = at;
    return true;
  }

  // A PING every interval; without its acknowledgement within the timeout, the connection ends.
  bool keep_alive(rt::TimePoint now) {
    const ServerOptions& o = conn_->state().options;
    if (ping_at_ && now >= *ping_at_) {
      if (conn_->dead()) return false;
      acked_before_ = conn_->pings_acked();
      conn_->ping();
      ping_at_.reset();
      ack_at_ = rt::deadline_after(now, o.keepalive_timeout);
    } else if (ack_at_ && now >= *ack_at_) {
      if (conn_->dead()) return false;
      if (conn_->pings_acked() == acked_before_) {
        conn_->goaway(NGHTTP2_NO_ERROR);
        conn_->fail(NetError::timeout("keep-alive ping"));
        return false;
      }
      ack_at_.reset();
      ping_at_ = rt::deadline_after(now, *o.keepalive_interval);
    }
    return true;
  }

  std::shared_ptr<ServerConnection> conn_;
  rt::CancellationToken stop_;
  bool told_ = false;
  std::optional<rt::TimePoint> age_at_, silent_at_, unvouched_at_, ping_at_, ack_at_;
  std::uint64_t acked_before_ = 0;
};

asio::awaitable<void> run_connection(std::shared_ptr<ServerConnection> conn, Ended ended) {
  Server::State& state = conn->state();
  const net::ScopedCount counted(state.shell.num_connections());
  conn->start();
  const rt::CancellationToken stop = state.cancel.child();
  state.shell.connections().spawn_on(conn->strand(), ConnectionWatch::watch(conn, stop),
                                     "grpc connection watch");
  co_await conn->run();
  stop.cancel();
  if (auto& f = conn->failure())
    log::debug(kTarget, "connection ended", {{"peer", conn->peer()}, {"error", f->text()}});
  (void)ended;  // dropped with this frame: serve_connection's wait ends
}

void start_connection(const std::shared_ptr<Server::State>& state,
                      std::unique_ptr<ByteStream> stream, SetupSlot setup, Ended ended) {
  detail::Strand strand = rt::make_strand(stream->executor());
  auto conn =
      std::make_shared<ServerConnection>(std::move(stream), strand, state, std::move(setup));
  state->shell.connections().spawn_on(strand, run_connection(std::move(conn), std::move(ended)),
                                      "grpc connection");
}

StartConnection starter(std::shared_ptr<Server::State> state) {
  return
      [state = std::move(state)](std::unique_ptr<ByteStream> stream, SetupSlot setup, Ended ended) {
        start_connection(state, std::move(stream), std::move(setup), std::move(ended));
      };
}

}  // namespace

Server::Server(std::shared_ptr<const Handler> service, ServerOptions options,
               asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(service), options, std::move(executor))) {}

Server::~Server() {
  state_->cancel.cancel();
  state_->calls.abort_all();
}

asio::awaitable<void> Server::serve_connection(std::unique_ptr<ByteStream> stream) {
  co_await ServerShell::serve_connection(starter(state_), std::move(stream));
}

asio::awaitable<std::error_code> Server::serve(asio::ip::tcp::acceptor& listener,
                                               AcceptOptions accept) {
  co_return co_await state_->shell.serve(listener, std::move(accept), starter(state_));
}

asio::awaitable<void> Server::shutdown(rt::Duration grace) {
  std::shared_ptr<State> state = state_;
  rt::Clock& clock = state->clock();
  const rt::TimePoint until = rt::deadline_after(clock.now(), grace);
  state->shell.drain().start();
  // Connections close once their calls are done; a call may take a moment longer to return.
  bool in_time = co_await state->shell.connections().join_within(clock, grace);
  if (in_time) in_time = co_await state->calls.join_within(clock, until - clock.now());
  if (!in_time) {
    state->cancel.cancel();
    state->calls.abort_all();
  }
  co_await state->calls.join();
  co_await state->shell.connections().join();
}

std::size_t Server::num_connections() const {
  return state_->shell.num_connections().load();
}

}  // namespace parlanx::net::grpc
