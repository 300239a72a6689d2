#pragma once
// evaluate: runs a plan against the variables of an activation.
#include <span>

#include "policy/cel/plan.h"
#include "policy/cel/program.h"

namespace parlanx::policy::cel::plan {

/// evaluate gives the value of `root`, an error value when evaluation fails. `locals` has one
/// slot for each level of comprehension nesting in the tree.
Value evaluate(const Node& root, const Activation& activation, std::span<Value> locals);

}  // namespace parlanx::policy::cel::plan
