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

  /// mac_reusing is mac() for inputs that repeat, whole or in their first blocks (the headers
  /// of one link). The key remembers its last few inputs of up to kMaxReusedLen bytes, each
  /// with its tag and its hash state at every block boundary: an input seen before costs no
  /// hashing, and one that begins like a remembered one is hashed from the first block where
  /// they differ. The tag is the same as mac()'s. What is remembered is wiped when it is
  /// replaced and when the last copy of the key goes; a call that finds another thread using
  /// it hashes the whole input instead of waiting. Inputs are compared with memcmp: how long a
  /// call takes shows how much of its input matched a recent one, never anything of the key.
  [[nodiscard]] bool mac_reusing(std::span<const std::uint8_t> data,
                                 std::span<std::uint8_t> out) const;

  /// kMaxReusedLen: longer inputs are hashed whole by mac_reusing and not remembered.
  static constexpr std::size_t kMaxReusedLen = 1024;
  /// kNumReused: how many recent inputs a key remembers.
  static constexpr std::size_t kNumReused = 4;

  /// State is the keyed hash state; its one definition lives in hmac.cc.
  class State;

 private:
  explicit KeyedHmac(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null only once moved from
};

/// hmac_sha256 writes the HMAC-SHA256 under `key` of `parts` (hashed one after the other, as
/// one input, so that a caller need not copy them together) into `out`, and returns true. It is for a key used once or a few times (the
/// secrets of a key derivation), where setting up a KeyedHmac would cost more than it saves:
/// the hash states live on the stack, nothing is allocated, and they are wiped on return. On
/// failure of the library `out` is zeroed and false returned.
[[nodiscard]] bool hmac_sha256(std::span<const std::uint8_t> key,
                               std::span<const std::span<const std::uint8_t>> parts,
                               std::span<std::uint8_t, 32> out);

}  // namespace parlanx::crypto::ct
