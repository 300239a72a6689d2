#pragma once
// Compiling parsed modules into a policy: the rule tree under `data`, names resolved, and each
// body ordered so that every expression's inputs are bound before it runs.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "policy/rego/ast.h"
#include "policy/rego/error.h"

namespace parlanx::policy::rego {

/// kMaxRuleChain bounds how many rules and functions may depend on one another in a line (p
/// uses q, q uses r, ...): each link nests one evaluation in the next, so a policy with a
/// longer chain is refused when it compiles rather than failing when it runs.
inline constexpr int kMaxRuleChain = 1000;

/// A node of the tree of virtual documents: one path element below `data`, with the rules
/// whose head reaches it. A rule `p.q[x] := v` of package `a` sits at data.a.p.q with the
/// suffix [x]; `p := 1` at data.a.p with no suffix.
struct RuleNode {
  std::string name;
  std::vector<std::string> path;  // below data
  std::string display;            // "data.a.p"
  int id = 0;                     // index of the node's evaluation caches
  std::map<std::string, std::unique_ptr<RuleNode>> children;
  std::vector<const ast::Rule*> value_rules;   // single-value rules without suffix
  std::vector<const ast::Rule*> multi_rules;   // multi-value rules without suffix
  std::vector<const ast::Rule*> suffix_rules;  // rules with a suffix
  const ast::Rule* default_rule = nullptr;
  std::vector<const ast::Rule*> functions;
  const ast::Rule* default_function = nullptr;

  bool is_function() const { return !functions.empty() || default_function != nullptr; }
  bool has_value_rules() const {
    return !value_rules.empty() || !multi_rules.empty() || default_rule != nullptr;
  }
};

struct CompiledPolicy {
  std::vector<ast::Module> modules;  // own the rules the tree points to
  std::unique_ptr<RuleNode> root;    // data
  int num_nodes = 0;
};

struct CompiledQuery {
  ast::Body body;
  int num_slots = 0;
  std::vector<std::pair<std::string, int>> vars;  // the query's named variables and their slots
};

/// compile_policy builds the rule tree of `modules` and compiles every rule.
RegoResult<std::shared_ptr<const CompiledPolicy>> compile_policy(std::vector<ast::Module> modules);

/// compile_query resolves a query against a compiled policy (which it must not outlive).
RegoResult<CompiledQuery> compile_query(const CompiledPolicy& policy, ast::Body body);

}  // namespace parlanx::policy::rego
