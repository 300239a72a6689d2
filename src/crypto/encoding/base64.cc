/*
 * Encodes and decodes base64 through one shared encoder and one shared decoder, each given an
 * alphabet (as text or as a reverse table) and a padding rule. The public functions at the end
 * only pick that pair: URL-safe with padding forbidden, or standard with padding required. The
 * decoder handles whole groups in a fast loop, treats the last group separately because only it
 * may hold padding, and returns the first fault it meets as a Base64Error.
 */
#include "crypto/encoding/base64.h"

#include <array>

namespace parlanx::crypto::encoding {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotBase64 = 0xff;
constexpr char kPad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet. With 256 entries, any byte can be looked up without a range check, and '='
// maps to kNotBase64 because neither alphabet contains it.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kNotBase64;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

enum class Padding { Required, Forbidden };

// append_with writes the encoding of `in` at the end of `out`, growing it once.
void append_with(std::string& out, std::span<const std::uint8_t> in, std::string_view alphabet,
                 Padding padding) {
  const std::size_t rest = in.size() % 3;
  std::size_t len = in.size() / 3 * 4;
  // One left-over byte needs two symbols and two bytes need three. Five bytes therefore give 4 + 3
  // = 7 characters without padding, or 8 with it.
  if (rest != 0) len += padding == Padding::Required ? 4 : rest + 1;
  const std::size_t at = out.size();
  // The resize may move the buffer, so `in` must not view the contents of `out`, and the write
  // pointer is taken only afterwards.
  out.resize(at + len);
  char* p = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = alphabet[(v >> 18) & 63];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = alphabet[(v >> 6) & 63];
    *p++ = alphabet[v & 63];
  }
  if (rest == 1) {
    // The byte sits at the top of the 24-bit group, so the low four bits of the second symbol are
    // zero, as the decoder demands.
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    *p++ = alphabet[(v >> 18) & 63];
    *p++ = alphabet[(v >> 12) & 63];
    if (padding == Padding::Required) {
      *p++ = kPad;
      *p++ = kPad;
    }
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *p++ = alphabet[(v >> 18) & 63];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = alphabet[(v >> 6) & 63];
    if (padding == Padding::Required) *p++ = kPad;
  }
}

std::string encode_with(std::span<const std::uint8_t> in, std::string_view alphabet,
                        Padding padding) {
  std::string out;
  append_with(out, in, alphabet, padding);
  return out;
}

std::unexpected<Base64Error> invalid_symbol(std::size_t offset, char c) {
  return std::unexpected(
      Base64Error{Base64Error::InvalidSymbol{offset, static_cast<std::uint8_t>(c)}});
}

