#pragma once
// Compiling and evaluating CEL expressions.
//
//   auto program = cel::compile("claims.sub == 'alice'", {.variables = {"claims"}});
//   cel::Activation vars;
//   vars.set("claims", *cel::from_json(claims_json));
//   auto result = (*program)->evaluate(vars);   // a Value, or the evaluation's error
//
// A program is immutable once compiled: one program may be evaluated by many threads at once,
// each with its own activation.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/cel/error.h"
#include "policy/cel/value.h"

namespace parlanx::policy::cel {

struct CompileOptions {
  /// The variables an expression may refer to (dotted names such as "a.b" are allowed).
  std::vector<std::string> variables;
  /// The namespace names are resolved in: with "a.b", a name x is tried as a.b.x, a.x, then x.
  std::string container;
  /// check: refuse at compile time a reference to an undeclared variable or function, and an
  /// operation that has no overload for the operand types known before evaluation. Without
  /// it, names are looked up when the program runs and such mistakes are evaluation errors.
  bool check = true;
};

/// Activation: the values of the variables for one evaluation.
class Activation {
 public:
  /// set binds `name`, replacing an earlier value.
  void set(std::string name, Value value);
  const Value* find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, Value>> vars_;
};

class Program {
 public:
  struct Impl;
  explicit Program(std::unique_ptr<Impl> impl);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// evaluate runs the program; an error value as the result becomes a CelError::Evaluation.
  std::expected<Value, CelError> evaluate(const Activation& activation) const;

 private:
  std::unique_ptr<Impl> impl_;
};

/// compile parses and checks an expression. Syntax errors and (with options.check) references
/// to unknown names are CelError::Syntax and CelError::Check, with their position.
std::expected<std::shared_ptr<const Program>, CelError> compile(std::string_view expression,
                                                                const CompileOptions& options = {});

}  // namespace parlanx::policy::cel
