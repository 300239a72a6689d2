#pragma once
// Evaluating a compiled query top-down over the base document `data`, the rules of a compiled
// policy and an optional input document.
#include <cstddef>
#include <optional>
#include <vector>

#include "policy/rego/compiler.h"
#include "policy/rego/error.h"
#include "policy/rego/result.h"
#include "policy/rego/value.h"

namespace parlanx::policy::rego {

/// kMaxEvalDepth bounds how deeply evaluation may nest (expressions within bodies, rules
/// within rules), and kMaxEvalStack how much stack it may use for that, so that no policy can
/// exhaust the stack; beyond either evaluation stops with an error.
inline constexpr int kMaxEvalDepth = 400;
inline constexpr std::size_t kMaxEvalStack = std::size_t{3} << 20;

struct EvalOptions {
  /// When true a failing built-in stops evaluation with its error; when false the call is
  /// undefined and evaluation goes on.
  bool strict_builtin_errors = true;
};

RegoResult<std::vector<QueryRow>> evaluate(const CompiledPolicy& policy, const CompiledQuery& query,
                                           const Value& data, const std::optional<Value>& input,
                                           const EvalOptions& options);

}  // namespace parlanx::policy::rego
