#include "net/grpc/client.h"

#include <boost/asio/use_awaitable.hpp>

#include "net/detail/timeout.h"
#include "net/grpc/h2_core.h"
#include "rt/join_set.h"
#include "rt/select.h"

namespace parlanx::net::grpc {

namespace asio = boost::asio;
using detail::CallState;
using detail::HeaderList;
using detail::on_strand;

namespace detail {

class ClientConnection final : public H2Core {
 public:
  ClientConnection(std::unique_ptr<ByteStream> stream, Strand strand, rt::Clock& clock,
                   ChannelOptions options, std::string scheme, std::string authority)
      : H2Core(std::move(stream), std::move(strand), clock),
        options_(std::move(options)),
        scheme_(std::move(scheme)),
        authority_(std::move(authority)),
        tasks_(this->strand()) {}

  void start() {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow}};
    start_session(Role::Client, settings, kConnectionWindow);
  }

  const ChannelOptions& options() const { return options_; }
  bool ready() const { return ready_.load(std::memory_order_acquire) && !dead(); }

  /// tasks holds the connection's own tasks: its loops, keep-alive and the calls' timers.
  rt::JoinSet& tasks() { return tasks_; }

  /// launch starts the connection's loops as its first task.
  void launch() {
    auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
    tasks_.spawn_on(strand(), run_all(self), "grpc client connection");
  }

  // Waits until the server's settings arrived or the connection ended.
  asio::awaitable<void> wait_ready() {
    while (!ready_ && !dead()) co_await ready_signal_.wait();
  }

  asio::awaitable<void> take_rate_slot() {
    if (!options_.rate_limit) co_return;
    auto [count, period] = *options_.rate_limit;
    for (;;) {
      rt::TimePoint now = clock().now();
      if (!window_start_ || now >= *window_start_ + period) {
        window_start_ = now;
        window_count_ = 0;
      }
      if (window_count_ < count) {
        ++window_count_;
        co_return;
      }
      co_await clock().sleep_until(*window_start_ + period);
    }
  }

  std::expected<std::shared_ptr<CallState>, Status> submit(const std::string& path,
                                                           const CallOptions& o) {
    if (!ready()) return std::unexpected(unavailable());
    auto st = std::make_shared<CallState>(options_.max_receive_message);
    HeaderList h;
    h.add(":method", "POST");
    h.add(":scheme", scheme_);
    h.add(":path", path);
    h.add(":authority", authority_);
    h.add("te", "trailers");
    h.add("content-type", "application/grpc");
    h.add("user-agent", options_.user_agent);
    if (o.timeout) h.add("grpc-timeout", encode_timeout(*o.timeout));
    for (const auto& [k, v] : o.metadata) h.add(k, v);
    nghttp2_data_provider prd = data_provider(*st);
    std::int32_t id =
        nghttp2_submit_request(session(), nullptr, h.data(), h.size(), &prd, st.get());
    if (id < 0) return std::unexpected(Status::with(Code::Unavailable, nghttp2_strerror(id)));
    st->id = id;
    st->head_sent = true;
    streams_[id] = st;
    kick();
    std::optional<rt::TimePoint> deadline, head_deadline;
    if (o.timeout) deadline = clock().now() + *o.timeout;
    if (options_.request_timeout) head_deadline = clock().now() + *options_.request_timeout;
    if (deadline || head_deadline) {
      auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
      st->timers = stop_.child();
      tasks_.spawn_on(strand(), watchdog(self, st, deadline, head_deadline, *st->timers),
                      "grpc call deadline");
    }
    return st;
  }

  Status unavailable() const {
    std::string why = failure() ? failure()->text() : std::string("connection closed");
    return Status::with(Code::Unavailable, why);
  }

  // The status of a finished call, from what was received.
  Status status_of(CallState& st) {
    if (st.final_status) return *st.final_status;
    Status s;
    if (st.head_received && st.http_status != 200) {
      s = Status::with(code_from_http_status(st.http_status),
                       "Received HTTP status code " + std::to_string(st.http_status));
    } else if (st.remote_ended) {
      const Metadata& md = st.trailers_received ? st.trailers : st.headers;
      auto code = metadata_get(md, "grpc-status");
      if (!code) {
        s = Status::with(Code::Internal, "the response has no grpc-status");
      } else {
        int c = std::atoi(std::string(*code).c_str());
        if (c < 0 || c > 16) c = static_cast<int>(Code::Unknown);
        s.code = static_cast<Code>(c);
        if (auto m = metadata_get(md, "grpc-message")) s.message = percent_decode(*m);
        for (const auto& kv : md) {
          if (kv.first != "grpc-status" && kv.first != "grpc-message") s.trailers.push_back(kv);
        }
      }
    } else if (dead()) {
      s = unavailable();
    } else if (st.reset_code == NGHTTP2_REFUSED_STREAM) {
      s = Status::with(Code::Unavailable, "the server refused the stream");
    } else if (st.reset_code == NGHTTP2_CANCEL) {
      s = Status::with(Code::Cancelled, "the server cancelled the stream");
    } else {
      s = Status::with(Code::Internal,
                       "the stream was reset with error code " + std::to_string(st.reset_code));
    }
    if (st.read_error && s.ok()) s = *st.read_error;
    st.final_status = s;
    return s;
  }

