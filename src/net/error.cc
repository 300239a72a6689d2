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

std::vector<std::string> NetError::causes() const {
  if (const auto* t = std::get_if<Tunnel>(&kind); t && !t->cause.empty()) return {t->cause};
  return {};
}

std::error_code NetError::os_error() const {
  if (const auto* t = std::get_if<Tcp>(&kind)) return t->code;
  return {};
}

std::string openssl_error_text() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace parlanx::net
