/*
 * Opens byte streams to a target through connectors that wrap one another. The innermost resolves
 * the host and dials TCP; the others take the stream their inner connector returns and run a
 * CONNECT exchange or a TLS handshake over it before passing it up. A failure at one layer comes
 * back as a NetError in place of a stream, and the layers above do no further work on it. The
 * connector classes are private to this file, so callers build a chain from the factory functions
 * at the end, innermost first.
 */
#include "net/connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp.h"
#include "net/timeout.h"
#include "net/tls/tls_stream.h"
#include "rt/runtime.h"

namespace parlanx::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<Target, NetError> Target::from_uri(std::string_view uri) {
  auto bad = [&] {
    return std::unexpected(NetError::config("invalid URI \"" + std::string(uri) + "\""));
  };
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  Target t;
  t.scheme = std::string(uri.substr(0, sep));
  std::string_view rest = uri.substr(sep + 3);
  // This cut comes before the search for '@', so that an '@' inside a path or query is not
  // mistaken for the end of user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad();
    t.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is refused: "::1" leaves
    // an empty host, and "fe80::1" leaves the port text ":1", which fails the digit check.
    auto colon = rest.find(':');
    t.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (t.host.empty()) return bad();
  if (port.empty()) {
    t.port = t.scheme == "https" ? 443 : 80;
  } else {
    unsigned value = 0;
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow; the range
    // check after the loop then refuses 65536 and up.
    if (port.size() > 5) return bad();
    for (char c : port) {
      if (c < '0' || c > '9') return bad();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return bad();
    t.port = static_cast<std::uint16_t>(value);
    t.port_given = true;
  }
  return t;
}

std::string Target::authority() const {
  // Only an IPv6 host holds a colon, and without brackets its last group could not be told from
  // the port: "::1" with 443 becomes "[::1]:443".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

namespace {

class TcpConnector final : public Connector {
 public:
  TcpConnector(asio::any_io_executor ex, TcpConnectorOptions o) : ex_(std::move(ex)), options_(o) {}

  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> connect(
      const Target& target) override {
    if (!options_.connect_timeout) co_return co_await connect_now(target);
    rt::Clock& clock = options_.clock ? *options_.clock : rt::system_clock();
    auto r = co_await with_timeout(clock, *options_.connect_timeout, connect_now(target));
    // Two results are nested here: the outer one is empty when time ran out, the inner one is
    // connect_now's own stream or error and is passed on unchanged.
    if (!r) co_return std::unexpected(NetError::timeout("connect"));
    co_return std::move(*r);
  }

 private:
  // The target is taken by value, so the coroutine keeps its own copy while it is suspended in the
  // resolver.
  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> connect_now(Target target) {
    boost::system::error_code ec;
    tcp::resolver resolver(ex_);
    auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(NetError::tcp("resolve", to_std(ec)));
    // A dialled connection goes to the next thread of the pool in turn, as an accepted one does.
    tcp::socket socket(rt::spread_executor(ex_));
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(NetError::tcp("connect", to_std(ec)));
    // Errors from the socket options are not looked at: a connection on which one could not be set
    // is still handed out.
    socket.set_option(tcp::no_delay(options_.nodelay), ec);
    if (options_.keepalive) {
      socket.set_option(asio::socket_base::keep_alive(true), ec);
      // The one setting serves as both idle time and probe interval: with 30, the first probe goes
      // out after 30 quiet seconds and unanswered ones repeat every 30. Zero or less is raised to
      // 1, since the system refuses such values.
      int idle = static_cast<int>(options_.keepalive->count());
      if (idle < 1) idle = 1;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    }
    co_return make_tcp_stream(std::move(socket));
  }

  asio::any_io_executor ex_;
  TcpConnectorOptions options_;
};

class TlsConnector final : public Connector {
 public:
  TlsConnector(std::shared_ptr<Connector> inner, tls::TlsContext ctx,
               std::optional<std::string> name, TlsWhen when)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), name_(std::move(name)), when_(when) {}

  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> connect(
      const Target& target) override {
    bool use_tls = true;
    // The scheme is judged before the inner connector is called, so an unsupported one fails
    // without opening a connection.
    if (when_ == TlsWhen::ByScheme) {
      if (target.scheme == "http") {
        use_tls = false;
      } else if (target.scheme != "https") {
        co_return std::unexpected(
            NetError::config("unsupported URI scheme \"" + target.scheme + "\""));
      }
    }
    auto stream = co_await inner_->connect(target);
    if (!stream || !use_tls) co_return stream;
    // This refers to the member or to the caller's target without a copy, so both the connector
    // and the target must outlive the handshake.
    const std::string& server_name = name_ ? *name_ : target.host;
    co_return co_await tls::tls_connect(std::move(*stream), ctx_, server_name);
  }

 private:
  std::shared_ptr<Connector> inner_;
  tls::TlsContext ctx_;
  std::optional<std::string> name_;
  TlsWhen when_;
};

// Characters a host may hold in a request line: anything else (blanks, line ends, controls)
// could change the request, so such a host is refused.
bool safe_host(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '@') return false;
  }
  return true;
}

