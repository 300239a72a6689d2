#pragma once
// The TLS presentation language as RFC 9420 uses it: big-endian integers, vectors with a
// variable-size length header (1, 2 or 4 bytes, minimum-size encoding, at most 2^30 - 1), and
// optional values. The Reader is a cursor whose failures are sticky: once a read fails, every
// later read yields zeros and `ok()` stays false, so decoders read a whole structure and check
// once at the end. Nothing reads past the input and nothing aborts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace parlanx::crypto::mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kMaxVarint = (1u << 30) - 1;

/// encode_varint writes the vector length header of `v` (at most kMaxVarint) to `out` and gives
/// its length: 1, 2 or 4 bytes.
std::size_t encode_varint(std::size_t v, std::uint8_t out[4]);

class Writer {
 public:
  void u8(std::uint8_t v) {
    room(1);
    out_.push_back(v);
  }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  /// varint writes a vector length header. Lengths above 2^30 - 1 cannot be encoded; the caller
  /// never builds such vectors (bounded by the inputs it decoded or made).
  void varint(std::size_t v);
  /// opaque writes `<V>` bytes: the length header, then the bytes.
  void opaque(ByteView b);
  void opaque(std::string_view s);
  void raw(ByteView b) {
    room(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  /// vec writes a `<V>` vector whose body `body(Writer&)` writes.
  template <class F>
  void vec(F&& body) {
    Writer inner;
    body(inner);
    varint(inner.out_.size());
    raw(inner.out_);
  }
  /// reserve makes room for `len` bytes in all, for a writer whose output size is known (or
  /// bounded) ahead: it then grows once instead of doubling on its way.
  void reserve(std::size_t len) { out_.reserve(len); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  // A writer's buffer starts with room for a short message (kFirstRoom bytes) and then doubles:
  // grown from empty one field at a time it would be reallocated about ten times.
  static constexpr std::size_t kFirstRoom = 256;
  void room(std::size_t n) {
    if (out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(std::size_t n);

  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in), failed_(&own_failed_) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&& other) noexcept
      : in_(other.in_),
        pos_(other.pos_),
        own_failed_(other.own_failed_),
        failed_(other.failed_ == &other.own_failed_ ? &own_failed_ : other.failed_) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  /// varint reads a length header: refuses the prefix 0b11 and non-minimal encodings.
  std::uint32_t varint();
  /// opaque reads `<V>` bytes.
  Bytes opaque();
  /// fixed reads exactly `len` bytes.
  Bytes fixed(std::size_t len);
  /// vec gives a reader over the body of a `<V>` vector; it shares this reader's failure flag.
  Reader vec();
  /// optional_present reads the presence byte of `optional<T>` (0 or 1; anything else fails).
  bool optional_present();

  bool at_end() const { return pos_ >= in_.size(); }
  /// more is `!at_end() && ok()`: the loop condition over the elements of a vector body.
  bool more() const { return ok() && !at_end(); }
  bool ok() const { return !*failed_; }
  /// fail marks the input malformed (a decoder that found an invalid value).
  void fail() { *failed_ = true; }
  /// finish fails unless everything was consumed; gives ok().
  bool finish() {
    if (!at_end()) fail();
    return ok();
  }
  std::size_t position() const { return pos_; }
  ByteView remaining() const { return in_.subspan(pos_ < in_.size() ? pos_ : in_.size()); }

 private:
  Reader(ByteView in, bool* failed) : in_(in), failed_(failed) {}
  bool take(std::size_t n, ByteView& out);

  ByteView in_;
  std::size_t pos_ = 0;
  bool own_failed_ = false;
  bool* failed_;
};

}  // namespace parlanx::crypto::mls
