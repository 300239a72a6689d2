#include "fabric/config/write.h"

#include <cstdio>

namespace parlanx::fabric::config::debug {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string masked(std::string_view secret) { return "\"" + std::string(secret.size(), '*') + "\""; }

std::string optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted(*s) + ")" : "None";
}

std::string optional_masked(const std::optional<std::string>& s) {
  return s ? "Some(" + masked(*s) + ")" : "None";
}

std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

std::string wrap(std::string_view name, std::string_view inner) {
  return std::string(name) + "(" + std::string(inner) + ")";
}

}  // namespace parlanx::fabric::config::debug
