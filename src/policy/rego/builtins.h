#pragma once
// The built-in functions of Rego that policies over documents use: comparison and arithmetic
// operators, aggregates, arrays, sets, objects, strings, regular expressions, types and
// conversions.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "policy/rego/error.h"
#include "policy/rego/value.h"

namespace parlanx::policy::rego {

/// BuiltinFailure is thrown by a built-in whose operands it cannot use (`code` EvalTypeError)
/// or whose work fails (`code` BuiltinError); the evaluator catches it at the call.
struct BuiltinFailure {
  RegoError::Code code = RegoError::Code::BuiltinError;
  std::string message;  // without the built-in's name
};

struct Builtin {
  std::string_view name;
  int arity = 0;
  /// Gives the result, nullopt when it is undefined.
  std::optional<Value> (*fn)(std::span<const Value> args) = nullptr;
};

/// find_builtin looks a built-in up by its full name ("count", "strings.replace_n").
const Builtin* find_builtin(std::string_view name);

}  // namespace parlanx::policy::rego
