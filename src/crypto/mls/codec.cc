#include "crypto/mls/codec.h"

#include <cassert>

namespace parlanx::crypto::mls {

void Writer::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}

void Writer::u64(std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}

void Writer::varint(std::size_t v) {
  assert(v <= kMaxVarint);
  if (v < 64) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  }
}

void Writer::opaque(ByteView b) {
  varint(b.size());
  raw(b);
}

void Writer::opaque(std::string_view s) {
  opaque(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

bool Reader::take(std::size_t n, ByteView& out) {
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
  return Reader(b, failed_);
}

bool Reader::optional_present() {
  const std::uint8_t p = u8();
  if (p > 1) fail();
  return p == 1;
}

}  // namespace parlanx::crypto::mls
