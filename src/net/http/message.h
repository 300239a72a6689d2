#pragma once
// HTTP/1.1 messages as plain values, shared by the client and the server.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlanx::net::http {

/// Header fields in order; names compare case-insensitively through header().
using Headers = std::vector<std::pair<std::string, std::string>>;

/// header is the first value of `name` (any case), if any.
std::optional<std::string_view> header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string target = "/";  // path and query
  Headers headers;
  std::string body;
};

struct Response {
  int status = 200;
  std::string reason;  // as received; the server fills the standard one when empty
  Headers headers;
  std::string body;
};

/// One server-sent event. Empty fields are left out; `data` may span lines.
struct SseEvent {
  std::string event;
  std::string data;
  std::string id;
  std::optional<unsigned> retry_ms;
};

/// format_sse writes one event in the text/event-stream form, ending with a blank line.
std::string format_sse(const SseEvent& event);

/// Reads events from a text/event-stream body fed in chunks.
class SseParser {
 public:
  /// feed consumes `chunk` and appends each completed event to `out`.
  void feed(std::string_view chunk, std::vector<SseEvent>& out);

 private:
  void line(std::string_view l, std::vector<SseEvent>& out);
  std::string pending_;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace parlanx::net::http
