#include "net/grpc/server.h"

#include <mutex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/grpc/h2_core.h"

namespace parlanx::net::grpc {

namespace asio = boost::asio;
using detail::CallState;
using detail::HeaderList;

namespace {
constexpr std::string_view kTarget = "parlanx::net::grpc::server";
constexpr std::uint32_t kInitialWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
}  // namespace

struct Server::Shared {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  Layer layer;
  std::mutex mu;
  std::set<std::weak_ptr<detail::ServerConnection>, std::owner_less<>> connections;
  bool shutting_down = false;
  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }
};

namespace detail {

class ServerConnection final : public H2Core {
 public:
  ServerConnection(std::unique_ptr<ByteStream> stream, Strand strand,
                   std::shared_ptr<Server::Shared> shared)
      : H2Core(std::move(stream), std::move(strand), shared->clock()),
        shared_(std::move(shared)),
        slot_free_(this->strand()) {}

  void start() {
    const ServerOptions& o = shared_->options;
    std::vector<nghttp2_settings_entry> settings{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow}};
    if (o.max_frame_size) {
      std::uint32_t v = std::clamp<std::uint32_t>(*o.max_frame_size, 16384, 16777215);
      settings.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, v});
    }
    if (o.max_header_list_size)
      settings.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, *o.max_header_list_size});
    start_session(Role::Server, settings, kConnectionWindow);
  }

  Server::Shared& shared() { return *shared_; }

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
    st.watchdog_cancel.emit(asio::cancellation_type::terminal);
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

  void reply_raw(CallState& st, const HttpReply& reply) {
    st.final_status = Status::with(code_from_http_status(reply.status));
    if (st.closed || dead()) return;
    st.head_sent = true;
    st.local_ended = true;
    HeaderList h;
    h.add(":status", std::to_string(reply.status));
    for (const auto& [k, v] : reply.headers) h.add(k, v);
    nghttp2_submit_response(session(), st.id, h.data(), h.size(), nullptr);
    kick();
  }

 protected:
  void on_begin_headers(const nghttp2_frame& frame) override {
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return;
    auto st = std::make_shared<CallState>(strand(), shared_->options.max_receive_message);
    st->id = frame.hd.stream_id;
    streams_[st->id] = st;
  }

  void on_headers_done(CallState& st, const nghttp2_frame& frame) override {
    auto it = streams_.find(st.id);
    if (it == streams_.end()) return;
    auto self = std::static_pointer_cast<ServerConnection>(shared_from_this());
    asio::co_spawn(strand(), handle_request(self, it->second), asio::detached);
  }

  void on_body_done(CallState&) override {}

  std::size_t max_header_list() const override {
    return shared_->options.max_header_list_size.value_or(0);
  }

 private:
  static asio::awaitable<void> deadline_watchdog(std::shared_ptr<ServerConnection> self,
                                                 std::shared_ptr<CallState> st,
                                                 rt::TimePoint deadline) {
    co_await self->clock().sleep_until(deadline);
    if (!st->final_status) {
      self->finish(*st, {}, Status::with(Code::DeadlineExceeded, "Deadline Exceeded"));
      // The client may still be sending; end its side too.
      self->reset(*st, NGHTTP2_CANCEL);
    }
  }

  static asio::awaitable<void> handle_request(std::shared_ptr<ServerConnection> self,
                                              std::shared_ptr<CallState> st) {
    RequestHead head;
    for (auto& [k, v] : st->headers) {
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
    st->headers.clear();
    head.peer = self->peer();

    const auto limit = self->shared_->options.max_concurrent_requests;
    while (limit && self->active_ >= *limit) {
      co_await self->slot_free_.wait();
      if (st->closed || self->dead()) co_return;
    }
    ++self->active_;
    ServerCall call(st, self, std::move(head));
    try {
      co_await serve_call(self, st, call);
    } catch (const std::exception& e) {
      log::debug(kTarget, "handler failed", {{"path", call.head().path}, {"error", e.what()}});
      call.finish(Status::with(Code::Unknown, "handler failed"));
    }
    --self->active_;
    self->slot_free_.notify();
  }

  static asio::awaitable<void> serve_call(std::shared_ptr<ServerConnection> self,
                                          std::shared_ptr<CallState> st, ServerCall& call) {
    const Server::Shared& shared = *self->shared_;
    if (shared.layer) {
      auto reply = co_await shared.layer(call.head());
      if (reply) {
        self->reply_raw(*st, *reply);
        co_return;
      }
    }
    if (auto enc = metadata_get(call.head().metadata, "grpc-encoding"); enc && *enc != "identity") {
      Status s =
          Status::with(Code::Unimplemented, "Content is compressed with `" + std::string(*enc) +
                                                "` which isn't supported");
      s.trailers.emplace_back("grpc-accept-encoding", "identity");
      call.finish(s);
      co_return;
    }
    if (auto t = metadata_get(call.head().metadata, "grpc-timeout")) {
      if (auto d = parse_timeout(*t)) {
        rt::TimePoint deadline = self->clock().now() + *d;
        call.set_deadline(deadline);
        asio::co_spawn(self->strand(), deadline_watchdog(self, st, deadline),
                       asio::bind_cancellation_slot(st->watchdog_cancel.slot(), asio::detached));
      }
    }
    const Handler& handler = shared.router->find(call.head().path);
    Status status = co_await handler(call);
    call.finish(status);
  }

  std::shared_ptr<Server::Shared> shared_;
  std::uint32_t active_ = 0;
  net::detail::Signal slot_free_;
};

}  // namespace detail

