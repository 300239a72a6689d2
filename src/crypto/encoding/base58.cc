/*
 * Converts between byte strings and base58 text by repeated base conversion over a growing array
 * of digits held least significant first. Both directions count the leading zeros apart, since a
 * number has no place for them, and put them back in front of the reversed digits. Decoding stops
 * at the first bad character and returns it with its byte offset, which the error type turns into
 * a message.
 */
#include "crypto/encoding/base58.h"

#include <array>

#include "common/text.h"

namespace parlanx::crypto::encoding {
namespace {

// Digit values stop at 57, so this marker cannot be mistaken for one.
constexpr std::uint8_t kNotBase58 = 0xff;

constexpr std::array<std::uint8_t, 128> make_decode_table() {
  std::array<std::uint8_t, 128> t{};
  for (auto& v : t) v = kNotBase58;
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i)
    t[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kDecodeTable = make_decode_table();

// The character as a quoted, escaped literal: 'x', '\n', '\'', '\u{7f}'.
std::string quote_char(char c) {
  return common::text::escaped(std::string_view(&c, 1), common::text::EscapeStyle{.quote = '\''});
}

}  // namespace

std::string Base58Error::text() const {
  if (const auto* e = std::get_if<InvalidCharacter>(&kind)) {
    return "provided string contained invalid character " + quote_char(e->character) + " at byte " +
           std::to_string(e->index);
  }
  const auto& e = std::get<NonAsciiCharacter>(kind);
  return "provided string contained non-ascii character starting at byte " +
         std::to_string(e.index);
}

namespace base58 {

std::string encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  // Each byte turns the number into number * 256 + byte. For 01 00, the first byte gives digits
  // [1]; the second makes carry 256, leaving digit 24 and pushing 4, which reads back as "5R".
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58Alphabet[*it];
  return out;
}

std::expected<std::vector<std::uint8_t>, Base58Error> decode(std::string_view text) {
  // Bytes of the value, least significant first.
  std::vector<std::uint8_t> bytes;
  std::size_t zeros = 0;
  bool leading = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // This test must come before the lookup, because the table has only 128 entries.
    if (c >= 0x80) return std::unexpected(Base58Error{Base58Error::NonAsciiCharacter{i}});
    std::uint8_t v = kDecodeTable[c];
    if (v == kNotBase58)
      return std::unexpected(Base58Error{Base58Error::InvalidCharacter{text[i], i}});
    // Only '1's before the first other digit stand for zero bytes; a later '1' is an ordinary zero
    // digit and must still multiply the number by 58.
    if (leading && v == 0) {
      ++zeros;
      continue;
    }
    leading = false;
    unsigned carry = v;
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry != 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace base58
}  // namespace parlanx::crypto::encoding
