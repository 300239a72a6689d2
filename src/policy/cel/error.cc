/*
 * Turns a CelError into display text by visiting its variant: compile errors pass through located,
 * which adds position, source line and caret, while the other kinds give their bare message.
 */
#include "policy/cel/error.h"

namespace parlanx::policy::cel {

namespace {

std::string located(std::string_view prefix, const std::string& message, SourcePosition pos,
                    const std::string& source_line) {
  std::string out =
      "ERROR: <input>:" + std::to_string(pos.line) + ":" + std::to_string(pos.column) + ": ";
  out += prefix;
  out += message;
  out += "\n | ";
  out += source_line;
  out += "\n | ";
  // Column 5 gives four dots and then the caret. The test for zero keeps the unsigned subtraction
  // from wrapping to a huge count.
  out.append(pos.column > 0 ? pos.column - 1 : 0, '.');
  out += '^';
  return out;
}

}  // namespace

std::string CelError::text() const {
  struct Visitor {
    std::string operator()(const Syntax& e) const {
      return located("Syntax error: ", e.message, e.position, e.source_line);
    }
    std::string operator()(const Check& e) const {
      return located("", e.message, e.position, e.source_line);
    }
    std::string operator()(const Evaluation& e) const { return e.message; }
    std::string operator()(const Conversion& e) const { return e.message; }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace parlanx::policy::cel
