#pragma once
// TCP streams, connectors and listeners. Includes Asio's TCP header: include it only where
// sockets are made.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "net/error.h"
#include "net/stream.h"

namespace parlanx::net {

/// make_tcp_stream wraps a connected socket.
std::unique_ptr<ByteStream> make_tcp_stream(boost::asio::ip::tcp::socket socket);

/// parse_socket_address reads "ip:port" or "[ipv6]:port" with no name resolution.
std::expected<boost::asio::ip::tcp::endpoint, NetError> parse_socket_address(std::string_view text);

/// bind_listener opens a listening socket on `address` ("127.0.0.1:0" picks a free port).
std::expected<boost::asio::ip::tcp::acceptor, NetError> bind_listener(
    const boost::asio::any_io_executor& ex, std::string_view address);

/// tcp_bytes_acked: the bytes the peer of TCP socket `fd` has acknowledged so far (the kernel's
/// count); nullopt when the socket cannot tell.
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

/// to_std converts a Boost error code, keeping the operating-system error when it is one.
std::error_code to_std(const boost::system::error_code& ec);

}  // namespace parlanx::net
