/*
 * Turns a NetError into text, takes out its cause or system error code, and empties OpenSSL's
 * error queue into one line. The three methods read the same variant: text() visits it, while the
 * other two look for a single kind and return an empty value for the rest. openssl_error_text()
 * stands apart and touches no NetError.
 */
#include "net/error.h"

#include <openssl/err.h>

namespace parlanx::net {

std::string NetError::text() const {
  struct Visitor {
    std::string operator()(const Tcp& e) const {
      return "tcp " + e.op + " failed: " + e.code.message();
    }
    std::string operator()(const Tls& e) const { return "tls error: " + e.detail; }
    std::string operator()(const Http2& e) const { return "http2 error: " + e.detail; }
    std::string operator()(const Http& e) const { return "http error: " + e.detail; }
    std::string operator()(const Timeout& e) const { return e.what + " timed out"; }
    std::string operator()(const Config& e) const { return "invalid setting: " + e.detail; }
    std::string operator()(const Closed& e) const {
      return e.detail.empty() ? std::string("connection closed") : "connection closed: " + e.detail;
    }
    std::string operator()(const Tunnel& e) const { return "tunnel error: " + e.detail; }
  };
  return std::visit(Visitor{}, kind);
}

std::vector<std::string> NetError::cause_chain() const {
  if (const auto* t = std::get_if<Tunnel>(&kind); t && !t->cause.empty()) return {t->cause};
  return {};
}

std::error_code NetError::os_error() const {
  if (const auto* t = std::get_if<Tcp>(&kind)) return t->code;
  return {};
}

std::string openssl_error_text() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  // ERR_get_error_all takes the oldest error off the queue and gives 0 when none is left, so old
  // errors cannot show up in the text of a later failure.
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    // The reason's detail, when the library or a provider gave one.
    if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0)
      out += std::string(" (") + data + ")";
  }
  return out;
}

}  // namespace parlanx::net
