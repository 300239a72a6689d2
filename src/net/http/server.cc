#include "net/http/server.h"

#include <atomic>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"
#include "net/http/beast_stream.h"
#include "net/http/h2_server.h"
#include "net/scoped_count.h"
#include "net/server_shell.h"
#include "rt/cancellation.h"
#include "rt/select.h"
#include "rt/strand.h"

namespace parlanx::net::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "parlanx::net::http::server";

class ConnectionResponder final : public Responder {
 public:
  ConnectionResponder(ByteStream& stream, bool keep_alive, std::string peer,
                      const rt::DrainSignal& drain)
      : stream_(stream),
        io_(stream),
        keep_alive_(keep_alive),
        peer_(std::move(peer)),
        drain_(drain) {}

  bool answered() const { return answered_; }
  bool keep_open() const { return keep_alive_ && !events_ && !failed_; }
  /// A whole response is being written, or has been: it is let finish, whatever the client
  /// does meanwhile.
  bool whole_answer_begun() const { return answered_ && !events_; }

  asio::awaitable<bool> respond(Response r) override {
    if (answered_) co_return false;
    answered_ = true;
    if (drain_.is_started()) keep_alive_ = false;  // the server is closing its connections
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    if (!r.reason.empty()) res.reason(r.reason);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await bhttp::async_write(io_, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) failed_ = true;
    co_return !ec;
  }

  asio::awaitable<bool> start_events(Headers extra) override {
    if (answered_) co_return false;
    answered_ = true;
    events_ = true;
    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/event-stream");
    res.set(bhttp::field::cache_control, "no-cache");
    for (const auto& [k, v] : extra) res.set(k, v);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    boost::system::error_code ec;
    co_await bhttp::async_write_header(io_, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) failed_ = true;
    co_return !ec;
  }

  asio::awaitable<bool> send_event(const SseEvent& event) override {
    if (!events_ || failed_ || ended_) co_return false;
    co_return co_await write_chunk(format_sse(event));
  }

  asio::awaitable<void> end_events() override {
    if (!events_ || failed_ || ended_) co_return;
    ended_ = true;
    co_await write_raw("0\r\n\r\n");  // the last chunk
  }

  const std::string& peer() const override { return peer_; }

 private:
  asio::awaitable<bool> write_chunk(const std::string& data) {
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk(size, static_cast<std::size_t>(n));
    chunk += data;
    chunk += "\r\n";
    co_return co_await write_raw(chunk);
  }

  asio::awaitable<bool> write_raw(std::string_view bytes) {
    std::error_code ec;
    co_await stream_.write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size()),
        ec);
    if (ec) failed_ = true;
    co_return !ec;
  }

  ByteStream& stream_;
  detail::BeastStream io_;
  bool keep_alive_;
  std::string peer_;
  const rt::DrainSignal& drain_;
  bool answered_ = false;
  bool events_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

asio::awaitable<void> write_error(detail::BeastStream& io, bhttp::status status) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(status);
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await bhttp::async_write(io, res, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<bool> Responder::start_events() {
  Headers none;
  co_return co_await start_events(std::move(none));
}

struct Server::State {
  State(Handler h, ServerOptions o, asio::any_io_executor ex)
      : handler(std::move(h)), options(o), shell(std::move(ex)) {}

  const Handler handler;
  const ServerOptions options;
  // The connections; the drain: finish the response in progress, then close.
  ServerShell shell;
  std::atomic<std::size_t> accepted{0};  // counted from the accept, for the connection cap

  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }
};

