#pragma once
// Random (version 4) and time-ordered (version 7) UUIDs, RFC 9562, in their 36-character
// lower-case hyphenated text form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace parlanx::crypto::uuid {

inline constexpr std::size_t kUuidLen = 16;
inline constexpr std::size_t kUuidTextLen = 36;

struct Uuid {
  std::array<std::uint8_t, kUuidLen> bytes{};

  /// to_string writes 32 lower-case hex digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
  std::string to_string() const;
  /// version is the four bits of the version field (4 or 7 for the ones made here).
  unsigned version() const { return bytes[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

/// new_v4 makes a UUID of 122 bits from the system's secure random generator, with the
/// version 4 and the RFC variant bits set.
Uuid new_v4();

/// v4_from builds a version 4 UUID from 16 random bytes (122 of their bits are used), for a
/// caller that draws its random bytes ahead.
Uuid v4_from(std::span<const std::uint8_t, 16> random);

/// new_v7 makes a time-ordered UUID: the current Unix time in milliseconds in the first 48 bits,
/// then the version 7 and variant bits around 74 random bits.
Uuid new_v7();

/// v7_from builds a version 7 UUID from a millisecond Unix time and 10 random bytes (only their
/// 74 low-order bits are used), so the layout can be checked without a clock.
Uuid v7_from(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random);

/// Shorthands for the text forms that callers use as identifiers.
inline std::string v4_string() {
  return new_v4().to_string();
}
inline std::string v7_string() {
  return new_v7().to_string();
}

}  // namespace parlanx::crypto::uuid
