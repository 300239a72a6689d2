/*
 * Runs the opening handshake over a ByteStream and turns the stream into a WebSocket. The client
 * path writes its request, reads the response head, and checks status and accept value; the server
 * path answers requests on one connection until one is upgraded, the connection ends or an error
 * occurs, optionally under a time limit. Both read in chunks that may reach past the HTTP head,
 * and the surplus is handed to the WebSocket as its first input.
 */
#include "net/ws/upgrade.h"

#include "log/log.h"
#include "net/timeout.h"

namespace parlanx::net::ws {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUpgradeTarget = "parlanx::net::ws";
constexpr std::size_t kReadChunk = 16 * 1024;

// This is a view, not a copy, so the text must live until the write completes. A temporary passed
// inside the co_await expression does.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads more of `stream` onto the end of `buf`.
asio::awaitable<std::error_code> read_more(ByteStream& stream, std::string& buf) {
  const std::size_t at = buf.size();
  buf.resize(at + kReadChunk);
  std::error_code ec;
  const std::size_t n = co_await stream.read_some(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data() + at), kReadChunk), ec);
  // Shrinking to what was read happens on errors too, so the filler from resize is never parsed as
  // input.
  buf.resize(at + n);
  co_return ec;
}

asio::awaitable<WsResult<void>> write_text(ByteStream& stream, std::string_view text) {
  std::error_code ec;
  co_await stream.write_all(bytes_of(text), ec);
  if (ec) co_return std::unexpected(WsError::io(NetError::tcp("write", ec)));
  co_return WsResult<void>{};
}

WsError read_error(const std::error_code& ec) {
  if (is_eof(ec)) return WsError{WsError::EndOfStream{}};
  return WsError::io(NetError::tcp("read", ec));
}

}  // namespace

asio::awaitable<WsResult<ResponseHead>> exchange_upgrade(ByteStream& stream,
                                                         const ClientRequest& request,
                                                         std::size_t max_header_bytes,
                                                         std::string& buffered) {
  // Serializing comes before any write, so an invalid request leaves the stream untouched.
  auto head = serialize_request(request);
  if (!head) co_return std::unexpected(head.error());
  if (auto w = co_await write_text(stream, *head); !w) co_return std::unexpected(w.error());

  ResponseHeadReader reader(max_header_bytes);
  std::string buf;
  while (!reader.done()) {
    if (auto ec = co_await read_more(stream, buf)) co_return std::unexpected(read_error(ec));
    auto used = reader.feed(buf);
    if (!used) co_return std::unexpected(used.error());
    // Only consumed bytes go; an unfinished piece stays at the front and is fed again together
    // with the next read.
    buf.erase(0, *used);
  }
  buffered += buf;
  co_return reader.take();
}

asio::awaitable<WsResult<ClientUpgrade>> client_upgrade(std::unique_ptr<ByteStream> stream,
                                                        const ClientRequest& request,
                                                        ClientOptions options) {
  std::string buffered;
  auto head = co_await exchange_upgrade(*stream, request, options.max_header_bytes, buffered);
  if (!head) co_return std::unexpected(head.error());
  // The status is tested first so that a refusal such as 403 is reported with its code and not as
  // a missing accept header.
  if (head->status != 101)
    co_return std::unexpected(WsError{WsError::HandshakeStatus{head->status}});
  if (auto ok = verify_accept(head->headers, request.key); !ok)
    co_return std::unexpected(ok.error());
  co_return ClientUpgrade{
      WebSocket(std::move(stream), Role::Client, options.websocket, std::move(buffered)),
      std::move(*head)};
}

namespace {

asio::awaitable<WsResult<ServerUpgrade>> serve_requests(std::unique_ptr<ByteStream> stream,
                                                        UpgradeHook hook,
                                                        const ServerOptions& options) {
  // The buffer outlives each round because a client may send its next request early; the reader is
  // new each time, as a parser handles one message.
  std::string buf;
  for (;;) {
    RequestReader reader(options.max_header_bytes, options.max_body_bytes);
    // A flag is needed because feed may have emptied `buf` in mid-request. It separates a
    // connection that ends between requests (EndOfStream) from one cut off inside a request (400).
    bool began = !buf.empty();
    for (;;) {
      auto used = reader.feed(buf);
      if (!used) {
        // This std::get relies on feed failing with BadHttp only, as parse_error ensures; another
        // kind would throw here.
        const auto& bad = std::get<WsError::BadHttp>(used.error().kind);
        const std::string answer = status_response(bad.status, {}, true);
        (void)co_await write_text(*stream, answer);
        co_await stream->shutdown();
        co_return std::unexpected(used.error());
      }
      buf.erase(0, *used);
      if (reader.done()) break;
      if (auto ec = co_await read_more(*stream, buf)) {
        if (is_eof(ec) && began)
          co_return std::unexpected(WsError::bad_http(400, "connection ended inside a request"));
        co_return std::unexpected(read_error(ec));
      }
      began = true;
    }
    UpgradeRequest request = reader.take();

    std::optional<Refusal> refusal;
    // The hook comes before the upgrade check, so it also sees ordinary HTTP requests and can
    // answer them with its own status.
    if (hook) refusal = co_await hook(request);
    if (!refusal) {
      if (auto rejected = check_upgrade_request(request)) {
        if (!rejected->reason.empty())
          log::warn(kUpgradeTarget, "websocket upgrade rejected", {{"error", rejected->reason}});
        refusal = Refusal{rejected->status, {}};
      }
    }
    if (refusal) {
      const bool close = !request.keep_alive;
      if (auto w = co_await write_text(*stream,
                                       status_response(refusal->status, refusal->headers, close));
          !w)
        co_return std::unexpected(w.error());
      if (close) {
        co_await stream->shutdown();
        co_return std::unexpected(WsError{WsError::Refused{refusal->status}});
      }
      // The client may try again on the same connection, for instance with credentials after a
      // 401. With a time limit set, all rounds share it.
      continue;
    }

    // The header is present: reaching this point without a refusal means check_upgrade_request has
    // passed.
    const auto key = http::header(request.headers, "sec-websocket-key");
    if (auto w = co_await write_text(*stream, switching_protocols_response(*key)); !w)
      co_return std::unexpected(w.error());
    co_return ServerUpgrade{
        WebSocket(std::move(stream), Role::Server, options.websocket, std::move(buf)),
        std::move(request)};
  }
}

}  // namespace

asio::awaitable<WsResult<ServerUpgrade>> server_upgrade(std::unique_ptr<ByteStream> stream,
                                                        UpgradeHook hook, ServerOptions options) {
  // serve_requests holds `options` by reference; the by-value parameter in this coroutine's frame
  // keeps it alive throughout.
  if (!options.time_limit)
    co_return co_await serve_requests(std::move(stream), std::move(hook), options);
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  // Losing the race destroys serve_requests with the stream it owns: the connection is closed
  // and nothing more is written.
  auto r = co_await net::with_timeout(clock, *options.time_limit,
                                      serve_requests(std::move(stream), std::move(hook), options));
  // The outer result tells only whether the time ran out; the handshake's own success or error is
  // the inner one returned below.
  if (!r) co_return std::unexpected(WsError{WsError::Timeout{"websocket HTTP upgrade"}});
  co_return std::move(*r);
}

}  // namespace parlanx::net::ws
