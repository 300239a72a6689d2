#pragma once
// SHA-3 and SHAKE (FIPS 202).
//
// The one-shot digests (sha3_256, sha3_512, shake128, shake256) run on OpenSSL. OpenSSL 3.0 cannot
// squeeze an extendable-output function a piece at a time, which ML-KEM's matrix sampling needs,
// so Shake128 and Shake256 are a small sponge of ours over keccak_f1600.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace parlanx::crypto::keccak {

inline constexpr std::size_t kStateLanes = 25;
inline constexpr std::size_t kSha3_256Len = 32;
inline constexpr std::size_t kSha3_512Len = 64;
/// Rates (block sizes) in bytes of the two SHAKE functions.
inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

/// keccak_f1600 applies the 24-round Keccak permutation to `state` in place.
void keccak_f1600(std::array<std::uint64_t, kStateLanes>& state);

/// sha3_256 and sha3_512 hash the concatenation of `parts` (OpenSSL).
std::array<std::uint8_t, kSha3_256Len> sha3_256(
    std::initializer_list<std::span<const std::uint8_t>> parts);
std::array<std::uint8_t, kSha3_512Len> sha3_512(
    std::initializer_list<std::span<const std::uint8_t>> parts);

/// shake128 and shake256 fill `out` with the first out.size() bytes of the XOF of the
/// concatenation of `parts` (OpenSSL).
void shake128(std::initializer_list<std::span<const std::uint8_t>> parts,
              std::span<std::uint8_t> out);
void shake256(std::initializer_list<std::span<const std::uint8_t>> parts,
              std::span<std::uint8_t> out);

/// Sponge is an incremental SHAKE: absorb any number of times, then squeeze any number of times.
/// Absorbing after the first squeeze is a caller error (asserted). The state is wiped when the
/// sponge is destroyed, since the input may be secret.
template <std::size_t Rate>
class Sponge {
 public:
  static_assert(Rate % 8 == 0 && Rate < kStateLanes * 8);
  Sponge() = default;
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;
  ~Sponge();

  void absorb(std::span<const std::uint8_t> in);
  /// squeeze writes the next out.size() bytes of output; successive calls continue the stream.
  void squeeze(std::span<std::uint8_t> out);
  /// squeeze_blocks writes whole blocks of Rate bytes; it must be called before any partial
  /// squeeze. It is the fast path of rejection sampling.
  void squeeze_blocks(std::span<std::uint8_t> out);
  void reset();

 private:
  void finish_absorb();
  std::array<std::uint64_t, kStateLanes> state_{};
  std::size_t pos_ = 0;  // byte position inside the current block
  bool squeezing_ = false;
};

using Shake128 = Sponge<kShake128Rate>;
using Shake256 = Sponge<kShake256Rate>;

extern template class Sponge<kShake128Rate>;
extern template class Sponge<kShake256Rate>;

}  // namespace parlanx::crypto::keccak
