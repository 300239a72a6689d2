#pragma once
// Hex helpers and random bytes for the tests' vectors: lower-case hex of any byte range, bytes
// of a hex string (pairs, no blanks), and bytes from the system's random source.
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace parlanx::crypto::testing {

using Bytes = std::vector<std::uint8_t>;

template <class ByteRange>
std::string hex(const ByteRange& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

/// unhex takes anything a std::string is made from (a literal, a string view, a JSON string).
template <class Text>
Bytes unhex(const Text& text) {
  const std::string s(text);
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) std::abort();
  return b;
}

}  // namespace parlanx::crypto::testing
