#pragma once
// Evaluating a compiled query top-down over the base document `data`, the rules of a compiled
// policy and an optional input document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "policy/rego/compiler.h"
#include "policy/rego/error.h"
#include "policy/rego/result.h"
#include "policy/rego/value.h"

namespace parlanx::policy::rego {

/// Evaluation nests (a rule within the rule that uses it, an iteration within the one before
/// it in a body, a comprehension within its term) on the calling thread's stack. It measures
/// that stack and stops with an error ("evaluation nested too deeply") instead of using the
/// last kEvalStackReserve bytes, which are left for the work between its checks: comparing,
/// copying and freeing values, built-ins. When the thread's stack cannot be known, evaluation
/// allows itself kEvalStackUnknown bytes.
inline constexpr std::size_t kEvalStackReserve = std::size_t{1} << 20;
inline constexpr std::size_t kEvalStackUnknown = std::size_t{2} << 20;

/// kMaxValueDepth bounds how deeply the values evaluation builds may nest (arrays in arrays,
/// and so on), so that comparing, writing and freeing them stays within kEvalStackReserve.
inline constexpr std::uint32_t kMaxValueDepth = 1000;

struct EvalOptions {
  /// When true a failing built-in stops evaluation with its error; when false the call is
  /// undefined and evaluation goes on.
  bool strict_builtin_errors = true;
};

RegoResult<std::vector<QueryRow>> evaluate(const CompiledPolicy& policy, const CompiledQuery& query,
                                           const Value& data, const std::optional<Value>& input,
                                           const EvalOptions& options);

}  // namespace parlanx::policy::rego
