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

  /// mac_after_lead is mac() for inputs whose first `lead` bytes repeat from call to call and
  /// are no secret (a token's issuer and time, before its nonce). The key keeps the whole
  /// blocks of the last such lead, up to kMaxLeadBlocks, with the hash state after them, and
  /// nothing of the rest of an input: a call whose lead begins with those blocks hashes only
  /// what follows them. The tag is the same as mac()'s; a call that finds another thread
  /// using what is kept hashes the whole input instead of waiting.
  [[nodiscard]] bool mac_after_lead(std::span<const std::uint8_t> data, std::size_t lead,
                                    std::span<std::uint8_t> out) const;

  /// kMaxLeadBlocks: how many whole blocks of a lead mac_after_lead keeps.
  static constexpr std::size_t kMaxLeadBlocks = 4;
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

/// HmacSha256Key is an HMAC-SHA256 key with its inner and outer blocks hashed once, for the
/// few tags in a row that one secret of a key derivation keys: it lives on the stack (nothing
/// allocated, unlike KeyedHmac), belongs to one thread, and wipes its states when it goes.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  /// mac writes the HMAC of `parts` (hashed one after the other, as one input, so that a
  /// caller need not copy them together) into `out` and returns true; on failure of the
  /// library `out` is zeroed and false returned.
  [[nodiscard]] bool mac(std::span<const std::span<const std::uint8_t>> parts,
                         std::span<std::uint8_t, 32> out) const;

  /// kStateLen: the size of one SHA-256 state of the library.
  static constexpr std::size_t kStateLen = 112;

 private:
  alignas(8) unsigned char inner_[kStateLen];
  alignas(8) unsigned char outer_[kStateLen];
  bool ok_;
};

/// hmac_sha256 is HmacSha256Key(key).mac(parts, out): for a key used once.
[[nodiscard]] bool hmac_sha256(std::span<const std::uint8_t> key,
                               std::span<const std::span<const std::uint8_t>> parts,
                               std::span<std::uint8_t, 32> out);

}  // namespace parlanx::crypto::ct
