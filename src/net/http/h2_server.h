#pragma once
// The HTTP/2 side of the HTTP server: one connection's requests served over nghttp2, each on a
// coroutine of its own, answered through the same Handler and Responder as HTTP/1.1 (whole
// responses or server-sent event streams). Internal to the HTTP server.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http/server.h"

namespace parlanx::net::http::detail {

/// The first bytes of an HTTP/2 connection in clear text (RFC 9113, section 3.4).
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// serve_h2 serves HTTP/2 on `stream` until the client goes; `received` holds the bytes already
/// read from it (the preface, or part of it).
boost::asio::awaitable<void> serve_h2(std::unique_ptr<ByteStream> stream, std::string received,
                                      Handler handler, ServerOptions options);

}  // namespace parlanx::net::http::detail
