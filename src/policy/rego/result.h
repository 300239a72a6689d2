#pragma once
// What a query gives: one row per way its expressions can all hold.
#include <string>
#include <utility>
#include <vector>

#include "policy/rego/value.h"

namespace parlanx::policy::rego {

struct QueryRow {
  /// The query's named variables and their values, by name.
  std::vector<std::pair<std::string, Value>> bindings;
  /// The value of each expression, in order: a lone term or call gives its own value (a query
  /// of one expression keeps even `false`), anything else `true`.
  std::vector<Value> expressions;

  const Value* binding(std::string_view name) const {
    for (const auto& [n, v] : bindings)
      if (n == name) return &v;
    return nullptr;
  }
};

}  // namespace parlanx::policy::rego
