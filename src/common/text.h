#pragma once
// Small text helpers over UTF-8 held in std::string / std::string_view.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlanx::common::text {

/// A decoded character: its code point and its length in bytes; length 0 when `s` does not
/// start with a well-formed UTF-8 sequence (or is empty).
struct DecodedChar {
  char32_t code_point = 0;
  std::size_t length = 0;
};

/// decode_utf8_char decodes the first character of `s` (shortest form only, no surrogates).
DecodedChar decode_utf8_char(std::string_view s);

/// append_utf8 appends the UTF-8 encoding of `cp` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

/// is_valid_utf8 tells whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

/// from_utf8_lossy decodes bytes as UTF-8, replacing each maximal ill-formed subpart with
/// U+FFFD (so "\xF0\x9F\x98" becomes one replacement character, "\xC0\x80" two).
std::string from_utf8_lossy(std::string_view bytes);

/// escape_controls gives `s` with every control character shown visibly, for printing text that
/// came from outside on one line: \n, \r and \t for those three, \xNN for the other C0 controls,
/// DEL and bytes that are not UTF-8, \u{NN} for the C1 controls U+0080 to U+009F. Everything else
/// (backslashes included) is kept.
std::string escape_controls(std::string_view s);

/// is_white_space tells whether `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);

/// trim, trim_start and trim_end remove Unicode white space (the White_Space property: tab,
/// line feed, carriage return, U+0085, U+00A0, U+3000 and the others) from the ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

/// split_whitespace splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

/// split_lines splits at line feeds; a carriage return just before a line feed is not part of
/// the line, and a line feed at the very end does not start a further, empty line ("" has no
/// lines).
std::vector<std::string_view> split_lines(std::string_view s);

/// eq_ignore_ascii_case compares two texts with ASCII letters folded to one case; other bytes
/// must be equal.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

/// to_ascii_lower / to_ascii_upper change ASCII letters only.
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);

/// floor_char_boundary gives the largest index <= `max_bytes` (and <= s.size()) that does not
/// fall inside a UTF-8 sequence.
std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes);

/// truncate_to_boundary gives the beginning of `s` up to the last character boundary not beyond
/// `max_bytes` bytes; `s` itself when it is not longer.
std::string_view truncate_to_boundary(std::string_view s, std::size_t max_bytes);

/// hex_encode writes bytes as lowercase hexadecimal digits, two per byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const std::vector<std::uint8_t>& bytes);

/// hex_decode reads an even number of hexadecimal digits (either case); nullopt otherwise.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

/// The control characters of EscapeStyle::short_forms most styles write short: tab, line feed and
/// carriage return, with or without NUL.
inline constexpr std::string_view kTabLineReturn = "\t\n\r";
inline constexpr std::string_view kTabLineReturnNul{"\t\n\r\0", 4};
/// Those JSON writes short: backspace, tab, line feed, form feed and carriage return.
inline constexpr std::string_view kJsonShortForms = "\b\t\n\f\r";

/// Which bytes percent-encoding keeps as they are; every other byte is written "%XX", upper case.
enum class PercentKeep : std::uint8_t {
  Printable,   // 0x20 to 0x7E but '%': a grpc-message
  Unreserved,  // A-Z a-z 0-9 - . _ ~: a URL's path segment or query value
  Form,        // A-Z a-z 0-9 - . _ *, and a space written '+': an HTML form's field
};

/// append_percent_encoded appends `s` percent-encoded, keeping what `keep` says.
void append_percent_encoded(std::string& out, std::string_view s, PercentKeep keep);
/// percent_encoded gives `s` percent-encoded, keeping what `keep` says.
std::string percent_encoded(std::string_view s, PercentKeep keep);
/// percent_decoded undoes "%XX" (hex digits of either case); a '%' without two hex digits after
/// it stays as it is written. With `plus_is_space`, a '+' is a space (a form or query field).
std::string percent_decoded(std::string_view s, bool plus_is_space = false);

/// How append_escaped writes a text for display (diagnostic forms, error texts, log lines,
/// string literals of JSON and of the policy languages). The forms the system shows differ in
/// small ways; each user names its form with one of these.
struct EscapeStyle {
  /// How a control character without a short form is written.
  enum class Control : std::uint8_t {
    Braced,    // "\u{1b}"
    Hex2,      // "\x1b"
    Unicode4,  // "\u001b", as JSON writes it
    Raw,       // as it is
  };
  /// The quote written around the text; inside, it and the backslash are escaped. '\0': no
  /// quotes, and a backslash is written as it is.
  char quote = '"';
  Control control = Control::Braced;
  /// The control characters written in their short form ("\0", "\b", "\t", "\n", "\f" or
  /// "\r"), of NUL, backspace, tab, line feed, form feed and carriage return.
  std::string_view short_forms = kTabLineReturnNul;
  /// DEL (0x7F) is a control character.
  bool del_is_control = true;
  /// The text is read as UTF-8: a byte that starts no character is written as U+FFFD and the
  /// C1 controls U+0080 to U+009F are control characters. Otherwise every byte of 0x80 or more
  /// is written as it is, unless `high_bytes_are_control`.
  bool decode_utf8 = false;
  /// Without decode_utf8: every byte of 0x80 or more is written in the control form (the text
  /// is a byte string).
  bool high_bytes_are_control = false;
};

/// append_escaped appends `s` in `style`: the control characters of its short forms as "\t" and
/// the like, the others (below 0x20, and as the style says) in its control form.
void append_escaped(std::string& out, std::string_view s, const EscapeStyle& style);
/// escaped gives `s` in `style`.
std::string escaped(std::string_view s, const EscapeStyle& style);

}  // namespace parlanx::common::text
