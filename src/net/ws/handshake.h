#pragma once
// The HTTP/1.1 side of the WebSocket opening handshake, without I/O: the client's request and
// the check of the server's answer, the server's check of a request and its answers, and
// readers that take an HTTP head from bytes fed in any pieces (over Beast's parser, which stays
// in the .cc).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/message.h"
#include "net/ws/error.h"

namespace parlanx::net::ws {

/// The RFC 6455 GUID appended to the key before hashing.
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/// accept_value is Sec-WebSocket-Accept for `key`: the standard base64 (with padding) of the
/// SHA-1 digest of the key's bytes followed by the GUID.
std::string accept_value(std::string_view key);

/// new_key is a fresh Sec-WebSocket-Key: 16 bytes from the cryptographic generator in standard
/// base64 (24 characters).
std::string new_key();

/// is_header_name tells whether `name` is an HTTP token (not empty).
bool is_header_name(std::string_view name);
/// is_header_value tells whether `value` may be sent as a header value: no control byte other
/// than horizontal tab, and no 0x7F (bytes 0x80-0xFF are allowed).
bool is_header_value(std::string_view value);

/// set_header gives `name` (stored in lower case) the single value `value`: the first field of
/// that name (any case) keeps its place with the new value and later ones are removed; a name
/// not present is appended.
void set_header(http::Headers& headers, std::string_view name, std::string value);

/// The client's upgrade request, written exactly as held: the request line, then the headers in
/// their order.
struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";  // origin form: path and query
  http::Headers headers;
  /// The Sec-WebSocket-Key the headers carry, which the answer is checked against.
  std::string key;
};

/// new_client_request builds the opening handshake for `target` (path and query) with these
/// headers in this order: host, upgrade "websocket", connection "Upgrade", sec-websocket-key
/// (a fresh key), sec-websocket-version "13", user-agent. Callers add further headers (origin,
/// authorization, configured ones) with set_header.
ClientRequest new_client_request(std::string target, std::string_view host,
                                 std::string_view user_agent);

/// serialize_request writes the request head. A method, target, name or value that would
/// break the head (a line break, a space in the target, a name that is not a token) is
/// refused with InvalidArgument, so no caller's text can add a header or a request.
WsResult<std::string> serialize_request(const ClientRequest& request);

/// The head of an HTTP response.
struct ResponseHead {
  int status = 0;
  std::string reason;
  http::Headers headers;
};

/// verify_accept checks a 101 answer's headers against the key sent: the first
/// Sec-WebSocket-Accept (MissingAcceptHeader when none) must consist of visible ASCII and tabs
/// and equal accept_value(key) byte for byte (AcceptMismatch otherwise). No other header of the
/// answer is looked at.
WsResult<void> verify_accept(const http::Headers& headers, std::string_view key);

/// An upgrade request as the server's hook sees it.
struct UpgradeRequest {
  std::string method;
  std::string target;     // as sent: path and query
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  http::Headers headers;
  /// The client asked to keep the connection after an answer that is not 101.
  bool keep_alive = true;
};

/// Why check_upgrade_request refused a request: always status 400; `reason` is the text the
/// server reports ("" when the request is simply not an upgrade request).
struct UpgradeRejection {
  int status = 400;
  std::string reason;
};

/// check_upgrade_request checks what a server needs to answer 101: some comma-separated token
/// of a Connection header is "Upgrade" and some token of an Upgrade header is "websocket" (both
/// ignoring ASCII case and surrounding white space), a Sec-WebSocket-Key header is present and
/// Sec-WebSocket-Version is exactly "13". The method, Host, Origin, protocols and extensions are
/// not examined.
std::optional<UpgradeRejection> check_upgrade_request(const UpgradeRequest& request);

/// switching_protocols_response is the 101 answer to a request carrying `key`: headers
/// connection "upgrade", upgrade "websocket" and sec-websocket-accept, empty body.
std::string switching_protocols_response(std::string_view key);

/// status_response is an answer with `status`, the standard reason phrase, `headers` and an
/// empty body (content-length 0); with `close` it also says connection: close. Header lines
/// that would break the head are left out.
std::string status_response(int status, const http::Headers& headers, bool close);

/// Reads one HTTP/1.x request (head and body) from bytes fed in pieces. A head longer than
/// `max_header_bytes` fails with BadHttp 431, a body longer than `max_body_bytes` with BadHttp
/// 413, anything malformed with BadHttp 400; the body itself is read and dropped.
class RequestReader {
 public:
  RequestReader(std::size_t max_header_bytes, std::size_t max_body_bytes);
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  /// feed consumes a prefix of `data` and returns its length; 0 with no error means more
  /// bytes are needed, together with what was not consumed. Stop once done().
  WsResult<std::size_t> feed(std::string_view data);
  bool done() const;
  /// take gives the request once done().
  UpgradeRequest take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Reads the head of an HTTP/1.x response from bytes fed in pieces; a head longer than
/// `max_header_bytes` fails with BadHttp 431, a malformed one with BadHttp 400. The body is
/// not read: after a 101 the bytes that follow are WebSocket frames.
class ResponseHeadReader {
 public:
  explicit ResponseHeadReader(std::size_t max_header_bytes);
  ~ResponseHeadReader();
  ResponseHeadReader(ResponseHeadReader&&) noexcept;
  ResponseHeadReader& operator=(ResponseHeadReader&&) noexcept;

  /// feed works as RequestReader::feed.
  WsResult<std::size_t> feed(std::string_view data);
  bool done() const;
  ResponseHead take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlanx::net::ws
