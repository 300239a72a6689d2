/*
 * Turns the error variant into words: text() visits whichever alternative is held, while detail()
 * and os_code() look for particular alternatives and treat the rest alike.
 */
#include "platform/error.h"

#include <cstring>

namespace parlanx::platform {

std::string os_message(int code) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return msg ? std::string(msg) : "unknown error " + std::to_string(code);
}

std::string PlatformError::text() const {
  // std::visit needs an overload for each alternative, so a new kind of error does not compile
  // until it has a wording here.
  struct Visitor {
    std::string operator()(const ProgramNotFound&) const { return "program not found"; }
    std::string operator()(const Os& e) const { return os_message(e.code); }
    std::string operator()(const Unsafe& e) const { return "refusing " + e.path + ": " + e.reason; }
    std::string operator()(const LineTooLong& e) const {
      return "line exceeds " + std::to_string(e.limit) + " bytes";
    }
    std::string operator()(const InvalidArgument& e) const { return e.what; }
    std::string operator()(const InvalidData& e) const { return e.what; }
  };
  return std::visit(Visitor{}, kind);
}

std::string PlatformError::detail() const {
  if (const auto* e = std::get_if<Os>(&kind)) {
    std::string out = e->op;
    // Op "open" and path "/x" give "open /x: " and the message; an empty op adds no leading space,
    // and with both empty the message stands alone.
    if (!e->path.empty()) out += (out.empty() ? "" : " ") + e->path;
    return out.empty() ? text() : out + ": " + text();
  }
  if (const auto* e = std::get_if<ProgramNotFound>(&kind)) return e->program + ": " + text();
  return text();
}

std::optional<int> PlatformError::os_code() const {
  if (const auto* e = std::get_if<Os>(&kind)) return e->code;
  return std::nullopt;
}

}  // namespace parlanx::platform
