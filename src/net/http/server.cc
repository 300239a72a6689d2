#include "net/http/server.h"

#include <atomic>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"
#include "net/http/beast_stream.h"
#include "net/http/h2_server.h"

namespace parlanx::net::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "parlanx::net::http::server";

class ConnectionResponder final : public Responder {
 public:
  ConnectionResponder(ByteStream& stream, bool keep_alive, std::string peer)
      : stream_(stream), io_(stream), keep_alive_(keep_alive), peer_(std::move(peer)) {}

  bool answered() const { return answered_; }
  bool keep_open() const { return keep_alive_ && !events_ && !failed_; }

  asio::awaitable<bool> respond(Response r) override {
    if (answered_) co_return false;
    answered_ = true;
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

namespace {

// The time a connection has been waiting for a request head, watched by head_watchdog.
struct HeadWatch {
  std::optional<rt::TimePoint> since;
};

// Closes the stream once it has waited for a head longer than `limit`. Ends only so, or when
// cancelled.
asio::awaitable<void> head_watchdog(const HeadWatch& watch, ByteStream& stream, rt::Clock& clock,
                                    rt::Duration limit) {
  for (;;) {
    if (!watch.since) {
      co_await clock.sleep_for(limit);
      continue;
    }
    const rt::TimePoint deadline = *watch.since + limit;
    if (clock.now() >= deadline) {
      log::debug(kTarget, "closing a connection that sent no request head in time",
                 {{"peer", stream.peer_address()}});
      stream.close();
      co_return;
    }
    co_await clock.sleep_until(deadline);
  }
}

// Reads the first bytes of a clear-text connection, as far as needed to tell whether they are
// the HTTP/2 preface. An empty result with `ec` set: the connection failed or closed.
asio::awaitable<std::string> read_preface(ByteStream& stream, std::error_code& ec) {
  std::string received;
  std::uint8_t buf[64];
  while (received.size() < detail::kH2Preface.size() &&
         detail::kH2Preface.starts_with(std::string_view(received))) {
    std::size_t n = co_await stream.read_some(std::span<std::uint8_t>(buf), ec);
    if (ec) co_return received;
    received.append(reinterpret_cast<const char*>(buf), n);
  }
  co_return received;
}

asio::awaitable<void> serve_http1(ByteStream& stream, std::string received, Handler& handler,
                                  const ServerOptions& options, HeadWatch& watch,
                                  rt::Clock& clock) {
  detail::BeastStream io(stream);
  beast::flat_buffer buf;
  if (!received.empty()) {
    auto out = buf.prepare(received.size());
    std::memcpy(out.data(), received.data(), received.size());
    buf.commit(received.size());
  }
  std::string peer = stream.peer_address();
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.max_body);
    boost::system::error_code ec;
    watch.since = clock.now();
    co_await bhttp::async_read_header(io, buf, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    watch.since.reset();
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
    ConnectionResponder responder(stream, breq.keep_alive(), peer);
    try {
      co_await handler(req, responder);
    } catch (const std::exception& e) {
      log::debug(kTarget, "handler failed", {{"target", req.target}, {"error", e.what()}});
    }
    if (!responder.answered()) {
      Response r;
      r.status = 500;
      co_await responder.respond(std::move(r));
    }
    if (!responder.keep_open()) break;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(std::unique_ptr<ByteStream> stream, Handler handler,
                                       ServerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  HeadWatch watch;
  auto serve = [&]() -> asio::awaitable<void> {
    std::string received;
    if (options.http2) {
      bool h2 = stream->negotiated_alpn() == "h2";
      if (!h2 && stream->negotiated_alpn().empty()) {
        std::error_code ec;
        watch.since = clock.now();
        received = co_await read_preface(*stream, ec);
        watch.since.reset();
        if (ec && received.empty()) co_return;
        h2 = std::string_view(received).starts_with(detail::kH2Preface);
      }
      if (h2) {
        auto owned = std::move(stream);
        co_await detail::serve_h2(std::move(owned), std::move(received), handler, options);
        co_return;
      }
    }
    co_await serve_http1(*stream, std::move(received), handler, options, watch, clock);
  };
  if (options.header_timeout) {
    ByteStream& s = *stream;
    co_await (serve() || head_watchdog(watch, s, clock, *options.header_timeout));
  } else {
    co_await serve();
  }
  if (stream) {
    co_await stream->shutdown();
    stream->close();
  }
}

asio::awaitable<std::error_code> serve(asio::ip::tcp::acceptor& listener, AcceptOptions accept,
                                       Handler handler, ServerOptions options) {
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  ConnectionHandler on_connection = [handler = std::move(handler), options,
                                     open](std::unique_ptr<ByteStream> s) {
    if (options.max_connections && open->load() >= *options.max_connections) {
      log::debug(kTarget, "refusing a connection over the connection limit",
                 {{"peer", s->peer_address()}});
      s->close();
      return;
    }
    ++*open;
    auto ex = s->executor();
    asio::co_spawn(
        ex,
        [](std::unique_ptr<ByteStream> s, Handler handler, ServerOptions options,
           std::shared_ptr<std::atomic<std::size_t>> open) -> asio::awaitable<void> {
          struct Release {
            std::shared_ptr<std::atomic<std::size_t>> open;
            ~Release() { --*open; }
          } release{open};
          co_await serve_connection(std::move(s), std::move(handler), options);
        }(std::move(s), handler, options, open),
        asio::detached);
  };
  std::error_code ec = co_await accept_loop(listener, std::move(accept), std::move(on_connection));
  co_return ec;
}

}  // namespace parlanx::net::http
