#pragma once
// base58btc: the Bitcoin alphabet, no checksum, each leading zero byte written as '1'.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlanx::crypto::encoding {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

struct Base58Error {
  /// An ASCII character outside the alphabet; `index` is its byte offset in the input.
  struct InvalidCharacter {
    char character;
    std::size_t index;
  };
  /// A byte of 0x80 or above; `index` is the offset of the first such byte.
  struct NonAsciiCharacter {
    std::size_t index;
  };
  std::variant<InvalidCharacter, NonAsciiCharacter> kind;
  std::string text() const;
};

namespace base58 {

/// encode writes `bytes` in base58btc. The empty input gives the empty text.
std::string encode(std::span<const std::uint8_t> bytes);

/// decode reads base58btc text, reporting the first character (from the left) that is not in
/// the alphabet. The empty text gives no bytes. Its time grows with the square of the length:
/// callers bound what they pass (a did:key holds 48 characters after its prefix).
std::expected<std::vector<std::uint8_t>, Base58Error> decode(std::string_view text);

}  // namespace base58
}  // namespace parlanx::crypto::encoding
