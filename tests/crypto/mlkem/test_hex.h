/*
 * Turns bytes into lowercase hex and back, and draws random test input, ending the process if the
 * generator fails.
 */
#pragma once
// Hex helpers and random bytes for the crypto tests.
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace parlanx::crypto::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline Bytes unhex(const std::string& s) {
  Bytes out;
  // Writing the bound as i + 1 keeps the unsigned size from wrapping on an empty string, which
  // gives no bytes.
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