// --- ServerCall ------------------------------------------------------------------------------

ServerCall::ServerCall(std::shared_ptr<CallState> state,
                       std::shared_ptr<detail::ServerConnection> conn, RequestHead head)
    : state_(std::move(state)), conn_(std::move(conn)), head_(std::move(head)) {}

ServerCall::~ServerCall() = default;

asio::awaitable<std::expected<std::optional<std::string>, Status>> ServerCall::read() {
  CallState& st = *state_;
  for (;;) {
    if (!st.inbox.empty()) {
      std::string msg = std::move(st.inbox.front());
      st.inbox.pop_front();
      st.inbox_bytes -= msg.size();
      if (st.unconsumed != 0 && st.inbox_bytes < detail::kInboxHigh) {
        conn_->consumed(st, st.unconsumed);
        st.unconsumed = 0;
      }
      co_return std::optional<std::string>(std::move(msg));
    }
    if (st.read_error) co_return std::unexpected(*st.read_error);
    if (st.remote_ended) {
      if (auto err = st.deframer.finish()) co_return std::unexpected(*err);
      co_return std::optional<std::string>();
    }
    if (st.closed || st.final_status || conn_->dead()) co_return std::optional<std::string>();
    co_await st.signal.wait();
  }
}

void ServerCall::add_initial_metadata(std::string name, std::string value) {
  initial_.emplace_back(std::move(name), std::move(value));
}

asio::awaitable<bool> ServerCall::write(std::string_view message) {
  CallState& st = *state_;
  if (st.final_status || st.closed || conn_->dead()) co_return false;
  conn_->send_head(st, initial_);
  while (st.outbox_queued() > detail::kOutboxHigh) {
    co_await st.signal.wait();
    if (st.final_status || st.closed || conn_->dead()) co_return false;
  }
  append_message(st.outbox, message);
  conn_->resume(st);
  co_return true;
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

void ServerCall::finish(const Status& status) {
  if (trailing_.empty()) {
    conn_->finish(*state_, initial_, status);
    return;
  }
  Status with_trailers = status;
  for (auto& kv : trailing_) with_trailers.trailers.push_back(kv);
  conn_->finish(*state_, initial_, with_trailers);
}

void ServerCall::send_head() {
  conn_->send_head(*state_, initial_);
}

Handler unary_handler(UnaryFn fn) {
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

void Router::add(std::string path, Handler handler) {
  exact_[std::move(path)] = std::move(handler);
}
void Router::add_prefix(std::string prefix, Handler handler) {
  prefixes_[std::move(prefix)] = std::move(handler);
}
void Router::set_fallback(Handler handler) {
  fallback_ = std::move(handler);
}

const Handler& Router::find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  const Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, h] : prefixes_) {
    if (path.starts_with(prefix) && prefix.size() >= best_len) {
      best = &h;
      best_len = prefix.size();
    }
  }
  return best ? *best : fallback_;
}

