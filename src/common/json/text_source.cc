/*
 * Parses JSON text in place, moving one read position, index_, forward through text_. A typed
 * reader calls a read function; for an array or object, container() counts the nesting level,
 * hands the callback an accessor, then settles the closing bracket. The accessors return the same
 * source they were given, so nested reads advance the same position, and elements must be read
 * strictly in document order. skip() follows the same text without building values or recursing.
 * Errors take their line and column from index_, so whether a byte is consumed before or after a
 * check decides the reported place.
 */
#include "common/json/text_source.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace parlanx::common::json {

namespace {

// The message texts carry no position; error() and peek_error() add it. kEofValue also serves when
// the text ends inside a literal such as `tru`, or inside a number that is being converted.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is no hex digit; decode_hex_escape() tests for this before using the
// value.
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- the accessors handed to container callbacks ----

class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextSource& src) : src_(src) {}
  // Consumes the comma between elements but leaves `]` in place for end_seq(), so a further call
  // after the last element gives nullptr again. The element just handed out must have been read or
  // skipped by then, or its first byte is taken for a missing comma.
  Result<Source*> next_element() override {
    auto peek = src_.skip_ws();
    if (!peek) return std::unexpected(src_.peek_error(kEofList));
    if (*peek == ']') return nullptr;
    // Before the first element no comma is looked for. In `[,1]` the source is returned while
    // standing on the comma, and the read of the element reports the error.
    if (first_) {
      first_ = false;
      return &src_;
    }
    if (*peek != ',') return std::unexpected(src_.peek_error(kExpectedListCommaOrEnd));
    ++src_.index_;
    auto next = src_.skip_ws();
    if (!next) return std::unexpected(src_.peek_error(kEofValue));
    // The comma is consumed by now, so for `[1,]` the reported column is 4, that of the bracket.
    if (*next == ']') return std::unexpected(src_.peek_error(kTrailingComma));
    return &src_;
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextSource& src) : src_(src) {}
  // Reads the key with its quotes and stops before the colon, which value() consumes. As with
  // arrays, the closing `}` stays unread for end_map().
  Result<std::optional<std::string>> next_key() override {
    auto peek = src_.skip_ws();
    if (!peek) return std::unexpected(src_.peek_error(kEofObject));
    if (*peek == '}') return std::optional<std::string>();
    if (first_) {
      first_ = false;
      if (*peek != '"') return std::unexpected(src_.peek_error(kKeyMustBeString));
    } else if (*peek == ',') {
      ++src_.index_;
      auto next = src_.skip_ws();
      if (!next) return std::unexpected(src_.peek_error(kEofValue));
      if (*next == '}') return std::unexpected(src_.peek_error(kTrailingComma));
      if (*next != '"') return std::unexpected(src_.peek_error(kKeyMustBeString));
    } else {
      return std::unexpected(src_.peek_error(kExpectedObjectCommaOrEnd));
    }
    // Each branch that gets here has seen `"` at index_; parse_str() expects to start just after
    // it.
    ++src_.index_;
    std::string key;
    if (auto r = src_.parse_str(&key); !r) return std::unexpected(r.error());
    return std::optional<std::string>(std::move(key));
  }
  // Consumes the colon, so the value cannot be read or skipped before this call, and a second call
  // for the same key would look for another colon.
  Result<Source*> value() override {
    if (auto r = src_.parse_colon(); !r) return std::unexpected(r.error());
    return &src_;
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

class TextEnumAccess final : public EnumAccess {
 public:
  TextEnumAccess(TextSource& src, std::string name, bool has_value)
      : src_(src), name_(std::move(name)), has_value_(has_value) {}
  const std::string& name() const override { return name_; }
  bool has_value() const override { return has_value_; }
  // Used for the object form: read_enum() has stopped right after the name, so the colon is still
  // to be consumed.
  Result<Source*> value() override {
    if (auto r = src_.parse_colon(); !r) return std::unexpected(r.error());
    return &src_;
  }

 private:
  TextSource& src_;
  std::string name_;
  bool has_value_;
};

// ---- low-level reading ----

Position TextSource::position_of(std::size_t index) const {
  index = std::min(index, text_.size());
  std::string_view before = text_.substr(0, index);
  auto nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::uint64_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i)
    if (text_[i] == '\n') ++line;
  return {line, index - start_of_line};
}

