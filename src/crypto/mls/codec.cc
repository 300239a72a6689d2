/*
 * Writes and reads the length-prefixed, big-endian encoding of MLS. Writer methods append to one
 * buffer, while the Reader methods here consume input through take(), which moves the cursor. A
 * failed read sets a shared flag that stays set and yields zero or empty, so callers can decode a
 * whole structure and then check for failure once.
 */
#include "crypto/mls/codec.h"

#include <algorithm>
#include <cassert>

namespace parlanx::crypto::mls {

void Writer::grow(std::size_t n) {
  // At least doubling the capacity keeps many small appends from reallocating each time.
  out_.reserve(std::max({out_.size() + n, 2 * out_.capacity(), kFirstRoom}));
}

void Writer::u16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  raw(b);
}

void Writer::u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  raw(b);
}

void Writer::u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  raw(b);
}

// The top two bits of the first byte hold the log2 of the encoded length. For example, 300 (0x12C)
// becomes 0x41 0x2C.
std::size_t encode_varint(std::size_t v, std::uint8_t out[4]) {
  assert(v <= kMaxVarint);
  if (v < 64) {
    out[0] = static_cast<std::uint8_t>(v);
    return 1;
  }
  if (v < 16384) {
    out[0] = static_cast<std::uint8_t>(0x40 | (v >> 8));
    out[1] = static_cast<std::uint8_t>(v);
    return 2;
  }
  const std::uint32_t w = static_cast<std::uint32_t>(0x80000000u | v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
  return 4;
}

void Writer::varint(std::size_t v) {
  std::uint8_t b[4];
  raw(ByteView(b, encode_varint(v, b)));
}

void Writer::opaque(ByteView b) {
  varint(b.size());
  raw(b);
}

void Writer::opaque(std::string_view s) {
  opaque(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

bool Reader::take(std::size_t n, ByteView& out) {
  // Comparing with the bytes left, rather than adding n to pos_, cannot overflow on a huge length.
  if (*failed_ || n > in_.size() - pos_) {
    *failed_ = true;
    out = {};
    return false;
  }
  out = in_.subspan(pos_, n);
  pos_ += n;
  return true;
}

std::uint8_t Reader::u8() {
  ByteView b;
  return take(1, b) ? b[0] : 0;
}

std::uint16_t Reader::u16() {
  ByteView b;
  return take(2, b) ? static_cast<std::uint16_t>((b[0] << 8) | b[1]) : 0;
}

std::uint32_t Reader::u32() {
  ByteView b;
  if (!take(4, b)) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::uint64_t Reader::u64() {
  ByteView b;
  if (!take(8, b)) return 0;
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

std::uint32_t Reader::varint() {
  ByteView first;
  if (!take(1, first)) return 0;
  const unsigned prefix = first[0] >> 6;
  if (prefix == 3) {
    fail();
    return 0;
  }
  const std::size_t len = std::size_t{1} << prefix;
  std::uint32_t v = first[0] & 0x3f;
  ByteView rest;
  if (!take(len - 1, rest)) return 0;
  for (auto c : rest) v = (v << 8) | c;
  // Rejects a value that fits a shorter form, so each number has one encoding: two bytes need v >=
  // 64, four need v >= 16384.
  if (prefix >= 1 && v < (1u << (8 * (len / 2) - 2))) {
    fail();
    return 0;
  }
  return v;
}

Bytes Reader::opaque() {
  const std::uint32_t len = varint();
  ByteView b;
  if (!take(len, b)) return {};
  return Bytes(b.begin(), b.end());
}

Bytes Reader::fixed(std::size_t len) {
  ByteView b;
  if (!take(len, b)) return {};
  return Bytes(b.begin(), b.end());
}

Reader Reader::vec() {
  const std::uint32_t len = varint();
  ByteView b;
  take(len, b);
  // The child shares the failure flag, so an error inside the vector also fails the parent, which
  // has already moved past it.
  return Reader(b, failed_);
}

bool Reader::optional_present() {
  const std::uint8_t p = u8();
  if (p > 1) fail();
  return p == 1;
}

}  // namespace parlanx::crypto::mls
