#pragma once
// TextSource: a pull tokenizer over strict JSON text (RFC 8259) that serves as a Source.
//
// Places are reported as line (from 1) and column (bytes from the start of the line). An error
// about a character already read points at that character; an error about the character
// ahead ("expected value", "trailing characters", "EOF while parsing ...") points one past
// the place reading stopped, which is that character's own column counted from 1.
// Nesting is limited to 128 arrays and objects.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/source.h"

namespace parlanx::common::json {

inline constexpr int kMaxNesting = 128;

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  /// end checks that only white space follows the value read ("trailing characters").
  Result<void> end();

  /// position gives the place of byte `index` of the text.
  Position position_of(std::size_t index) const;
  std::size_t index() const { return index_; }

  bool buffered() const override { return false; }
  Peek peek() override;
  Result<std::string> read_string(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<void> read_unit(std::string_view expected) override;
  Result<bool> take_null() override;
  Result<Value> read_value() override;
  Result<void> skip() override;
  Result<void> read_struct(std::string_view expected, MapFn map, SeqFn seq) override;
  Result<void> read_seq(std::string_view expected, SeqFn seq) override;
  Result<void> read_map(std::string_view expected, MapFn map) override;
  Result<void> read_enum(EnumFn fn) override;
  JsonError invalid_type(std::string_view expected) override;
  JsonError fix(JsonError e) override;

 private:
  friend class TextSeqAccess;
  friend class TextMapAccess;
  friend class TextEnumAccess;

  std::optional<unsigned char> skip_ws();
  std::optional<unsigned char> peek_byte() const;
  unsigned char peek_or_null() const;
  std::optional<unsigned char> next_byte();
  JsonError error(std::string_view message) const;       // at the current index
  JsonError peek_error(std::string_view message) const;  // one past it
  Result<void> parse_ident(std::string_view rest);
  Result<void> parse_str(std::string* out);  // out == nullptr: check and skip only
  Result<void> parse_escape(std::string* out);
  Result<std::uint16_t> decode_hex_escape();
  Result<Number> parse_number(bool positive, bool convert);
  Result<void> parse_colon();
  Result<void> end_seq();
  Result<void> end_map();
  Result<void> container(bool is_seq, MapFn* map, SeqFn* seq);
  Result<void> enter();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxNesting + 1;
};

}  // namespace parlanx::common::json
