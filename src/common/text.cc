/*
 * Converts text between raw bytes, UTF-8, hexadecimal, percent-encoding and escaped display forms,
 * and trims, splits and compares it. Nothing keeps state between calls. Whatever looks at
 * characters rests on one table-driven check of a sequence's start: the decoder accepts only
 * complete sequences and reports length 0 otherwise, and each scanning loop then picks its own way
 * past the bad byte, so that it still advances. Trimming, splitting and truncating return views
 * into the caller's bytes, which must outlive them; encoders and decoders build new strings.
 * Escaping for display runs from a per-character loop through the choice between short form,
 * control form and verbatim bytes.
 */
#include "common/text.h"

namespace parlanx::common::text {

namespace {

// The length a lead byte announces and the range its first continuation byte must fall in,
// which rules out overlong forms, surrogates and code points above U+10FFFF.
struct LeadInfo {
  // 0 marks a byte that can't start a sequence: a continuation byte, C0 or C1 (overlong), or F5
  // and above (beyond U+10FFFF).
  std::size_t length;
  // These bounds apply to the second byte only; later ones may be anything from 80 to BF. After E0
  // the second byte starts at A0, as E0 80 to E0 9F would spell code points below U+0800; after ED
  // it ends at 9F, just before the surrogates.
  unsigned char lo;
  unsigned char hi;
};

LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// valid_prefix gives how many bytes of `s` form the longest well-formed start of a sequence
// (the maximal subpart), and whether the sequence is complete.
std::size_t valid_prefix(std::string_view s, bool& complete) {
  complete = false;
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  LeadInfo li = lead_info(b0);
  if (li.length == 0) return 0;
  if (li.length == 1) {
    complete = true;
    return 1;
  }
  std::size_t n = 1;
  for (; n < li.length; ++n) {
    // The text ends inside the sequence: the bytes so far are a good start, but `complete` stays
    // false.
    if (n >= s.size()) return n;
    auto b = static_cast<unsigned char>(s[n]);
    unsigned char lo = n == 1 ? li.lo : 0x80;
    unsigned char hi = n == 1 ? li.hi : 0xBF;
    // The offending byte is not counted, so the caller examines it afresh. In E2 82 41 the result
    // is 2, and 41 is then read as "A".
    if (b < lo || b > hi) return n;
  }
  complete = true;
  return n;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers must check is_hex_digit first: any other character falls through to the last line and
// gives a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Bytes of 0x80 and above pass unchanged, so folding can't damage a multi-byte sequence, and the
// locale plays no part.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

}  // namespace

DecodedChar decode_utf8_char(std::string_view s) {
  bool complete = false;
  std::size_t n = valid_prefix(s, complete);
  // Truncated and malformed input both end here with length 0; a caller that loops must step
  // forward by itself.
  if (!complete) return {};
  auto b0 = static_cast<unsigned char>(s[0]);
  char32_t cp;
  if (n == 1) return {b0, 1};
  if (n == 2)
    cp = b0 & 0x1F;
  else if (n == 3)
    cp = b0 & 0x0F;
  else
    cp = b0 & 0x07;
  // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, n};
}

// The lead byte takes the top bits and each later byte six more: U+20AC gives E2, 82, AC. The
// value isn't checked, so a surrogate would come out as three bytes that decode_utf8_char refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool complete = false;
    std::size_t n = valid_prefix(s.substr(i), complete);
    if (!complete) return false;
    i += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool complete = false;
    std::size_t n = valid_prefix(bytes.substr(i), complete);
    if (complete) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // A byte that can't start a sequence gives n == 0; stepping by one keeps the loop from
      // standing still.
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

std::string escape_controls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedChar c = decode_utf8_char(s.substr(i));
    // In all these cases exactly one byte is consumed, so a truncated sequence of three bytes
    // shows as three \xNN escapes. Testing the length first matters, because a failed decode also
    // leaves code_point at 0.
    if (c.length == 0 || c.code_point < 0x20 || c.code_point == 0x7F) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      ++i;
    } else if (c.code_point >= 0x80 && c.code_point <= 0x9F) {
      out += "\\u{";
      out += kHex[c.code_point >> 4];
      out += kHex[c.code_point & 15];
      out += '}';
      i += c.length;
    } else {
      out.append(s.substr(i, c.length));
      i += c.length;
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    auto d = decode_utf8_char(s);
    if (d.length == 0 || !is_white_space(d.code_point)) break;
    s.remove_prefix(d.length);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = decode_utf8_char(s.substr(start));
    // The decoded character must reach exactly to the end. For a space followed by a stray 80, the
    // step back lands on the space, whose length 1 is not 2, so trimming stops and the stray byte
    // stays.
    if (d.length != s.size() - start || !is_white_space(d.code_point)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    auto d = decode_utf8_char(s.substr(i));
    // A malformed byte counts as part of a word and is passed one byte at a time.
    std::size_t len = d.length == 0 ? 1 : d.length;
    bool ws = d.length != 0 && is_white_space(d.code_point);
    if (ws && in_word) {
      out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // Only one carriage return goes, and only before a line feed: "a\r\r\n" gives "a\r", and a
    // last line "a\r" without a line feed keeps it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes) {
  // This also keeps s[i] below within the text.
  if (max_bytes >= s.size()) return s.size();
  // Steps back while the byte at the cut is a continuation byte. For 61 E2 82 AC and a limit of 3,
  // it passes AC and 82 and stops at 1, before the whole character.
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view truncate_to_boundary(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string hex_encode(const std::vector<std::uint8_t>& bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  // An empty text passes and gives an empty vector, which differs from nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!is_hex_digit(hex[i]) || !is_hex_digit(hex[i + 1])) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
  }
  return out;
}

namespace {

bool kept(unsigned char c, PercentKeep keep) {
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  switch (keep) {
    case PercentKeep::Printable:
      return c >= 0x20 && c <= 0x7E && c != '%';
    case PercentKeep::Unreserved:
      return alnum || c == '-' || c == '.' || c == '_' || c == '~';
    case PercentKeep::Form:
      return alnum || c == '-' || c == '.' || c == '_' || c == '*';
  }
  return false;
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view s, PercentKeep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15; a negative char would index outside
  // kHex.
  for (unsigned char c : s) {
    if (kept(c, keep)) {
      // Form mode relies on kept() refusing the space, so that it reaches the '+' branch next.
      out += static_cast<char>(c);
    } else if (c == ' ' && keep == PercentKeep::Form) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

std::string percent_encoded(std::string_view s, PercentKeep keep) {
  std::string out;
  out.reserve(s.size());
  append_percent_encoded(out, s, keep);
  return out;
}

std::string percent_decoded(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The length test comes first so that both digits exist before they are read; a trailing "%4"
    // is copied as written.
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skipping the digits means decoded output is never decoded again: "%2541" gives "%41". An
      // escaped plus, "%2B", likewise stays '+' even with plus_is_space.
      i += 2;
      continue;
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

namespace {

void append_control(std::string& out, char32_t cp, std::string_view bytes,
                    EscapeStyle::Control form) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (form == EscapeStyle::Control::Raw) {
    out += bytes;
    return;
  }
  // Two digits suffice because append_char passes only control values up to 0xFF.
  if (form == EscapeStyle::Control::Hex2 || form == EscapeStyle::Control::Unicode4) {
    out += form == EscapeStyle::Control::Hex2 ? "\\x" : "\\u00";
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
    return;
  }
  // Digits come out lowest first and are put in front: 0x1B gives "b", then "1b". The loop runs
  // once even for 0, giving "0".
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{" + digits + "}";
}

// The short form of a control character, where it has one.
std::string_view short_form(char32_t cp) {
  switch (cp) {
    case 0:
      return "\\0";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

// Appends one character (`bytes` is its encoding) in `style`.
void append_char(std::string& out, char32_t cp, std::string_view bytes, const EscapeStyle& style) {
  // Without the test for '\0', a NUL in an unquoted text would match the quote and get a
  // backslash.
  if (style.quote != '\0' && (cp == static_cast<unsigned char>(style.quote) || cp == '\\')) {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (cp < 0x20 && style.short_forms.find(static_cast<char>(cp)) != std::string_view::npos) {
    // A control character listed in short_forms but unknown to short_form falls through to the
    // control form.
    if (const auto form = short_form(cp); !form.empty()) {
      out += form;
      return;
    }
  }
  const bool control = cp < 0x20 || (cp == 0x7F && style.del_is_control) ||
                       (style.decode_utf8 && cp >= 0x80 && cp < 0xA0) ||
                       (style.high_bytes_are_control && !style.decode_utf8 && cp >= 0x80);
  if (control) {
    append_control(out, cp, bytes, style.control);
  } else {
    out += bytes;
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, const EscapeStyle& style) {
  if (style.quote != '\0') out += style.quote;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!style.decode_utf8) {
      // The unsigned cast keeps high bytes at 0x80 to 0xFF; sign extension would turn them into
      // huge code points.
      append_char(out, static_cast<unsigned char>(s[i]), s.substr(i, 1), style);
      ++i;
      continue;
    }
    const auto c = decode_utf8_char(s.substr(i));
    if (c.length == 0) {  // a byte that starts no character
      out += "\xEF\xBF\xBD";
      // Steps one byte, unlike from_utf8_lossy: a truncated F0 9F 98 gives three replacement
      // characters here and one there.
      ++i;
      continue;
    }
    append_char(out, c.code_point, s.substr(i, c.length), style);
    i += c.length;
  }
  if (style.quote != '\0') out += style.quote;
}

std::string escaped(std::string_view s, const EscapeStyle& style) {
  std::string out;
  append_escaped(out, s, style);
  return out;
}

}  // namespace parlanx::common::text
