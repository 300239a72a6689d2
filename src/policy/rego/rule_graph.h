#pragma once
// The rules of a compiled policy as a graph of what each one's evaluation needs: the policy is
// refused when it compiles if a rule needs itself, or needs a chain of rules too long to run.
#include "policy/rego/compiler.h"
#include "policy/rego/error.h"

namespace parlanx::policy::rego {

/// check_rule_graph refuses a policy in which a rule or function depends on itself, directly
/// or through others (rego_recursion_error, naming the cycle), and one in which a rule depends
/// on a chain of more than kMaxRuleChain rules and functions (rego_compile_error). The node
/// ids of `policy` must be set and its names resolved.
RegoResult<void> check_rule_graph(const CompiledPolicy& policy);

}  // namespace parlanx::policy::rego