// --- Server ----------------------------------------------------------------------------------

Server::Server(std::shared_ptr<const Router> router, ServerOptions options, Layer layer)
    : shared_(std::make_shared<Shared>()) {
  shared_->router = std::move(router);
  shared_->options = options;
  shared_->layer = std::move(layer);
}

Server::~Server() = default;

namespace {

asio::awaitable<void> side_loops(std::shared_ptr<detail::ServerConnection> conn) {
  const ServerOptions& o = conn->shared().options;
  using namespace asio::experimental::awaitable_operators;
  auto age = [conn, &o]() -> asio::awaitable<void> {
    if (!o.max_connection_age) co_return;
    co_await conn->clock().sleep_for(*o.max_connection_age);
    conn->graceful_shutdown();
  };
  auto keepalive = [conn, &o]() -> asio::awaitable<void> {
    if (!o.keepalive_interval) co_return;
    co_await conn->keepalive_loop(*o.keepalive_interval, o.keepalive_timeout, false);
  };
  co_await (age() && keepalive());
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::Shared> shared,
                                     std::unique_ptr<ByteStream> stream, detail::Strand strand) {
  auto conn = std::make_shared<detail::ServerConnection>(std::move(stream), strand, shared);
  conn->start();
  bool shut = false;
  {
    std::lock_guard lock(shared->mu);
    shared->connections.insert(conn);
    shut = shared->shutting_down;
  }
  if (shut) conn->graceful_shutdown();
  asio::co_spawn(strand, side_loops(conn),
                 asio::bind_cancellation_slot(conn->side_cancel().slot(), asio::detached));
  co_await conn->run();
  conn->side_cancel().emit(asio::cancellation_type::terminal);
  if (auto& f = conn->failure())
    log::debug(kTarget, "connection ended", {{"peer", conn->peer()}, {"error", f->text()}});
  std::lock_guard lock(shared->mu);
  shared->connections.erase(conn);
}

}  // namespace

asio::awaitable<void> Server::serve_connection(std::unique_ptr<ByteStream> stream) {
  detail::Strand strand = asio::make_strand(stream->executor());
  co_await asio::co_spawn(strand, run_connection(shared_, std::move(stream), strand),
                          asio::use_awaitable);
}

asio::awaitable<std::error_code> Server::serve(asio::ip::tcp::acceptor& listener,
                                               AcceptOptions accept) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries' lifetimes.
  ConnectionHandler handler = [shared = shared_](std::unique_ptr<ByteStream> s) {
    detail::Strand strand = asio::make_strand(s->executor());
    asio::co_spawn(strand, run_connection(shared, std::move(s), strand), asio::detached);
  };
  std::error_code ec = co_await accept_loop(listener, std::move(accept), std::move(handler));
  co_return ec;
}

void Server::shutdown() {
  std::vector<std::shared_ptr<detail::ServerConnection>> live;
  {
    std::lock_guard lock(shared_->mu);
    shared_->shutting_down = true;
    for (const auto& w : shared_->connections) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) asio::post(c->strand(), [c] { c->graceful_shutdown(); });
}

std::size_t Server::num_connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->connections.size();
}

}  // namespace parlanx::net::grpc