  // Ends a call locally with `status` and resets its stream.
  void end_call(CallState& st, Status status) {
    if (st.final_status) return;
    st.final_status = std::move(status);
    reset(st, NGHTTP2_CANCEL);
    stop_timers(st);
    st.signal.notify();
  }

 protected:
  void on_begin_headers(const nghttp2_frame&) override {}
  void on_headers_done(CallState&, const nghttp2_frame&) override {}
  void on_body_done(CallState& st) override {
    status_of(st);
    stop_timers(st);
  }
  void on_settings() override {
    ready_ = true;
    ready_signal_.notify();
  }
  void on_connection_end() override { ready_signal_.notify(); }

 private:
  static void stop_timers(CallState& st) {
    if (st.timers) st.timers->cancel();
  }

  // The connection's loops; their end stops keep-alive and every call's timers.
  static asio::awaitable<void> run_all(std::shared_ptr<ClientConnection> self) {
    if (self->options_.keepalive_interval) {
      self->tasks_.spawn_on(self->strand(), keepalive(self), "grpc client keep-alive");
    }
    co_await self->run();
    self->stop_.cancel();
  }

  static asio::awaitable<void> keepalive(std::shared_ptr<ClientConnection> self) {
    const ChannelOptions& o = self->options_;
    struct PingsEnded {};
    auto stopped = self->stop_.cancelled();
    auto pinging = rt::named<PingsEnded>(
        self->keepalive_loop(*o.keepalive_interval, o.keepalive_timeout, !o.keepalive_while_idle));
    co_await rt::select(std::move(stopped), std::move(pinging));
  }

  // Sleeps until `at`; false when `done` comes first.
  static asio::awaitable<bool> sleep_unless(rt::Clock& clock, rt::TimePoint at,
                                            rt::CancellationToken done) {
    auto ended = done.cancelled();
    auto sleeping = rt::named<rt::Elapsed>(clock.sleep_until(at));
    auto ev = co_await rt::select(std::move(ended), std::move(sleeping));
    co_return std::holds_alternative<rt::Elapsed>(ev);
  }

  static asio::awaitable<void> watchdog(std::shared_ptr<ClientConnection> self,
                                        std::shared_ptr<CallState> st,
                                        std::optional<rt::TimePoint> deadline,
                                        std::optional<rt::TimePoint> head_deadline,
                                        rt::CancellationToken done) {
    // Awaited results are kept in named locals: g++ 12 miscompiles a co_await inside a condition.
    if (head_deadline && (!deadline || *head_deadline < *deadline)) {
      const bool fired = co_await sleep_unless(self->clock(), *head_deadline, done);
      if (!fired || st->final_status) co_return;
      if (!st->head_received) {
        self->end_call(*st, Status::with(Code::Cancelled, "Timeout expired"));
        co_return;
      }
    }
    if (!deadline) co_return;
    const bool fired = co_await sleep_unless(self->clock(), *deadline, done);
    if (fired && !st->final_status && !st->remote_ended)
      self->end_call(*st, Status::with(Code::DeadlineExceeded, "Deadline Exceeded"));
  }

  ChannelOptions options_;
  std::string scheme_;
  std::string authority_;
  std::atomic<bool> ready_{false};
  rt::Notify ready_signal_;
  std::optional<rt::TimePoint> window_start_;
  std::uint64_t window_count_ = 0;
  rt::JoinSet tasks_;
  rt::CancellationToken stop_;  // the connection has ended
};

}  // namespace detail

// --- ClientCall ------------------------------------------------------------------------------

ClientCall::ClientCall(std::shared_ptr<CallState> state,
                       std::shared_ptr<detail::ClientConnection> conn)
    : state_(std::move(state)), conn_(std::move(conn)) {}
