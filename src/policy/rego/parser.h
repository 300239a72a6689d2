#pragma once
// Reading Rego text (the v1 syntax) into the syntax tree.
#include <optional>
#include <string_view>

#include "policy/rego/ast.h"
#include "policy/rego/error.h"

namespace parlanx::policy::rego {

/// kMaxParseDepth bounds the nesting of terms, bodies and parentheses in one text, so that a
/// hostile text cannot exhaust the stack.
inline constexpr int kMaxParseDepth = 300;

/// kMaxTermHeight bounds how tall a term may be (the bodies of comprehensions and `every` in it
/// included), and so how deeply anything that walks it recurses. An operator chain grows one
/// level with each operator: `1 + 2 + 3` is a call of `plus` whose first operand is another.
inline constexpr std::uint32_t kMaxTermHeight = 1000;

/// kMaxRulePath bounds the names that place a rule below `data`: its package path and the
/// terms of its head reference together.
inline constexpr std::size_t kMaxRulePath = 256;

/// parse_module reads one policy module; `file` names it in error locations, and positions in
/// the tree carry `file_id` (see ast::Pos).
RegoResult<ast::Module> parse_module(std::string_view file, std::string_view text,
                                     std::uint32_t file_id = 0);

/// parse_query reads a query: literals separated by ";" or new lines.
RegoResult<ast::Body> parse_query(std::string_view text);

/// parse_term_value reads a ground Rego term ({"a": {1, 2}}, 1.0, "x") as a value.
RegoResult<Value> parse_term_value(std::string_view text);

/// ground_value gives the value of a term made only of literals, nullopt otherwise.
std::optional<Value> ground_value(const ast::Term& t);

}  // namespace parlanx::policy::rego
