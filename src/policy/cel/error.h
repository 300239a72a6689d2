#pragma once
// CelError: why an expression did not compile or did not evaluate.
#include <cstdint>
#include <string>
#include <variant>

namespace parlanx::policy::cel {

/// A place in the expression text: line and column counted from 1 (columns in characters).
struct SourcePosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool operator==(const SourcePosition&) const = default;
};

struct CelError {
  /// The text is not a CEL expression.
  struct Syntax {
    std::string message;
    SourcePosition position;
    std::string source_line;  // the line of the expression the position is on
  };
  /// The expression parses but refers to something its environment does not have (a variable,
  /// a function, a type) or uses an operator on operands it has no overload for.
  struct Check {
    std::string message;
    SourcePosition position;
    std::string source_line;
  };
  /// Evaluation ended in an error ("no such key: 'sub'", "division by zero").
  struct Evaluation {
    std::string message;
  };
  /// A value given for a variable has no CEL form.
  struct Conversion {
    std::string message;
  };
  std::variant<Syntax, Check, Evaluation, Conversion> kind;

  /// text: for compile errors "ERROR: <input>:L:C: Syntax error: message" (or without
  /// "Syntax error: " for check errors), then the source line and a caret under the column;
  /// for the others the message.
  std::string text() const;
};

}  // namespace parlanx::policy::cel