// The decoder reports the same fault for the same input whatever the order of its checks
// would suggest, so callers can show its text: the first bad symbol from the left, except that
// a stray non-alphabet byte ending a length of 4n+1 (a trailing newline, typically) is named
// first; then a lone last symbol; then padding; then unused bits in the last symbol.
std::expected<std::vector<std::uint8_t>, Base64Error> decode_with(std::string_view in,
                                                                  const DecodeTable& table,
                                                                  Padding padding) {
  const std::size_t n = in.size();
  auto value = [&](std::size_t i) { return table[static_cast<unsigned char>(in[i])]; };

  // For "QUJD" followed by a newline, this reports the newline at offset 4. A final '=' is left to
  // the last-group loop, and n % 4 == 1 guarantees that in[n - 1] exists.
  if (n % 4 == 1 && in[n - 1] != kPad && value(n - 1) == kNotBase64)
    return invalid_symbol(n - 1, in[n - 1]);

  // Whole groups of four before the last group; the last group (1 to 4 symbols) may be padded.
  const std::size_t body_len = (n % 4 == 0 && n > 0) ? n - 4 : n - n % 4;
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body_len; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t d = value(i + j);
      // A '=' in the body also ends here, because it has no value in the table.
      if (d == kNotBase64) return invalid_symbol(i + j, in[i + j]);
      v = (v << 6) | d;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

  std::uint8_t symbols[4] = {};
  std::size_t num_symbols = 0;
  std::size_t num_pads = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  // Runs at most four times, so symbols[] cannot overflow.
  for (std::size_t k = 0; body_len + k < n; ++k) {
    const std::size_t i = body_len + k;
    if (in[i] == kPad) {
      // Padding may only follow at least two symbols of the group.
      if (k < 2) return invalid_symbol(i, in[i]);
      if (num_pads == 0) first_pad = i;
      ++num_pads;
      continue;
    }
    // A symbol after padding means the padding was misplaced, so the first '=' is blamed and not
    // the symbol: "QQ=Q" reports offset 2.
    if (num_pads > 0) return invalid_symbol(first_pad, kPad);
    std::uint8_t d = value(i);
    if (d == kNotBase64) return invalid_symbol(i, in[i]);
    last_symbol = in[i];
    symbols[num_symbols++] = d;
  }

  // Six bits cannot fill a byte. A '=' in second place was already refused, so a lone symbol is
  // the end of the input and the reported length equals n.
  if (num_symbols == 1)
    return std::unexpected(Base64Error{Base64Error::InvalidLength{body_len + num_symbols}});
  if (padding == Padding::Forbidden && num_pads > 0)
    return std::unexpected(Base64Error{Base64Error::InvalidPadding{}});
  // "QQ" and "QQ=" fail here, while "QQ==" passes. Empty input passes as well, with a sum of zero.
  if (padding == Padding::Required && (num_pads + num_symbols) % 4 != 0)
    return std::unexpected(Base64Error{Base64Error::InvalidPadding{}});

  std::uint32_t v = 0;
  for (std::size_t j = 0; j < num_symbols; ++j) v = (v << 6) | symbols[j];
  const std::size_t num_bytes = num_symbols == 0 ? 0 : num_symbols - 1;
  // Two symbols leave 4 spare bits, three leave 2 and four leave none. "QQ" gives 16 * 64 + 16 =
  // 1040, whose low 4 bits are zero, and 1040 >> 4 is the byte 65. "QR" gives 1041, whose lowest
  // bit is set, so it is refused; otherwise both texts would decode to the same byte.
  const std::size_t unused_bits = num_symbols * 6 - num_bytes * 8;
  if (num_symbols != 0 && (v & ((1u << unused_bits) - 1)) != 0) {
    return std::unexpected(Base64Error{Base64Error::InvalidLastSymbol{
        body_len + num_symbols - 1, static_cast<std::uint8_t>(last_symbol)}});
  }
  v >>= unused_bits;
  for (std::size_t j = num_bytes; j > 0; --j)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * (j - 1))));
  return out;
}

// The result only views the characters of `s`, so it must not outlive them.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string Base64Error::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The symbol is printed as a decimal number, not as a character: a newline at offset 4
        // reads "Invalid symbol 10, offset 4."
        if constexpr (std::is_same_v<T, InvalidSymbol>) {
          return "Invalid symbol " + std::to_string(e.symbol) + ", offset " +
                 std::to_string(e.offset) + ".";
        } else if constexpr (std::is_same_v<T, InvalidLastSymbol>) {
          return "Invalid last symbol " + std::to_string(e.symbol) + ", offset " +
                 std::to_string(e.offset) + ".";
        } else if constexpr (std::is_same_v<T, InvalidLength>) {
          return "Invalid input length: " + std::to_string(e.length);
        } else {
          // InvalidPadding is what remains for this branch. An alternative added to the variant
          // without its own test would also get this text.
          return "Invalid padding";
        }
      },
      kind);
}

namespace base64url {
std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, kUrlAlphabet, Padding::Forbidden);
}
std::string encode(std::string_view bytes) {
  return encode(as_bytes(bytes));
}
void append(std::string& out, std::span<const std::uint8_t> bytes) {
  append_with(out, bytes, kUrlAlphabet, Padding::Forbidden);
}
std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text) {
  return decode_with(text, kUrlTable, Padding::Forbidden);
}
}  // namespace base64url

namespace base64 {
std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, kStandardAlphabet, Padding::Required);
}
std::string encode(std::string_view bytes) {
  return encode(as_bytes(bytes));
}
std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text) {
  return decode_with(text, kStandardTable, Padding::Required);
}
}  // namespace base64

}  // namespace parlanx::crypto::encoding
