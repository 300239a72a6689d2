#pragma once
// Constant-time comparison and secret byte storage.
//
// Every MAC, token and password check in the project compares through ct_equal, so the time a
// comparison takes never tells an attacker how many leading bytes were right.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlanx::crypto::ct {

/// ct_equal reports whether `a` and `b` hold the same bytes. When the lengths are equal the
/// comparison takes the same time wherever the bytes differ; different lengths return false at
/// once (a length is not treated as secret: MACs and hashes have fixed lengths, and callers that
/// compare variable-length secrets hash them first or accept that the length shows).
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ct_equal(std::string_view a, std::string_view b);

/// secure_wipe overwrites `len` bytes at `p` with zeros in a way the optimiser cannot drop.
void secure_wipe(void* p, std::size_t len);

/// SecretBytes owns key material of any length (keys, shared secrets, seeds, passwords): it wipes
/// its bytes when it is destroyed, assigned over or moved from, compares in constant time and
/// prints as "<redacted>". It is the one type that holds secret bytes.
class SecretBytes {
 public:
  SecretBytes() = default;
  /// `len` zero bytes, to be filled through mutable_bytes().
  explicit SecretBytes(std::size_t len);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::span<std::uint8_t> mutable_bytes() { return bytes_; }
  /// view gives the bytes as characters, for APIs that take text (a password, a token).
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  /// equals compares with `other` in constant time (lengths are not secret).
  bool equals(std::span<const std::uint8_t> other) const { return ct_equal(bytes(), other); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return ct_equal(a.bytes(), b.bytes());
  }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

/// Writes "<redacted>": the bytes never reach a stream.
std::ostream& operator<<(std::ostream& os, const SecretBytes& s);

}  // namespace parlanx::crypto::ct
