#pragma once
// Internal to the fabric_proto library: protobuf wire primitives (varints, keys, UTF-8 checks)
// shared by the codec and its text forms.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace parlanx::fabric::proto::detail {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType wt);

// Seven bits a byte: ceil(bit_width / 7), as (bit_width * 9 + 64) / 64, which agrees with it for
// every width up to 64 and costs a multiply-add and a shift in place of a division by 7.
constexpr std::size_t varint_len(std::uint64_t v) {
  const auto width = static_cast<std::size_t>(std::bit_width(v | 1));
  return (width * 9 + 64) >> 6;
}

consteval bool varint_len_is_seven_bits_a_byte() {
  for (std::size_t width = 1; width <= 64; ++width) {
    const std::uint64_t top = std::uint64_t{1} << (width - 1);
    const std::uint64_t full = width == 64 ? ~std::uint64_t{0} : (top << 1) - 1;
    const std::size_t bytes = (width + 6) / 7;
    if (varint_len(top) != bytes || varint_len(full) != bytes) return false;
  }
  return varint_len(0) == 1;
}
static_assert(varint_len_is_seven_bits_a_byte());

constexpr std::uint64_t make_key(std::uint32_t number, WireType wt) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wt);
}

/// spread_varint_groups places the low 56 bits of `v` in eight bytes of seven bits each, least
/// significant group in the lowest byte, every top bit clear.
constexpr std::uint64_t spread_varint_groups(std::uint64_t v) {
  std::uint64_t x = v & 0x00FFFFFFFFFFFFFFULL;
  x = (x & 0x000000000FFFFFFFULL) | ((x & 0x00FFFFFFF0000000ULL) << 4);
  x = (x & 0x00003FFF00003FFFULL) | ((x & 0x0FFFC0000FFFC000ULL) << 2);
  x = (x & 0x007F007F007F007FULL) | ((x & 0x3F803F803F803F80ULL) << 1);
  return x;
}

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

/// put_varint writes `v` at `p` (varint_len(v) bytes, which the caller has room for) and returns
/// the end of what it wrote.
[[gnu::always_inline]] inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  if constexpr (kLittleEndian) {
    // Nine or ten bytes (64-bit hashes, null identifiers): the first eight in one store, since
    // the caller's room covers them.
    if (v >= (std::uint64_t{1} << 56)) {
      const std::uint64_t first = spread_varint_groups(v) | 0x8080808080808080ULL;
      std::memcpy(p, &first, 8);
      p += 8;
      v >>= 56;
    }
  }
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint8_t* put_bytes(std::uint8_t* p, const void* data, std::size_t len) {
  if (len != 0) std::memcpy(p, data, len);
  return p + len;
}

/// read_varint_slow is read_varint past its one-byte fast path.
bool read_varint_slow(const std::uint8_t*& p, const std::uint8_t* limit, std::uint64_t& out);

/// read_varint reads at most 10 bytes before `limit`; false when the varint is longer, is cut
/// short, or holds more than 64 bits (a tenth byte above 1).
[[gnu::always_inline]] inline bool read_varint(const std::uint8_t*& p, const std::uint8_t* limit,
                                               std::uint64_t& out) {
  if (p < limit && *p < 0x80) [[likely]] {  // keys, small numbers, short lengths
    out = *p++;
    return true;
  }
  // Two bytes (0x80 to 0x3FFF): the lengths of payloads and of the records that hold them.
  if (limit - p >= 2 && p[1] < 0x80) {
    out = static_cast<std::uint64_t>(p[0] & 0x7F) | (static_cast<std::uint64_t>(p[1]) << 7);
    p += 2;
    return true;
  }
  return read_varint_slow(p, limit, out);
}

/// valid_utf8 accepts exactly the well-formed UTF-8 sequences (no overlong forms, no
/// surrogates, nothing above U+10FFFF).
bool valid_utf8(const std::uint8_t* p, std::size_t len);

}  // namespace parlanx::fabric::proto::detail
