/*
 * Builds, parses and checks the HTTP/1.1 messages that open a WebSocket, working on strings and
 * header lists alone. The client side makes a request around a random key and later compares the
 * answer with a hash of that key; the server side examines a parsed request and answers with the
 * same hash or with a bodiless status. The two readers wrap Beast parsers that keep their state
 * between calls, so their owner feeds bytes until done() and only then calls take().
 */
#include "net/ws/handshake.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/text.h"

namespace parlanx::net::ws {

namespace bhttp = boost::beast::http;
using common::text::eq_ignore_ascii_case;

namespace {

std::string base64(const unsigned char* data, std::size_t len) {
  // Base64 turns each started group of 3 bytes into 4 characters: a 16-byte key gives 4 * 6 = 24,
  // a 20-byte SHA-1 digest 4 * 7 = 28. EVP_EncodeBlock also writes a NUL just past them, which
  // lands on the string's own terminator, and leaves it out of the length it returns.
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether some comma-separated element of some `name` header equals `token` (ASCII case
// ignored).
bool has_token(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : headers) {
    if (!eq_ignore_ascii_case(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      // Without a comma, substr(0, npos) is the whole rest, so the last element is compared before
      // the loop ends. For "keep-alive, Upgrade" the second round trims " Upgrade" to "Upgrade".
      if (eq_ignore_ascii_case(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
  // outside, as '@' becomes 0x60 and '[' becomes 0x7B.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Repeated fields stay separate entries, which has_token relies on, and the strings are copies
// that may outlive the parser.
http::Headers copy_fields(const bhttp::fields& fields) {
  http::Headers out;
  for (const auto& f : fields)
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

WsError parse_error(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return WsError::bad_http(431, "header fields too large");
  if (ec == bhttp::error::body_limit) return WsError::bad_http(413, "body too large");
  return WsError::bad_http(400, ec.message());
}

}  // namespace

std::string accept_value(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1)
    std::abort();  // SHA-1 is always there; failing to run it is a broken library
  return base64(digest.data(), len);
}

std::string new_key() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  return base64(raw.data(), raw.size());
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_header_value(std::string_view value) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the < 0x20 test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

void set_header(http::Headers& headers, std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!eq_ignore_ascii_case(it->first, name)) {
      ++it;
      continue;
    }
    if (placed) {
      it = headers.erase(it);
      continue;
    }
    it->first = common::text::to_ascii_lower(name);
    // Moving is fine because `placed` lets this run once only, and the append after the loop
    // happens only if it never ran.
    it->second = std::move(value);
    placed = true;
    ++it;
  }
  if (!placed) headers.emplace_back(common::text::to_ascii_lower(name), std::move(value));
}

ClientRequest new_client_request(std::string target, std::string_view host,
                                 std::string_view user_agent) {
  ClientRequest r;
  r.target = std::move(target);
  // The key is held twice: the header is what gets sent, r.key is what client_upgrade hands to
  // verify_accept. Replacing one without the other makes a correct answer fail as AcceptMismatch.
  r.key = new_key();
  r.headers = {
      {"host", std::string(host)},     {"upgrade", "websocket"},
      {"connection", "Upgrade"},       {"sec-websocket-key", r.key},
      {"sec-websocket-version", "13"}, {"user-agent", std::string(user_agent)},
  };
  return r;
}

WsResult<std::string> serialize_request(const ClientRequest& request) {
  if (!is_header_name(request.method)) return std::unexpected(WsError::invalid("request method"));
  if (request.target.empty()) return std::unexpected(WsError::invalid("empty request target"));
  for (unsigned char c : request.target) {
    if (c <= 0x20 || c == 0x7F) return std::unexpected(WsError::invalid("request target"));
  }
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name))
      return std::unexpected(WsError::invalid("header name \"" + name + "\""));
    // The value is not quoted: it may be a credential.
    if (!is_header_value(value))
      return std::unexpected(WsError::invalid("value of header \"" + name + "\""));
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

WsResult<void> verify_accept(const http::Headers& headers, std::string_view key) {
  const auto value = http::header(headers, "sec-websocket-accept");
  if (!value) return std::unexpected(WsError{WsError::MissingAcceptHeader{}});
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E))
      return std::unexpected(WsError{WsError::AcceptMismatch{}});
  }
  if (*value != accept_value(key)) return std::unexpected(WsError{WsError::AcceptMismatch{}});
  return {};
}

std::optional<UpgradeRejection> check_upgrade_request(const UpgradeRequest& request) {
  // The empty reason marks a request that is no upgrade attempt at all; serve_requests logs only
  // rejections that have a reason.
  if (!has_token(request.headers, "connection", "upgrade") ||
      !has_token(request.headers, "upgrade", "websocket"))
    return UpgradeRejection{400, ""};
  // serve_requests dereferences this header once the check has passed, so its presence must be
  // established here.
  if (!http::header(request.headers, "sec-websocket-key"))
    return UpgradeRejection{400, "Sec-WebSocket-Key header is missing"};
  const auto version = http::header(request.headers, "sec-websocket-version");
  if (!version || *version != "13")
    return UpgradeRejection{400, "Sec-Websocket-Version must be 13"};
  return std::nullopt;
}

std::string switching_protocols_response(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "connection: upgrade\r\n"
      "upgrade: websocket\r\n"
      "sec-websocket-accept: ";
  out += accept_value(key);
  out += "\r\n\r\n";
  return out;
}

std::string status_response(int status, const http::Headers& headers, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    if (!is_header_name(name) || !is_header_value(value)) continue;
    // A caller's content-length is dropped because the function writes its own 0 below; two
    // differing lengths would leave the client unsure where the answer ends on a kept connection.
    if (eq_ignore_ascii_case(name, "content-length")) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "content-length: 0\r\n";
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

// ---- Readers ----

struct RequestReader::Impl {
  bhttp::request_parser<bhttp::string_body> parser;
};

RequestReader::RequestReader(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : impl_(std::make_unique<Impl>()) {
  // Beast takes a 32-bit limit, so larger values are clamped first; a bare cast would turn 2^32
  // into 0.
  impl_->parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  impl_->parser.body_limit(max_body_bytes);
  // Eager parsing lets one put run on from the head into the body. ResponseHeadReader leaves it
  // off so that its parser stops where the head ends.
  impl_->parser.eager(true);
}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

// The parser stops at the end of one request, so bytes of a following one are not counted and stay
// with the caller. need_more is no failure: what was consumed before it is still in `total`, and
// the rest must be offered again with more bytes. The n == 0 test keeps a put without progress
// from looping forever.
WsResult<std::size_t> RequestReader::feed(std::string_view data) {
  std::size_t total = 0;
  while (!impl_->parser.is_done() && !data.empty()) {
    boost::system::error_code ec;
    const std::size_t n = impl_->parser.put(boost::asio::buffer(data.data(), data.size()), ec);
    total += n;
    data.remove_prefix(n);
    if (ec == bhttp::error::need_more) break;
    if (ec) return std::unexpected(parse_error(ec));
    if (n == 0) break;
  }
  return total;
}

bool RequestReader::done() const {
  return impl_->parser.is_done();
}

// HTTP/1.1 connections persist unless a Connection field says close, while HTTP/1.0 ones end
// unless it says keep-alive. So version 10 without a Connection field gives keep_alive false, and
// version 11 gives true.
UpgradeRequest RequestReader::take() {
  auto& msg = impl_->parser.get();
  UpgradeRequest out;
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  out.version = msg.version();
  out.headers = copy_fields(msg.base());
  // Every Connection field counts (an upgrade request often has "Upgrade" in one and "close"
  // in another).
  out.keep_alive = out.version >= 11 ? !has_token(out.headers, "connection", "close")
                                     : has_token(out.headers, "connection", "keep-alive");
  return out;
}

struct ResponseHeadReader::Impl {
  bhttp::response_parser<bhttp::empty_body> parser;
};

ResponseHeadReader::ResponseHeadReader(std::size_t max_header_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
}
ResponseHeadReader::~ResponseHeadReader() = default;
ResponseHeadReader::ResponseHeadReader(ResponseHeadReader&&) noexcept = default;
ResponseHeadReader& ResponseHeadReader::operator=(ResponseHeadReader&&) noexcept = default;

WsResult<std::size_t> ResponseHeadReader::feed(std::string_view data) {
  // Once the head is complete nothing more is consumed, so frames that arrive right behind a 101
  // stay in the caller's buffer.
  if (impl_->parser.is_header_done() || data.empty()) return std::size_t{0};
  boost::system::error_code ec;
  const std::size_t n = impl_->parser.put(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec == bhttp::error::need_more) return n;
  if (ec) return std::unexpected(parse_error(ec));
  return n;
}

bool ResponseHeadReader::done() const {
  // Completion of the head is the test, not of the message: a refusal that announces a body is
  // ready for take() without that body being read.
  return impl_->parser.is_header_done();
}

ResponseHead ResponseHeadReader::take() {
  auto& msg = impl_->parser.get();
  ResponseHead out;
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  out.headers = copy_fields(msg.base());
  return out;
}

}  // namespace parlanx::net::ws
