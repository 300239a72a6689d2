#pragma once
// SecretArray: fixed-size key material that wipes itself and never prints.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>

namespace parlanx::crypto::mlkem {

/// SecretArray holds N secret bytes. It wipes them (OPENSSL_cleanse) when destroyed or assigned
/// over, compares in constant time and prints as "<redacted>".
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { OPENSSL_cleanse(bytes_.data(), N); }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  static constexpr std::size_t size() { return N; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const SecretArray&) {
    return os << "<redacted>";
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace parlanx::crypto::mlkem