// A stream that yields `prefix` before what its inner stream reads: the bytes a proxy sent
// right behind its answer.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::unique_ptr<ByteStream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::any_io_executor executor() const override { return inner_->executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                         std::error_code& ec) override {
    // While prefix bytes remain, a read is served from them alone and never waits on the inner
    // stream, even if `out` has space left. With a 10-byte prefix and a 4-byte buffer, reads
    // return 4, 4 and 2 bytes, and the next one goes to the inner stream.
    if (pos_ < prefix_.size()) {
      std::size_t n = std::min(out.size(), prefix_.size() - pos_);
      std::memcpy(out.data(), prefix_.data() + pos_, n);
      pos_ += n;
      ec.clear();
      co_return n;
    }
    co_return co_await inner_->read_some(out, ec);
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> in, std::error_code& ec) override {
    return inner_->write_all(in, ec);
  }
  asio::awaitable<void> write_gather(std::span<const std::span<const std::uint8_t>> pieces,
                                     std::error_code& ec) override {
    return inner_->write_gather(pieces, ec);
  }
  asio::awaitable<void> shutdown() override { return inner_->shutdown(); }
  void close() override { inner_->close(); }
  std::string negotiated_alpn() const override { return inner_->negotiated_alpn(); }
  std::string negotiated_group() const override { return inner_->negotiated_group(); }
  std::optional<TlsPeerInfo> tls_peer() const override { return inner_->tls_peer(); }
  std::string peer_address() const override { return inner_->peer_address(); }
  std::optional<std::uint64_t> bytes_acknowledged() const override {
    return inner_->bytes_acknowledged();
  }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string prefix_;
  // Count of prefix bytes already handed out; it never passes prefix_.size(), so the subtraction
  // in read_some cannot wrap.
  std::size_t pos_ = 0;
};

