#pragma once
// Helpers shared by the fabric_proto tests: hex byte strings and small message makers.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fabric/proto/codec.h"

namespace parlanx::fabric::proto::test_util {

/// hex_bytes reads "0A 1C 0a" (blanks ignored) into bytes.
inline Bytes hex_bytes(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

/// hex renders bytes as upper-case pairs separated by blanks.
inline std::string hex(const Bytes& b) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

inline Name encoded_name(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  Name n;
  n.name = EncodedName{a, b, c, std::nullopt};
  return n;
}

inline Message publish_of(CommandPayload cmd) {
  Publish p;
  p.header = KovaHeader::create(encoded_name(1, 2, 3), encoded_name(4, 5, 6), "");
  p.session = SessionHeader{};
  p.msg = Content{ContentType{std::move(cmd)}};
  Message m;
  m.message_type = std::move(p);
  return m;
}

}  // namespace parlanx::fabric::proto::test_util