// For errors found after consuming the offending byte: index_ is one past it, which equals its
// column counted from 1.
JsonError TextSource::error(std::string_view message) const {
  return {std::string(message), position_of(index_)};
}

// For errors about a byte that is seen but not consumed: adding one gives the column of that byte
// counted from 1. At the end of the text the place is clamped to the text's size.
JsonError TextSource::peek_error(std::string_view message) const {
  return {std::string(message), position_of(std::min(index_ + 1, text_.size()))};
}

// A position that is already set is kept, so an error from deep inside a value is not moved as
// enclosing containers pass it on.
JsonError TextSource::fix(JsonError e) {
  if (!e.position) e.position = position_of(index_);
  return e;
}

std::optional<unsigned char> TextSource::skip_ws() {
  while (index_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[index_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

std::optional<unsigned char> TextSource::peek_byte() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

// Gives 0 at the end of the text, which matches no digit, `.`, `e` or sign, so number parsing
// needs no separate end test. A zero byte in the text looks the same; peek_byte() tells the two
// apart.
unsigned char TextSource::peek_or_null() const {
  return peek_byte().value_or(0);
}

std::optional<unsigned char> TextSource::next_byte() {
  auto c = peek_byte();
  if (c) ++index_;
  return c;
}

// Matches the rest of a literal whose first letter the caller has consumed. What follows is not
// examined: in `nullx` the literal is accepted and the `x` is left for the next read.
Result<void> TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next_byte();
    if (!c) return std::unexpected(error(kEofValue));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(kExpectedIdent));
  }
  return {};
}