class TunnelConnector final : public Connector {
 public:
  TunnelConnector(std::shared_ptr<Connector> inner, Target proxy, TunnelHeaders headers)
      : inner_(std::move(inner)), proxy_(std::move(proxy)), headers_(std::move(headers)) {}

  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> connect(
      const Target& target) override {
    // The inner connector is given the proxy, not the target, so a scheme-dependent TLS layer
    // beneath goes by the proxy's scheme. The target appears only in the CONNECT request.
    auto stream = co_await inner_->connect(proxy_);
    if (!stream)
      co_return std::unexpected(
          NetError::tunnel("failed to create underlying connection", stream.error().text()));
    if (target.host.empty() || !safe_host(target.host))
      co_return std::unexpected(NetError::tunnel("missing destination host"));
    std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    std::string authority = host + ":" + std::to_string(target.port_given ? target.port : 443);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (const auto* auth = std::get_if<std::string>(&headers_)) {
      request += "Proxy-Authorization: " + *auth + "\r\n";
    } else if (const auto* map =
                   std::get_if<std::vector<std::pair<std::string, std::string>>>(&headers_)) {
      for (const auto& [k, v] : *map) request += k + ": " + v + "\r\n";
    }
    request += "\r\n";
    std::error_code ec;
    co_await (*stream)->write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()),
                                      request.size()),
        ec);
    if (ec)
      co_return std::unexpected(NetError::tunnel("io error establishing tunnel", ec.message()));

    // The answer is judged once its status line is whole (however the proxy splits it), and
    // ends at the first blank line; bytes after it already belong to the tunnelled protocol
    // and are handed on with the stream.
    constexpr std::size_t kMax = 8192;
    std::string buf;
    std::vector<std::uint8_t> chunk(kMax);
    for (;;) {
      // Reading no more than what is left of kMax bounds the buffer: after 5000 bytes, at most
      // 3192 more are taken. It is never zero here, because a full buffer ends the loop below.
      std::size_t room = kMax - buf.size();
      std::size_t n =
          co_await (*stream)->read_some(std::span<std::uint8_t>(chunk.data(), room), ec);
      if (ec && is_eof(ec)) co_return std::unexpected(NetError::tunnel("unexpected end of file"));
      if (ec)
        co_return std::unexpected(NetError::tunnel("io error establishing tunnel", ec.message()));
      buf.append(reinterpret_cast<const char*>(chunk.data()), n);
      // Twelve is the length of "HTTP/1.1 200", the longest text compared below; judging a shorter
      // piece would refuse a good answer that arrived split.
      if (buf.size() < 12) continue;
      if (buf.starts_with("HTTP/1.1 407"))
        co_return std::unexpected(NetError::tunnel("proxy authorization required"));
      if (!buf.starts_with("HTTP/1.1 200") && !buf.starts_with("HTTP/1.0 200"))
        co_return std::unexpected(NetError::tunnel("unsuccessful"));
      // The whole buffer is searched each time, so a blank line split between two reads is still
      // found. For "HTTP/1.1 200 OK" and its blank line, `end` is 15 and the tunnelled bytes start
      // at 19; if 22 bytes came, 3 are kept for the stream.
      if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
        std::string rest = buf.substr(end + 4);
        if (rest.empty()) co_return std::move(*stream);
        co_return std::unique_ptr<ByteStream>(
            std::make_unique<PrefixedStream>(std::move(*stream), std::move(rest)));
      }
      // Tested after the search, so an answer whose blank line ends exactly at 8192 bytes is still
      // accepted.
      if (buf.size() >= kMax)
        co_return std::unexpected(NetError::tunnel("proxy response headers too long"));
    }
  }

 private:
  std::shared_ptr<Connector> inner_;
  Target proxy_;
  TunnelHeaders headers_;
};

}  // namespace

// `inner` must not be null, as connect uses it unchecked.
std::shared_ptr<Connector> make_tunnel_connector(std::shared_ptr<Connector> inner, Target proxy,
                                                 TunnelHeaders headers) {
  return std::make_shared<TunnelConnector>(std::move(inner), std::move(proxy), std::move(headers));
}

std::shared_ptr<Connector> make_tcp_connector(asio::any_io_executor ex,
                                              TcpConnectorOptions options) {
  return std::make_shared<TcpConnector>(std::move(ex), options);
}

// The order of wrapping decides who is authenticated: around a tunnel connector, TLS runs through
// the tunnel to the target; given to a tunnel connector as its inner one, it runs to the proxy.
std::shared_ptr<Connector> make_tls_connector(std::shared_ptr<Connector> inner,
                                              tls::TlsContext context,
                                              std::optional<std::string> server_name,
                                              TlsWhen when) {
  return std::make_shared<TlsConnector>(std::move(inner), std::move(context),
                                        std::move(server_name), when);
}

}  // namespace parlanx::net
