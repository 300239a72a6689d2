/*
 * Renders a RegoError as readable text, with text() taking the error class from code_name() and
 * putting the place, if known, in front.
 */
#include "policy/rego/error.h"

namespace parlanx::policy::rego {

std::string_view RegoError::code_name() const {
  switch (code) {
    case Code::ParseError:
      return "rego_parse_error";
    case Code::CompileError:
      return "rego_compile_error";
    case Code::UnsafeVar:
      return "rego_unsafe_var_error";
    case Code::Recursion:
      return "rego_recursion_error";
    case Code::TypeError:
      return "rego_type_error";
    case Code::Conflict:
      return "eval_conflict_error";
    case Code::EvalTypeError:
      return "eval_type_error";
    case Code::BuiltinError:
      return "eval_builtin_error";
    case Code::EvalError:
      return "eval_internal_error";
    case Code::InputError:
      return "input_error";
  }
  // Reached only when code holds a value outside the enumerators, since each case above returns.
  return "eval_internal_error";
}

std::string RegoError::text() const {
  std::string out;
  if (location.line != 0) {
    out += location.file.empty() ? std::string("query") : location.file;
    out += ':';
    out += std::to_string(location.line);
    out += ':';
    out += std::to_string(location.column);
    out += ": ";
  }
  out += code_name();
  out += ": ";
  out += message;
  return out;
}

}  // namespace parlanx::policy::rego
