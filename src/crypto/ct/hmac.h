#pragma once
// KeyedHmac: an HMAC key set up once and used for many tags.
//
// The key's inner and outer blocks are hashed when it is made; each tag then costs only the
// hashing of its input. Copies share the keyed state, and any number of threads may make tags
// with one key (or its copies) at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace parlanx::crypto::ct {

enum class HmacDigest { Sha256, Sha384, Sha512 };

class KeyedHmac {
 public:
  /// make keys HMAC with `digest` under `key` (any length; RFC 2104 hashes a key longer than
  /// the digest's block). Empty when the crypto library refuses.
  static std::optional<KeyedHmac> make(HmacDigest digest, std::span<const std::uint8_t> key);

  /// tag_len is the length of a tag: the digest's output (32, 48 or 64 bytes).
  std::size_t tag_len() const;

  /// mac writes the HMAC of `data` into `out`, which must be tag_len() bytes long, and
  /// returns true. It returns false, with `out` zeroed, when `out` has another length or the
  /// library fails: a failed MAC never passes for a tag.
  [[nodiscard]] bool mac(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const;

 private:
  struct State;
  explicit KeyedHmac(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null only once moved from
};

}  // namespace parlanx::crypto::ct
