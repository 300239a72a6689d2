#include "crypto/ct/ct.h"

#include <openssl/crypto.h>
#include <string.h>

#include <ostream>
#include <utility>

namespace parlanx::crypto::ct {

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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
