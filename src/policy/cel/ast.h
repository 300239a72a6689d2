#pragma once
// The syntax tree the parser builds, with macros already expanded.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "policy/cel/error.h"
#include "policy/cel/value.h"

namespace parlanx::policy::cel::ast {

enum class Macro : std::uint8_t { All, Exists, ExistsOne, Map, MapFilter, Filter };

struct Expr {
  enum class Kind : std::uint8_t {
    Const,          // constant
    Ident,          // name; a leading '.' asks for the root scope
    Select,         // target.name, or has(target.name) when test_only
    Call,           // name(args), or target.name(args) for receiver-style calls
    List,           // [args...]
    Map,            // {args[0]: args[1], args[2]: args[3], ...}
    Struct,         // name{fields[i]: args[i], ...}
    Comprehension,  // target.macro(name, args...)
  };
  Kind kind = Kind::Const;
  std::uint32_t offset = 0;  // where the expression starts in the text, in bytes
  std::uint32_t height = 1;  // 1 + the height of the tallest child
  bool test_only = false;
  Macro macro = Macro::All;
  Value constant;
  std::string name;
  std::unique_ptr<Expr> target;
  std::vector<std::unique_ptr<Expr>> args;
  std::vector<std::string> fields;
};

/// The parser refuses deeper nesting of parentheses, brackets, braces and calls, and taller
/// trees (long operator chains), so that nothing that walks a tree can run out of stack.
inline constexpr int kMaxNesting = 100;
inline constexpr std::uint32_t kMaxHeight = 250;

/// parse reads an expression. Errors carry the position of the offending token.
std::expected<std::unique_ptr<Expr>, CelError> parse(std::string_view text);

/// position_of turns a byte offset into a line and column, and gives that line's text.
SourcePosition position_of(std::string_view text, std::uint32_t offset, std::string* line_text);

}  // namespace parlanx::policy::cel::ast