Result<std::uint16_t> TextSource::decode_hex_escape() {
  // This check lets the loop below index four bytes without testing bounds. Moving to the end
  // first makes the error point there.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return std::unexpected(error(kEofString));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_val(static_cast<unsigned char>(text_[index_]));
    // Advancing before the test places the error on the bad digit itself.
    ++index_;
    if (v < 0) return std::unexpected(error(kInvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

// Starts just after the backslash. With a null `out` the escape is checked but nothing is stored.
Result<void> TextSource::parse_escape(std::string* out) {
  auto c = next_byte();
  if (!c) return std::unexpected(error(kEofString));
  auto push = [&](char ch) {
    if (out) *out += ch;
  };
  switch (*c) {
    case '"':
      push('"');
      return {};
    case '\\':
      push('\\');
      return {};
    case '/':
      push('/');
      return {};
    case 'b':
      push('\b');
      return {};
    case 'f':
      push('\f');
      return {};
    case 'n':
      push('\n');
      return {};
    case 'r':
      push('\r');
      return {};
    case 't':
      push('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error(kInvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  if (!out) return {};  // a skipped string only needs well-formed escapes
  // A trailing surrogate cannot come first; encoding it alone would put invalid UTF-8 into the
  // string.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    text::append_utf8(*out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  auto b = peek_byte();
  if (!b) return std::unexpected(error(kEofString));
  ++index_;
  if (*b != '\\') return std::unexpected(error(kEndOfHexEscape));
  b = peek_byte();
  if (!b) return std::unexpected(error(kEofString));
  ++index_;
  if (*b != 'u') return std::unexpected(error(kEndOfHexEscape));
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  char32_t cp = ((static_cast<char32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  text::append_utf8(*out, cp);
  return {};
}

// Starts after the opening quote and consumes the closing one. A null `out` means the string is
// skipped: quotes, escapes and control characters are still checked, UTF-8 validity is not.
Result<void> TextSource::parse_str(std::string* out) {
  for (;;) {
    if (index_ >= text_.size()) return std::unexpected(error(kEofString));
    auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      // Checked once over the whole of *out, so `out` must hold nothing invalid beforehand. The
      // error is placed at the closing quote.
      if (out && !text::is_valid_utf8(*out)) return std::unexpected(error(kInvalidCodePoint));
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (auto r = parse_escape(out); !r) return r;
      continue;
    }
    if (c < 0x20) {
      // A string that is read reports the control character itself; one that is skipped
      // reports the place before it.
      if (out) ++index_;
      return std::unexpected(error(kControlChar));
    }
    // Copy the run of plain bytes in one step.
    std::size_t start = index_;
    // The first byte is known to be plain, so each pass of the outer loop makes progress. Bytes
    // from 0x80 up count as plain too, because the comparison is unsigned.
    while (index_ < text_.size()) {
      auto d = static_cast<unsigned char>(text_[index_]);
      if (d == '"' || d == '\\' || d < 0x20) break;
      ++index_;
    }
    if (out) out->append(text_.substr(start, index_ - start));
  }
}

// With `convert` false only the grammar is checked and an empty Number is returned, so the range
// of the value is not tested. When `positive` is false, the `-` must be the byte just before
// index_.
Result<Number> TextSource::parse_number(bool positive, bool convert) {
  // The sign, if any, has been read; `start` includes it for the conversion.
  std::size_t start = positive ? index_ : index_ - 1;
  bool is_float = false;
  auto c = next_byte();
  if (!c) {
    if (!convert) return std::unexpected(error(kInvalidNumber));
    return std::unexpected(error(kEofValue));
  }
  if (*c == '0') {
    // A leading zero must stand alone: `01` fails at the `1`, while `0`, `0.5` and `0e1` pass.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (*c >= '1' && *c <= '9') {
    while (is_digit(peek_or_null())) ++index_;
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  std::size_t int_end = index_;
  if (peek_or_null() == '.') {
    ++index_;
    is_float = true;
    if (!is_digit(peek_or_null())) {
      // peek_or_null() cannot tell a missing digit from the end of the text, hence the extra
      // peek_byte(). `1.` at the end is reported as an early end when converting and as an invalid
      // number when skipping.
      if (!peek_byte() && convert) return std::unexpected(peek_error(kEofValue));
      return std::unexpected(peek_error(kInvalidNumber));
    }
    while (is_digit(peek_or_null())) ++index_;
  }
  std::size_t mantissa_end = index_;
  long long exp_value = 0;
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    is_float = true;
    bool exp_negative = false;
    if (peek_or_null() == '+' || peek_or_null() == '-') {
      exp_negative = peek_or_null() == '-';
      ++index_;
    }
    auto d = next_byte();
    if (!d && convert) return std::unexpected(error(kEofValue));
    if (!d || !is_digit(*d)) return std::unexpected(error(kInvalidNumber));
    exp_value = *d - '0';
    while (is_digit(peek_or_null())) {
      // Further digits are consumed but no longer counted once the exponent reaches 1000000000. It
      // therefore stays below ten billion and cannot overflow, yet remains large enough to settle
      // the range test below.
      if (exp_value < 1000000000) exp_value = exp_value * 10 + (text_[index_] - '0');
      ++index_;
    }
    if (exp_negative) exp_value = -exp_value;
  }
  if (!convert) return Number{};

  std::string_view lexeme = text_.substr(start, index_ - start);
  // Integers are tried exactly first, since a double cannot hold every 64-bit value. The sign is
  // cut off because the digits are parsed as unsigned: for `-42` they are `42`.
  if (!is_float) {
    std::string_view digits =
        text_.substr(positive ? start : start + 1, int_end - start - (positive ? 0 : 1));
    std::uint64_t sig = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), sig);
    if (r.ec == std::errc()) {
      if (positive) return Number::from_unsigned(sig);
      // Integer types have no negative zero, so `-0` becomes a double to keep its sign.
      if (sig == 0) return Number::from_float(-0.0);
      // The negative range reaches one further than the positive. For -9223372036854775808 sig is
      // 2^63, and the unsigned 0 - sig has the bit pattern of the smallest int64. One more in
      // magnitude falls through to double.
      if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return Number::from_signed(static_cast<std::int64_t>(0 - sig));
    }
    // Too large for the integer types: it becomes a double below.
  }
  double value = 0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  // std::from_chars gives the same code for too large and too small, and leaves `value` unchanged.
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the number.
    std::string_view mantissa =
        text_.substr(positive ? start : start + 1, mantissa_end - start - (positive ? 0 : 1));
    // Counts the digits before the decimal point from the first nonzero one, or, when there are
    // none, minus the zeros that follow the point: `123.4` gives 3, `0.001` gives -2.
    long long magnitude = 0;
    auto dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    auto first_nonzero = int_part.find_first_not_of('0');
    if (first_nonzero != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - first_nonzero);
    } else if (dot != std::string_view::npos) {
      std::string_view frac = mantissa.substr(dot + 1);
      auto nz = frac.find_first_not_of('0');
      magnitude = nz == std::string_view::npos ? -1000000000LL : -static_cast<long long>(nz);
    }
    // `1e400` gives 1 + 400 = 401 and fails as too large; `1e-400` gives 1 - 400 = -399 and
    // becomes zero with its sign kept.
    if (magnitude + exp_value > 0) return std::unexpected(error(kNumberOutOfRange));
    value = positive ? 0.0 : -0.0;
  } else if (std::isinf(value)) {
    return std::unexpected(error(kNumberOutOfRange));
  }
  return Number::from_float(value);
}

Result<void> TextSource::parse_colon() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c != ':') return std::unexpected(peek_error(kExpectedColon));
  ++index_;
  return {};
}

