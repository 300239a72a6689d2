#pragma once
// Base64 (RFC 4648) with strict decoding: the URL-safe alphabet without padding (base64url), and
// the standard alphabet with canonical padding (base64, as PEM bodies use it). Decoding refuses
// characters outside the alphabet, padding where it does not belong, impossible lengths and
// non-zero unused bits in the last character, so every byte string has exactly one encoding.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlanx::crypto::encoding {

struct Base64Error {
  /// A byte that cannot stand at `offset` (outside the alphabet, or misplaced padding).
  struct InvalidSymbol {
    std::size_t offset;
    std::uint8_t symbol;
  };
  /// The last symbol, at `offset`, carries non-zero bits that no output byte holds.
  struct InvalidLastSymbol {
    std::size_t offset;
    std::uint8_t symbol;
  };
  /// A lone symbol in the last group: `length` symbols cannot encode whole bytes.
  struct InvalidLength {
    std::size_t length;
  };
  /// Padding present where none is allowed, or the wrong amount of it.
  struct InvalidPadding {};
  std::variant<InvalidSymbol, InvalidLastSymbol, InvalidLength, InvalidPadding> kind;
  std::string text() const;
};

namespace base64url {
/// encode writes `bytes` with the URL-safe alphabet ("-", "_") and no padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
/// append writes the same text as encode at the end of `out`.
void append(std::string& out, std::span<const std::uint8_t> bytes);
/// decode reads URL-safe base64 without padding; any "=" is an error.
std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text);
}  // namespace base64url

namespace base64 {
/// encode writes `bytes` with the standard alphabet ("+", "/") and "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
/// decode reads standard base64 with canonical padding (the length is a multiple of four).
std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text);
}  // namespace base64

}  // namespace parlanx::crypto::encoding
