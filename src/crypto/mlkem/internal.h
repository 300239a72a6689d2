#pragma once
// Arithmetic helpers of ML-KEM shared by the implementation and its tests. Not a public API.
#include <cstdint>

namespace parlanx::crypto::mlkem::internal {

inline constexpr std::int16_t kQ = 3329;

/// compress_d maps x in [0, q) to round(2^d * x / q) mod 2^d, with multiplications in place of
/// a division so that the time does not depend on x.
inline std::uint16_t compress10(std::uint16_t x) {
  std::uint64_t d0 = std::uint64_t{x} << 10;
  d0 += 1665;
  d0 *= 1290167;
  d0 >>= 32;
  return static_cast<std::uint16_t>(d0 & 0x3ff);
}
inline std::uint8_t compress4(std::uint16_t x) {
  std::uint32_t d0 = std::uint32_t{x} << 4;
  d0 += 1665;
  d0 *= 80635;
  d0 >>= 28;
  return static_cast<std::uint8_t>(d0 & 0xf);
}
inline std::uint8_t compress1(std::uint16_t x) {
  std::uint32_t d0 = std::uint32_t{x} << 1;
  d0 += 1665;
  d0 *= 80635;
  d0 >>= 28;
  return static_cast<std::uint8_t>(d0 & 1);
}

/// decompress_d maps y in [0, 2^d) to round(q * y / 2^d).
inline std::int16_t decompress10(std::uint16_t y) {
  return static_cast<std::int16_t>((std::uint32_t{y} * kQ + 512) >> 10);
}
inline std::int16_t decompress4(std::uint8_t y) {
  return static_cast<std::int16_t>((std::uint32_t{y} * kQ + 8) >> 4);
}

}  // namespace parlanx::crypto::mlkem::internal