// Runs after the callback, which may have stopped early. If it took two elements of `[1,2,3]`, the
// second comma is consumed here and the error points at the `3`.
Result<void> TextSource::end_seq() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofList));
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') {
    ++index_;
    auto next = skip_ws();
    if (next && *next == ']') return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kTrailingCharacters));
  }
  return std::unexpected(peek_error(kTrailingCharacters));
}

// Succeeds only when `}` is next. A callback that stops while members remain therefore fails at
// the comma, so map callbacks should run next_key() until it gives nullopt.
Result<void> TextSource::end_map() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c == '}') {
    ++index_;
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error(kTrailingComma));
  return std::unexpected(peek_error(kTrailingCharacters));
}

// Must be called while index_ is still on the opening bracket, so that the error points at it. A
// failed call takes no level; after a successful one the caller gives the level back. With
// remaining_depth_ at 2, one container opens and another inside it fails.
Result<void> TextSource::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(kRecursionLimit));
  }
  return {};
}

// Meant for after the outermost value: only whitespace may remain.
Result<void> TextSource::end() {
  if (skip_ws()) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

// ---- the Source interface ----

Peek TextSource::peek() {
  auto c = skip_ws();
  if (!c) return Peek::End;
  switch (*c) {
    case 'n':
      return Peek::Null;
    case 't':
    case 'f':
      return Peek::Bool;
    case '"':
      return Peek::String;
    case '[':
      return Peek::Array;
    case '{':
      return Peek::Object;
    default:
      return (*c == '-' || is_digit(*c)) ? Peek::Number : Peek::Other;
  }
}

// A scalar is parsed completely, both to quote it in the message and to place the error at its
// end: `true` at the start of the text gives column 4. If it is malformed, its own syntax error is
// returned instead. An array or object is left unread, so a `[` at the start gives column 0.
JsonError TextSource::invalid_type(std::string_view expected) {
  auto c = skip_ws();
  if (!c) return peek_error(kEofValue);
  JsonError err;
  switch (*c) {
    case 'n':
      ++index_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      err = json::invalid_type("null", expected);
      break;
    case 't':
      ++index_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      err = json::invalid_type("boolean `true`", expected);
      break;
    case 'f':
      ++index_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      err = json::invalid_type("boolean `false`", expected);
      break;
    case '"': {
      ++index_;
      std::string s;
      if (auto r = parse_str(&s); !r) return r.error();
      err = json::invalid_type(describe_string(s), expected);
      break;
    }
    case '[':
      err = json::invalid_type("sequence", expected);
      break;
    case '{':
      err = json::invalid_type("map", expected);
      break;
    default: {
      if (*c != '-' && !is_digit(*c)) return peek_error(kExpectedValue);
      bool positive = *c != '-';
      if (!positive) ++index_;
      auto n = parse_number(positive, true);
      if (!n) return n.error();
      err = json::invalid_type(describe_number(*n), expected);
    }
  }
  return fix(std::move(err));
}

Result<std::string> TextSource::read_string(std::string_view expected) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c != '"') return std::unexpected(invalid_type(expected));
  ++index_;
  std::string s;
  if (auto r = parse_str(&s); !r) return std::unexpected(r.error());
  return s;
}