ClientCall::~ClientCall() {
  abandon();
}
ClientCall::ClientCall(ClientCall&&) noexcept = default;
ClientCall& ClientCall::operator=(ClientCall&& other) noexcept {
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void ClientCall::abandon() {
  if (!state_ || !conn_) return;
  // A call dropped before its end is reset, so the server stops and the stream's window and
  // buffers are released.
  detail::Strand strand = conn_->strand();
  asio::post(strand, [st = std::move(state_), conn = std::move(conn_)] {
    if (!st->final_status && !st->closed)
      conn->end_call(*st, Status::with(Code::Cancelled, "call dropped"));
  });
}

namespace {

bool call_over(const CallState& st, const detail::ClientConnection& conn) {
  return st.final_status.has_value() || st.closed || st.remote_ended || conn.dead();
}

asio::awaitable<bool> write_impl(std::shared_ptr<CallState> st,
                                 std::shared_ptr<detail::ClientConnection> conn,
                                 std::string message) {
  if (st->local_ended || call_over(*st, *conn)) co_return false;
  while (st->outbox_queued() > detail::kOutboxHigh) {
    co_await st->signal.wait();
    if (call_over(*st, *conn)) co_return false;
  }
  append_message(st->outbox, message);
  conn->resume(*st);
  co_return true;
}

asio::awaitable<void> writes_done_impl(std::shared_ptr<CallState> st,
                                       std::shared_ptr<detail::ClientConnection> conn) {
  if (st->local_ended) co_return;
  st->local_ended = true;
  conn->resume(*st);
  co_return;
}

asio::awaitable<Metadata> headers_impl(std::shared_ptr<CallState> st,
                                       std::shared_ptr<detail::ClientConnection> conn) {
  while (!st->head_received && !st->final_status && !st->closed && !conn->dead())
    co_await st->signal.wait();
  if (!st->head_received || (st->remote_ended && !st->trailers_received)) co_return Metadata{};
  co_return st->headers;
}

asio::awaitable<std::optional<std::string>> read_impl(
    std::shared_ptr<CallState> st, std::shared_ptr<detail::ClientConnection> conn) {
  for (;;) {
    if (st->final_status && !st->remote_ended) co_return std::nullopt;  // ended locally
    if (!st->inbox.empty()) {
      std::string msg = std::move(st->inbox.front());
      st->inbox.pop_front();
      st->inbox_bytes -= msg.size();
      if (st->unconsumed != 0 && st->inbox_bytes < detail::kInboxHigh) {
        conn->consumed(*st, st->unconsumed);
        st->unconsumed = 0;
      }
      co_return msg;
    }
    if (st->read_error) {
      conn->end_call(*st, *st->read_error);
      co_return std::nullopt;
    }
    if (st->remote_ended) {
      if (auto err = st->deframer.finish(); err && !st->final_status) st->final_status = *err;
      co_return std::nullopt;
    }
    if (st->closed || conn->dead()) co_return std::nullopt;
    co_await st->signal.wait();
  }
}

asio::awaitable<Status> finish_impl(std::shared_ptr<CallState> st,
                                    std::shared_ptr<detail::ClientConnection> conn) {
  // Unread messages are dropped: the call is being closed.
  while (!st->final_status && !st->remote_ended && !st->closed && !conn->dead())
    co_await st->signal.wait();
  if (!st->inbox.empty()) {
    st->inbox.clear();
    st->inbox_bytes = 0;
  }
  if (st->unconsumed != 0) {
    conn->consumed(*st, st->unconsumed);
    st->unconsumed = 0;
  }
  co_return conn->status_of(*st);
}

asio::awaitable<void> cancel_impl(std::shared_ptr<CallState> st,
                                  std::shared_ptr<detail::ClientConnection> conn) {
  conn->end_call(*st, Status::with(Code::Cancelled, "call cancelled"));
  co_return;
}

}  // namespace

asio::awaitable<bool> ClientCall::write(std::string_view message) {
  co_return co_await on_strand(conn_->strand(), write_impl(state_, conn_, std::string(message)));
}
asio::awaitable<void> ClientCall::writes_done() {
  co_await on_strand(conn_->strand(), writes_done_impl(state_, conn_));
}
asio::awaitable<Metadata> ClientCall::headers() {
  co_return co_await on_strand(conn_->strand(), headers_impl(state_, conn_));
}
asio::awaitable<std::optional<std::string>> ClientCall::read() {
  co_return co_await on_strand(conn_->strand(), read_impl(state_, conn_));
}
asio::awaitable<Status> ClientCall::finish() {
  co_return co_await on_strand(conn_->strand(), finish_impl(state_, conn_));
}
asio::awaitable<void> ClientCall::cancel() {
  co_await on_strand(conn_->strand(), cancel_impl(state_, conn_));
}

// --- Channel ---------------------------------------------------------------------------------

namespace {

struct ConnectState {
  std::shared_ptr<detail::ClientConnection> conn;
};

asio::awaitable<std::expected<void, NetError>> open_connection(std::shared_ptr<Connector> connector,
                                                               Target target,
                                                               ChannelOptions options,
                                                               std::shared_ptr<ConnectState> out) {
  auto stream = co_await connector->connect(target);
  if (!stream) co_return std::unexpected(stream.error());
  std::string alpn = (*stream)->negotiated_alpn();
  if (!alpn.empty() && alpn != "h2")
    co_return std::unexpected(NetError::http2("the server chose \"" + alpn + "\" instead of h2"));
  std::string scheme = target.scheme, authority = target.authority();
  if (options.origin) {
    auto origin = Target::from_uri(*options.origin);
    if (!origin) co_return std::unexpected(origin.error());
    scheme = origin->scheme;
    authority = origin->authority();
  }
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  detail::Strand strand = asio::make_strand((*stream)->executor());
  auto conn = std::make_shared<detail::ClientConnection>(std::move(*stream), strand, clock,
                                                         std::move(options), std::move(scheme),
                                                         std::move(authority));
  conn->start();
  out->conn = conn;
  conn->launch();
  co_await on_strand(strand, conn->wait_ready());
  if (!conn->ready()) {
    NetError e =
        conn->failure() ? *conn->failure() : NetError::http2("the connection closed during set-up");
    if (e.is_tcp() || std::holds_alternative<NetError::Closed>(e.kind))
      e = NetError::http2("the server did not complete the HTTP/2 set-up: " + e.text());
    co_return std::unexpected(e);
  }
  co_return std::expected<void, NetError>{};
}

void close_conn(const std::shared_ptr<detail::ClientConnection>& conn) {
  asio::post(conn->strand(), [conn] { conn->fail(NetError::closed("the channel was closed")); });
}

}  // namespace

asio::awaitable<std::expected<Channel, NetError>> Channel::connect(
    std::shared_ptr<Connector> connector, std::string target_uri, ChannelOptions options) {
  auto target = Target::from_uri(target_uri);
  if (!target) co_return std::unexpected(target.error());
  auto state = std::make_shared<ConnectState>();
  std::optional<rt::Duration> limit = options.connect_timeout;
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  std::expected<void, NetError> r;
  if (limit) {
    auto t = co_await net::detail::with_timeout(
        clock, *limit, open_connection(connector, *target, options, state));
    if (!t) {
      if (state->conn) close_conn(state->conn);
      co_return std::unexpected(NetError::timeout("connect"));
    }
    r = std::move(*t);
  } else {
    r = co_await open_connection(connector, *target, options, state);
  }
  if (!r) {
    if (state->conn) close_conn(state->conn);
    co_return std::unexpected(r.error());
  }
  co_return Channel(state->conn);
}

asio::any_io_executor Channel::executor() const {
  return conn_->strand();
}
bool Channel::ready() const {
  return conn_ && conn_->ready();
}
std::optional<NetError> Channel::failure() const {
  return conn_ && conn_->dead() ? conn_->failure() : std::optional<NetError>();
}
void Channel::close() {
  if (conn_) close_conn(conn_);
}

asio::awaitable<void> Channel::shutdown() {
  if (!conn_) co_return;
  close_conn(conn_);
  co_await conn_->tasks().join();
}

asio::awaitable<std::expected<ClientCall, Status>> Channel::start(std::string path,
                                                                  CallOptions options) {
  auto conn = conn_;
  if (!conn)
    co_return std::unexpected(Status::with(Code::Unavailable, "the channel is not connected"));
  auto impl = [](std::shared_ptr<detail::ClientConnection> conn, std::string path,
                 CallOptions options) -> asio::awaitable<std::expected<ClientCall, Status>> {
    co_await conn->take_rate_slot();
    auto st = conn->submit(path, options);
    if (!st) co_return std::unexpected(st.error());
    co_return ClientCall(std::move(*st), conn);
  };
  co_return co_await on_strand(conn->strand(), impl(conn, std::move(path), std::move(options)));
}

asio::awaitable<std::expected<ClientCall, Status>> Channel::start(std::string path) {
  CallOptions none;
  co_return co_await start(std::move(path), std::move(none));
}

asio::awaitable<std::expected<UnaryResult, Status>> Channel::unary(std::string path,
                                                                   std::string request) {
  CallOptions none;
  co_return co_await unary(std::move(path), std::move(request), std::move(none));
}

asio::awaitable<std::expected<UnaryResult, Status>> Channel::unary(std::string path,
                                                                   std::string request,
                                                                   CallOptions options) {
  auto call = co_await start(std::move(path), std::move(options));
  if (!call) co_return std::unexpected(call.error());
  co_await call->write(request);
  co_await call->writes_done();
  UnaryResult out;
  out.headers = co_await call->headers();
  auto msg = co_await call->read();
  Status status = co_await call->finish();
  if (!status.ok()) co_return std::unexpected(std::move(status));
  if (!msg) co_return std::unexpected(Status::with(Code::Internal, "Missing response message."));
  out.message = std::move(*msg);
  out.trailers = std::move(status.trailers);
  co_return out;
}

}  // namespace parlanx::net::grpc
