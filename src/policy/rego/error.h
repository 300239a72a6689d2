#pragma once
// RegoError: every failure of the Rego engine, from reading a policy to evaluating a query.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace parlanx::policy::rego {

/// A place in a policy or query text; line and column count from 1, 0 when unknown.
struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct RegoError {
  enum class Code : std::uint8_t {
    ParseError,     // rego_parse_error: the text is not Rego
    CompileError,   // rego_compile_error: a construct that cannot be compiled or is unsupported
    UnsafeVar,      // rego_unsafe_var_error: a variable that nothing binds
    Recursion,      // rego_recursion_error: a rule that depends on itself
    TypeError,      // rego_type_error: a call with the wrong number of arguments
    Conflict,       // eval_conflict_error: a rule or object with two values for one key
    EvalTypeError,  // eval_type_error: a built-in given an operand of the wrong type
    BuiltinError,   // eval_builtin_error: a built-in that failed (divide by zero, ...)
    EvalError,      // eval_internal_error: evaluation could not go on (depth limit, ...)
    InputError,     // input_error: input or data that is not a JSON document
  };
  Code code = Code::EvalError;
  std::string message;
  Location location;

  /// code_name is the error class as written in messages: "rego_parse_error", ...
  std::string_view code_name() const;
  /// text is "file:line:column: code: message", without the place when it is unknown.
  std::string text() const;
};

template <class T>
using RegoResult = std::expected<T, RegoError>;

}  // namespace parlanx::policy::rego