Result<bool> TextSource::read_bool(std::string_view expected) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == 't') {
    ++index_;
    if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
    return true;
  }
  if (*c == 'f') {
    ++index_;
    if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(invalid_type(expected));
}

Result<Number> TextSource::read_number(std::string_view expected) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == '-') {
    ++index_;
    return parse_number(false, true);
  }
  if (is_digit(*c)) return parse_number(true, true);
  return std::unexpected(invalid_type(expected));
}

Result<void> TextSource::read_unit(std::string_view expected) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == 'n') {
    ++index_;
    return parse_ident("ull");
  }
  return std::unexpected(invalid_type(expected));
}

// The end of the text answers false rather than failing, leaving the next read to report it. Once
// an `n` is seen the literal must be complete; `nul` is an error, not false.
Result<bool> TextSource::take_null() {
  auto c = skip_ws();
  if (!c || *c != 'n') return false;
  ++index_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

Result<Value> TextSource::read_value() {
  // peek() has matched the first byte to the read called in each case, so the `expected` texts
  // passed below do not reach a message. Nested values recurse through this function, bounded by
  // enter() in container().
  switch (peek()) {
    case Peek::End:
      return std::unexpected(peek_error(kEofValue));
    case Peek::Other:
      return std::unexpected(peek_error(kExpectedValue));
    case Peek::Null: {
      if (auto r = read_unit("unit"); !r) return std::unexpected(r.error());
      return Value();
    }
    case Peek::Bool: {
      auto b = read_bool("a boolean");
      if (!b) return std::unexpected(b.error());
      return Value(*b);
    }
    case Peek::Number: {
      auto n = read_number("a number");
      if (!n) return std::unexpected(n.error());
      return Value(*n);
    }
    case Peek::String: {
      auto s = read_string("a string");
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case Peek::Array: {
      Value::Array items;
      auto r = read_seq("any valid JSON value", [&](SeqAccess& seq) -> Result<void> {
        for (;;) {
          auto e = seq.next_element();
          if (!e) return std::unexpected(e.error());
          if (!*e) return {};
          auto v = (*e)->read_value();
          if (!v) return std::unexpected(v.error());
          items.push_back(std::move(*v));
        }
      });
      if (!r) return std::unexpected(r.error());
      return Value(std::move(items));
    }
    case Peek::Object: {
      Value::Object members;
      auto r = read_map("any valid JSON value", [&](MapAccess& map) -> Result<void> {
        for (;;) {
          auto k = map.next_key();
          if (!k) return std::unexpected(k.error());
          if (!*k) return {};
          // value() must come before read_value(), as it consumes the colon.
          auto src = map.value();
          if (!src) return std::unexpected(src.error());
          auto v = (*src)->read_value();
          if (!v) return std::unexpected(v.error());
          members.push_back(Member{std::move(**k), std::move(*v)});
        }
      });
      if (!r) return std::unexpected(r.error());
      return Value(std::move(members));
    }
  }
  return Value();
}

Result<void> TextSource::skip() {
  // Iterative, so that a deeply nested value that is skipped cannot exhaust the stack. The
  // nesting limit holds for skipped values as for read ones; whatever happens, the depth is
  // given back on return.
  std::string frames;  // the open brackets, innermost last
  // Saves the depth before any bracket is opened. An error return inside nested brackets would
  // otherwise leave their levels taken.
  struct DepthRestore {
    int& depth;
    int saved;
    ~DepthRestore() { depth = saved; }
  } restore{remaining_depth_, remaining_depth_};
  for (;;) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    bool opened = false;
    switch (*c) {
      case 'n':
        ++index_;
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        ++index_;
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        ++index_;
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"':
        ++index_;
        if (auto r = parse_str(nullptr); !r) return r;
        break;
      case '[':
      case '{':
        // Before ++index_, so that a limit error points at the bracket.
        if (auto r = enter(); !r) return r;
        frames += static_cast<char>(*c);
        ++index_;
        opened = true;
        break;
      default: {
        if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_error(kExpectedValue));
        bool positive = *c != '-';
        if (!positive) ++index_;
        if (auto r = parse_number(positive, false); !r) return std::unexpected(r.error());
      }
    }
    // After a value (or an opening bracket), close what ends here and find the next value.
    bool accept_comma = !opened;
    // In `[[1],2]`, after the 1 the first `]` pops the inner frame, the comma ends this loop, and
    // the outer loop reads 2. When the last frame is popped the skip is complete, and nothing
    // after the value is touched.
    for (;;) {
      if (frames.empty()) return {};
      char frame = frames.back();
      auto d = skip_ws();
      if (!d) return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
      // Directly after an opening bracket a comma is not a separator; `[,` goes back to the outer
      // loop and fails there as a missing value. Once a comma is consumed a value or key must
      // follow, so a skipped `[1,]` reports kExpectedValue where next_element() reports
      // kTrailingComma.
      if (accept_comma && *d == ',') {
        ++index_;
        break;
      }
      if ((frame == '[' && *d == ']') || (frame == '{' && *d == '}')) {
        ++index_;
        frames.pop_back();
        ++remaining_depth_;
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return std::unexpected(
            peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      break;
    }
    // Reached after `{` or a comma inside an object: the key and colon are consumed here, so the
    // outer loop finds only values.
    if (frames.back() == '{') {
      auto d = skip_ws();
      if (!d) return std::unexpected(peek_error(kEofValue));
      if (*d != '"') return std::unexpected(peek_error(kKeyMustBeString));
      ++index_;
      if (auto r = parse_str(nullptr); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

// index_ must be on the opening bracket. is_seq decides which callback is used, and the other
// pointer may be null. The accessor lives only for the callback's run and must not be kept.
Result<void> TextSource::container(bool is_seq, MapFn* map, SeqFn* seq) {
  if (auto r = enter(); !r) return r;
  ++index_;
  Result<void> ret;
  if (is_seq) {
    TextSeqAccess access(*this);
    ret = (*seq)(access);
  } else {
    TextMapAccess access(*this);
    ret = (*map)(access);
  }
  ++remaining_depth_;
  // The end is settled even after a failure, because the place of an error that has none yet
  // is the place reading stands after this attempt.
  auto end = is_seq ? end_seq() : end_map();
  // The callback's error wins over one from the end. If a callback on `[1]` reads the 1 and fails
  // without a place, end_seq() has consumed the bracket by now and the error gets column 3.
  if (!ret) return std::unexpected(fix(std::move(ret.error())));
  if (!end) return std::unexpected(fix(std::move(end.error())));
  return {};
}

Result<void> TextSource::read_struct(std::string_view expected, MapFn map, SeqFn seq) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == '[') return container(true, nullptr, &seq);
  if (*c == '{') return container(false, &map, nullptr);
  return std::unexpected(invalid_type(expected));
}

Result<void> TextSource::read_seq(std::string_view expected, SeqFn seq) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == '[') return container(true, nullptr, &seq);
  return std::unexpected(invalid_type(expected));
}

Result<void> TextSource::read_map(std::string_view expected, MapFn map) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == '{') return container(false, &map, nullptr);
  return std::unexpected(invalid_type(expected));
}

// A plain string is a variant without data and takes no nesting level. For an object, `fn` must
// call value() and read the data, since the closing `}` is expected right after it returns.
Result<void> TextSource::read_enum(EnumFn fn) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == '"') {
    ++index_;
    std::string name;
    if (auto r = parse_str(&name); !r) return r;
    TextEnumAccess access(*this, std::move(name), false);
    return fn(access);
  }
  if (*c != '{') return std::unexpected(peek_error(kExpectedValue));
  if (auto r = enter(); !r) return r;
  ++index_;
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  TextEnumAccess access(*this, std::move(*name), true);
  auto r = fn(access);
  // Given back before the result is tested, so a failure in `fn` does not keep the level.
  ++remaining_depth_;
  if (!r) return r;
  auto d = skip_ws();
  if (!d) return std::unexpected(error(kEofObject));
  // Exactly one member is allowed: in `{"A":1,"B":2}` the comma after the 1 fails here.
  if (*d != '}') return std::unexpected(error(kExpectedValue));
  ++index_;
  return {};
}

}  // namespace parlanx::common::json
