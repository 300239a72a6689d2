#pragma once
// Connectors: what opens a byte stream to a target. Clients (gRPC channels, the HTTP/1.1 client)
// are given one, so the transport underneath (direct TCP, a proxy tunnel, TLS inside TLS) is
// the caller's choice.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.h"
#include "net/stream.h"
#include "net/tls/context.h"
#include "rt/clock.h"

namespace parlanx::net {

/// Where a connection goes: the scheme ("http", "https"), the host (a name or an IP address,
/// without brackets) and the port.
struct Target {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool port_given = false;  // the URI named the port

  /// from_uri reads "scheme://host[:port][/path...]"; the port defaults to 443 for https and
  /// 80 otherwise. IPv6 hosts are written in brackets.
  static std::expected<Target, NetError> from_uri(std::string_view uri);
  /// authority is "host:port", with brackets around an IPv6 host.
  std::string authority() const;
};

class Connector {
 public:
  virtual ~Connector() = default;
  /// connect opens a stream to `target`, on the connector's executor.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> connect(
      const Target& target) = 0;
};

struct TcpConnectorOptions {
  bool nodelay = true;
  /// TCP keep-alive idle time; unset leaves keep-alive off.
  std::optional<std::chrono::seconds> keepalive;
  /// Bounds name resolution plus the TCP connect; unset: the system's own limit.
  std::optional<rt::Duration> connect_timeout;
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
};

/// make_tcp_connector resolves the host and connects to each address in turn. A refused or
/// unreachable address is a Tcp error with the OS error; a timeout is a Timeout error.
std::shared_ptr<Connector> make_tcp_connector(boost::asio::any_io_executor ex,
                                              TcpConnectorOptions options = {});

enum class TlsWhen {
  Always,    // TLS on every connection
  ByScheme,  // TLS for "https" targets, clear text for "http", any other scheme fails
};

/// make_tls_connector wraps `inner` in TLS. `server_name`, when set, replaces the target's host
/// as SNI and as the name the certificate is checked against (read anew at each connection).
std::shared_ptr<Connector> make_tls_connector(std::shared_ptr<Connector> inner,
                                              tls::TlsContext context,
                                              std::optional<std::string> server_name = {},
                                              TlsWhen when = TlsWhen::Always);

/// What a CONNECT request carries besides its request and host lines: nothing, one
/// Proxy-Authorization value, or header lines (names in lower case). Values are secrets and are
/// never logged.
using TunnelHeaders =
    std::variant<std::monostate, std::string, std::vector<std::pair<std::string, std::string>>>;

/// make_tunnel_connector opens each connection through the proxy at `proxy` (reached with
/// `inner`, which may add TLS to the proxy) with an HTTP/1.1 CONNECT exchange to the target's
/// host and port (443 when the target named none). The answer is read until its status line and
/// its blank line have come, however they are split; bytes the proxy sent after the blank line
/// are the first the returned stream yields. Its failures are Tunnel errors: "failed to
/// create underlying connection", "io error establishing tunnel", "missing destination host",
/// "proxy authorization required", "proxy response headers too long", "unexpected end of file",
/// "unsuccessful".
std::shared_ptr<Connector> make_tunnel_connector(std::shared_ptr<Connector> inner, Target proxy,
                                                 TunnelHeaders headers);

}  // namespace parlanx::net
