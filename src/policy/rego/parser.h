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

/// parse_module reads one policy module; `file` names it in error locations, and positions in
/// the tree carry `file_id` (see ast::Pos).
RegoResult<ast::Module> parse_module(std::string_view file, std::string_view text, std::uint32_t file_id = 0);

/// parse_query reads a query: literals separated by ";" or new lines.
RegoResult<ast::Body> parse_query(std::string_view text);

/// parse_term_value reads a ground Rego term ({"a": {1, 2}}, 1.0, "x") as a value.
RegoResult<Value> parse_term_value(std::string_view text);

/// ground_value gives the value of a term made only of literals, nullopt otherwise.
std::optional<Value> ground_value(const ast::Term& t);

}  // namespace parlanx::policy::rego