namespace {

using Ended = ConnectionEnded;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

asio::awaitable<boost::system::error_code> read_head(detail::BeastStream& io,
                                                     beast::flat_buffer& buf,
                                                     RequestParser& parser) {
  boost::system::error_code ec;
  co_await bhttp::async_read_header(io, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// What head_limit yields when it wins a select.
struct HeadLate {};

// A wait that never ends, for a select branch standing in for an absent time limit.
asio::awaitable<void> forever(rt::Clock& clock) {
  for (;;) co_await clock.sleep_for(std::chrono::hours(24));
}

asio::awaitable<void> head_limit(rt::Clock& clock, std::optional<rt::Duration> limit) {
  if (!limit) co_await forever(clock);
  co_await clock.sleep_for(*limit);
}

// Reads the first bytes of a clear-text connection, as far as needed to tell whether they are
// the HTTP/2 preface.
asio::awaitable<std::string> read_preface(ByteStream& stream) {
  std::string received;
  std::uint8_t buf[64];
  while (received.size() < detail::kH2Preface.size() &&
         detail::kH2Preface.starts_with(std::string_view(received))) {
    std::error_code ec;
    std::size_t n = co_await stream.read_some(std::span<std::uint8_t>(buf), ec);
    if (ec) break;
    received.append(reinterpret_cast<const char*>(buf), n);
  }
  co_return received;
}

// How much a connection reads ahead while its request is being handled.
constexpr std::size_t kReadAhead = 4096;

// watch_caller reads the connection while its request is handled, and completes when the
// caller has gone before its answer: the connection was reset, failed, or closed. TCP does not
// tell a client that closed its socket (a process killed, a caller that gave up) from one that
// only half-closed it, and a caller that is gone looks exactly like the latter, so an end of
// stream with no further request counts as gone. Bytes read meanwhile are the client's next
// requests, kept in `buf` for their turn: such a client waits for those answers too, so it is
// watched no longer, and its end of stream after them is a half-close. A whole answer already
// begun is let finish: its write fails on its own if the caller is gone. `ended` tells that the
// stream has ended: an end of stream is seen once, so nothing may be read from it again.
asio::awaitable<void> watch_caller(ByteStream& stream, beast::flat_buffer& buf,
                                   const ConnectionResponder& responder, bool& ended) {
  auto space = buf.prepare(kReadAhead);
  std::error_code ec;
  const std::size_t n = co_await stream.read_some(
      std::span<std::uint8_t>(static_cast<std::uint8_t*>(space.data()), space.size()), ec);
  if (n > 0) buf.commit(n);
  // A read cut short because the handler has ended has ended nothing.
  ended = n == 0 && ec != std::errc::operation_canceled;
  // The read may have completed after the handler's end asked this branch to stop: it stops.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  if (n > 0 || responder.whole_answer_begun()) {
    rt::CancellationToken never;
    co_await never.cancelled();
  }
}

// What the branches of a request's select yield.
struct Handled {};
struct CallerGone {};

// Gives back the accepted connection's place under the cap when the connection ends.
struct Accepted {
  std::shared_ptr<Server::State> state;
  ~Accepted() {
    if (state) --state->accepted;
  }
};

asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state,
                                     std::unique_ptr<ByteStream> stream, Ended ended) {
  const net::ScopedCount counted(state->shell.num_connections());
  const Accepted place{state};
  rt::Clock& clock = state->clock();
  std::string received;
  if (state->options.http2) {
    bool h2 = stream->negotiated_alpn() == "h2";
    if (!h2 && stream->negotiated_alpn().empty()) {
      auto reading = read_preface(*stream);
      auto draining = state->shell.drain().started();
      auto late = rt::named<HeadLate>(head_limit(clock, state->options.header_timeout));
      auto ev = co_await rt::select(std::move(reading), std::move(draining), std::move(late));
      if (!std::holds_alternative<std::string>(ev)) {
        stream->close();
        co_return;
      }
      received = std::move(std::get<std::string>(ev));
      h2 = std::string_view(received).starts_with(detail::kH2Preface);
    }
    if (h2) {
      co_await detail::serve_h2(std::move(stream), std::move(received), state->handler,
                                state->options);
      co_return;
    }
  }
  detail::BeastStream io(*stream);
  beast::flat_buffer buf;
  if (!received.empty()) {
    auto out = buf.prepare(received.size());
    std::memcpy(out.data(), received.data(), received.size());
    buf.commit(received.size());
  }
  std::string peer = stream->peer_address();
  for (;;) {
    RequestParser parser;
    parser.body_limit(state->options.max_body);
    // A drain closes a connection that waits for its next request; so does a head that takes
    // longer than the limit.
    auto reading = read_head(io, buf, parser);
    auto draining = state->shell.drain().started();
    auto late = rt::named<HeadLate>(head_limit(clock, state->options.header_timeout));
    auto ev = co_await rt::select(std::move(reading), std::move(draining), std::move(late));
    if (std::holds_alternative<HeadLate>(ev)) {
      log::debug(kTarget, "closing a connection that sent no request head in time",
                 {{"peer", peer}});
    }
    if (!std::holds_alternative<boost::system::error_code>(ev)) break;
    boost::system::error_code ec = std::get<boost::system::error_code>(ev);
    if (!ec && !parser.is_done()) {
      co_await bhttp::async_read(io, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) break;
    if (ec == bhttp::error::body_limit) {
      co_await write_error(io, bhttp::status::payload_too_large);
      break;
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
        co_await write_error(io, bhttp::status::bad_request);
      break;
    }
    auto& breq = parser.get();
    Request req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    for (const auto& f : breq)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(breq.body());
    ConnectionResponder responder(*stream, breq.keep_alive(), peer, state->shell.drain());
    // A caller that goes before its answer stops the handler, and with it the work done for
    // that caller. Requests already sent behind this one leave it unwatched (watch_caller).
    bool gone = false;
    bool ended = false;
    try {
      if (buf.size() != 0) {
        co_await state->handler(req, responder);
      } else {
        auto handling = rt::named<Handled>(state->handler(req, responder));
        auto watching = rt::named<CallerGone>(watch_caller(*stream, buf, responder, ended));
        auto ev = co_await rt::select(std::move(handling), std::move(watching));
        gone = std::holds_alternative<CallerGone>(ev);
      }
    } catch (const std::exception& e) {
      log::debug(kTarget, "handler failed", {{"target", req.target}, {"error", e.what()}});
    }
    if (gone) {
      log::debug(kTarget, "the caller went before its answer", {{"peer", peer}});
      break;
    }
    if (!responder.answered()) {
      Response r;
      r.status = 500;
      co_await responder.respond(std::move(r));
    }
    // A client that has ended its side sends no further request.
    if (!responder.keep_open() || ended) break;
  }
  co_await stream->shutdown();
  stream->close();
  (void)ended;  // dropped with this frame: serve_connection's wait ends
}

// A connection leaves set-up as it is handed in: the time limit on request heads guards it.
void start_connection(const std::shared_ptr<Server::State>& state,
                      std::unique_ptr<ByteStream> stream, Ended ended) {
  const auto& cap = state->options.max_connections;
  if (cap && state->accepted.load() >= *cap) {
    log::debug(kTarget, "refusing a connection over the connection limit",
               {{"peer", stream->peer_address()}});
    stream->close();
    return;
  }
  ++state->accepted;
  auto strand = rt::make_strand(stream->executor());
  state->shell.connections().spawn_on(
      strand, run_connection(state, std::move(stream), std::move(ended)), "http connection");
}

StartConnection starter(std::shared_ptr<Server::State> state) {
  return [state = std::move(state)](std::unique_ptr<ByteStream> stream, SetupSlot, Ended ended) {
    start_connection(state, std::move(stream), std::move(ended));
  };
}

}  // namespace

Server::Server(Handler handler, ServerOptions options, asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(handler), options, std::move(executor))) {}

Server::~Server() {
  state_->shell.connections().abort_all();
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
  rt::JoinSet& connections = state->shell.connections();
  state->shell.drain().start();
  const bool in_time = co_await connections.join_within(state->clock(), grace);
  if (!in_time) connections.abort_all();
  co_await connections.join();
}

std::size_t Server::num_connections() const {
  return state_->shell.num_connections().load();
}

}  // namespace parlanx::net::http
