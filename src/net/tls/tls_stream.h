#pragma once
// TLS over any ByteStream (a TCP socket, a proxy tunnel, another TLS session): the handshakes
// and the stream that carries application data after them.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/error.h"
#include "net/stream.h"
#include "net/tls/context.h"

namespace parlanx::net::tls {

/// tls_connect runs a client handshake over `inner`. `server_name` is sent as SNI (when it is a
/// DNS name) and the server certificate is checked against it (a DNS name or an IP address)
/// unless the context does not verify. Fails with a Tls error (handshake or certificate), or a
/// Tcp error when the transport fails underneath. On the stream it returns, a read or write
/// that fails because the peer sent an alert fails with an error whose message names the alert
/// ("the peer sent the TLS alert \"unknown CA\""); other TLS failures there are protocol errors.
boost::asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> tls_connect(
    std::unique_ptr<ByteStream> inner, const TlsContext& context, std::string server_name);

/// tls_accept runs a server handshake over `inner`.
boost::asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> tls_accept(
    std::unique_ptr<ByteStream> inner, const TlsContext& context);

}  // namespace parlanx::net::tls
