/*
 * Looks up header fields and converts server-sent events to and from their text form. The parser
 * buffers input until a line is complete, then collects fields in current_ until a blank line
 * completes the event, so chunks may be cut anywhere.
 */
#include "net/http/message.h"

#include <cctype>

namespace parlanx::net::http {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative char values, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The view points into headers and is valid only while that entry is unchanged.
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Event "add" with data "a\nb" becomes "event: add\ndata: a\ndata: b\n\n". Empty data still writes
// one data line.
std::string format_sse(const SseEvent& e) {
  std::string out;
  if (!e.event.empty()) out += "event: " + e.event + "\n";
  if (!e.id.empty()) out += "id: " + e.id + "\n";
  if (e.retry_ms) out += "retry: " + std::to_string(*e.retry_ms) + "\n";
  // Each line of the data is its own data field; the reader joins them with newlines.
  std::string_view data = e.data;
  for (;;) {
    auto nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += "\n";
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += "\n";
  return out;
}

void SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  pending_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    auto nl = pending_.find_first_of("\r\n", start);
    if (nl == std::string::npos) break;
    // A CR LF pair is one line end; a CR at the very end may still be followed by LF.
    if (pending_[nl] == '\r' && nl + 1 == pending_.size()) break;
    std::size_t next = nl + 1;
    // Reading nl + 1 is in range, because a CR in last place has already left the loop. After
    // "data: x\r" the line waits; when "\n" follows, both count as one line end.
    if (pending_[nl] == '\r' && pending_[nl + 1] == '\n') next = nl + 2;
    line(std::string_view(pending_).substr(start, nl - start), out);
    start = next;
  }
  // Erased only after the loop, since line() gets views into pending_. The unfinished last line
  // stays for the next chunk.
  pending_.erase(0, start);
}

void SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
  if (l.empty()) {
    // A block with neither data nor an event name, such as a lone id, yields no event.
    if (has_data_ || !current_.event.empty()) out.push_back(std::move(current_));
    current_ = SseEvent{};
    has_data_ = false;
    return;
  }
  if (l.front() == ':') return;  // a comment
  auto colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  // Only one space belongs to the syntax; further ones are part of the value.
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // The has_data_ flag, not the text, decides on the newline, so an empty first data line still
    // counts.
    if (has_data_) current_.data += '\n';
    current_.data += value;
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    current_.id = std::string(value);
  } else if (field == "retry") {
    unsigned v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9')
        ok = false;
      else
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // An empty value or one with a non-digit, like "12x", leaves retry_ms as it was.
    if (ok) current_.retry_ms = v;
  }
}

}  // namespace parlanx::net::http
