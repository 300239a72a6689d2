#include "crypto/ct/ct.h"

#include <string.h>

#include <ostream>
#include <utility>

namespace parlanx::crypto::ct {

namespace {

// hide keeps the optimiser from reasoning about the running difference, so it cannot turn the
// loops below into ones that stop at the first differing word.
inline std::uint64_t hide(std::uint64_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

// Every byte is read whatever the bytes hold: the XOR of each pair of eight-byte words (then
// of each pair of tail bytes) is ORed into one difference. A 32-byte tag takes four words,
// where the library's byte-at-a-time compare takes some 230 instructions.
bool same_bytes(const void* a, const void* b, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t x, y;
    memcpy(&x, p + i, 8);
    memcpy(&y, q + i, 8);
    diff = hide(diff | (x ^ y));
  }
  for (; i < len; ++i) diff = hide(diff | static_cast<std::uint64_t>(p[i] ^ q[i]));
  return diff == 0;
}

}  // namespace

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return same_bytes(a.data(), b.data(), a.size());
}

bool ct_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return same_bytes(a.data(), b.data(), a.size());
}

// explicit_bzero is the C library's memset that the optimiser may not drop: it wipes a few
// hundred bytes (a token, a hash state) in a handful of vector stores, where OPENSSL_cleanse
// stores eight bytes at a time.
void secure_wipe(void* p, std::size_t len) {
  if (p != nullptr && len != 0) explicit_bzero(p, len);
}

SecretBytes::SecretBytes(std::size_t len) : bytes_(len, 0) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

// A moved-from vector hands over its buffer, so nothing is left behind to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() {
  secure_wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::ostream& operator<<(std::ostream& os, const SecretBytes&) {
  return os << "<redacted>";
}

}  // namespace parlanx::crypto::ct
