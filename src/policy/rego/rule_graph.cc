#include "policy/rego/rule_graph.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

namespace parlanx::policy::rego {
namespace {

using ast::Body;
using ast::Expr;
using ast::Term;
using ast::TermKind;

// Two vertices per node of the rule tree: 2 * id stands for the node's own rules, 2 * id + 1
// for the whole document at the node, which the evaluator builds from the node's rules and
// from the documents of its children.
int own(const RuleNode& n) {
  return 2 * n.id;
}
int whole(const RuleNode& n) {
  return 2 * n.id + 1;
}

bool has_rules(const RuleNode& n) {
  return n.has_value_rules() || !n.suffix_rules.empty() || n.is_function();
}

const ast::Rule* first_rule(const RuleNode& n) {
  if (!n.value_rules.empty()) return n.value_rules[0];
  if (!n.multi_rules.empty()) return n.multi_rules[0];
  if (!n.suffix_rules.empty()) return n.suffix_rules[0];
  if (n.default_rule) return n.default_rule;
  if (!n.functions.empty()) return n.functions[0];
  return n.default_function;
}

// Collects the vertices that evaluating the terms of one rule may need.
class Needs {
 public:
  Needs(const RuleNode& root, std::vector<int>& out) : root_(root), out_(out) {}

  void rule(const ast::Rule& r) {
    for (const auto& a : r.args) term(*a);
    for (std::size_t i = r.suffix_start; i < r.head.size(); ++i) term(*r.head[i]);
    if (r.key) term(*r.key);
    for (const ast::Rule* link = &r; link; link = link->else_rule.get()) {
      if (link->value) term(*link->value);
      body(link->body);
    }
  }

 private:
  void body(const Body& b) {
    for (const auto& e : b) expr(e);
  }

  void expr(const Expr& e) {
    for (const auto* t : {&e.term, &e.lhs, &e.rhs, &e.key, &e.value, &e.domain})
      if (*t) term(**t);
    if (e.body) body(*e.body);
    for (const auto& w : e.withs) term(*w.value);
  }

  void term(const Term& t) {
    switch (t.kind) {
      case TermKind::Var:
        if (t.slot < 0 && t.root == ast::Root::Data) out_.push_back(whole(root_));
        return;
      case TermKind::Ref: {
        const Term& head = *t.items[0];
        if (head.kind == TermKind::Var && head.slot < 0 && head.root == ast::Root::Data) {
          data_ref(t);
        } else {
          term(head);
        }
        for (std::size_t i = 1; i < t.items.size(); ++i) term(*t.items[i]);
        return;
      }
      case TermKind::Call:
        if (t.callee && t.callee->function) out_.push_back(own(*t.callee->function));
        for (const auto& e : t.items) term(*e);
        return;
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
        for (const auto& e : t.items) term(*e);
        return;
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr:
        if (t.key) term(*t.key);
        term(*t.head);
        body(*t.body);
        return;
      case TermKind::Scalar:
        return;
    }
  }

  // A reference below data follows the rule tree as far as its operands are names of nodes
  // without rules, as the evaluator does; where it stops, it needs the document there. An
  // operand known only when the policy runs could name any child, so it needs them all.
  void data_ref(const Term& t) {
    const RuleNode* node = &root_;
    for (std::size_t i = 1;; ++i) {
      if (node->is_function()) return;
      if (node->has_value_rules() || !node->suffix_rules.empty() || i == t.items.size()) break;
      const Term& op = *t.items[i];
      if (op.kind != TermKind::Scalar) break;
      if (!op.value.is_string()) return;
      auto it = node->children.find(op.value.as_string());
      if (it == node->children.end()) return;  // base data only
      node = it->second.get();
    }
    out_.push_back(whole(*node));
  }

  const RuleNode& root_;
  std::vector<int>& out_;
};

class Graph {
 public:
  explicit Graph(const CompiledPolicy& policy) : policy_(policy) {
    auto n = static_cast<std::size_t>(policy.num_nodes);
    nodes_.resize(n);
    out_.resize(2 * n);
    add(*policy.root);
  }

  RegoResult<void> check() {
    // Depth-first from every vertex, without recursion: a chain may be long. `depth` is the
    // number of rule nodes on the longest path from a finished vertex.
    std::vector<char> state(out_.size(), 0);  // 0 new, 1 on the path, 2 finished
    std::vector<int> depth(out_.size(), 0);
    std::vector<std::pair<int, std::size_t>> path;  // vertex, next edge to follow
    for (int start = 0; start < static_cast<int>(out_.size()); ++start) {
      if (state[static_cast<std::size_t>(start)] != 0) continue;
      path.emplace_back(start, 0);
      state[static_cast<std::size_t>(start)] = 1;
      while (!path.empty()) {
        auto& [v, next] = path.back();
        const auto& edges = out_[static_cast<std::size_t>(v)];
        if (next < edges.size()) {
          int w = edges[next++];
          char s = state[static_cast<std::size_t>(w)];
          if (s == 1) return std::unexpected(cycle(path, w));
          if (s == 0) {
            state[static_cast<std::size_t>(w)] = 1;
            path.emplace_back(w, 0);
          }
          continue;
        }
        int longest = 0;
        for (int w : edges) longest = std::max(longest, depth[static_cast<std::size_t>(w)]);
        const RuleNode& node = *nodes_[static_cast<std::size_t>(v / 2)];
        bool counts = v % 2 == 0 && has_rules(node);
        depth[static_cast<std::size_t>(v)] = longest + (counts ? 1 : 0);
        if (counts && depth[static_cast<std::size_t>(v)] > kMaxRuleChain)
          return std::unexpected(error_at(node, RegoError::Code::CompileError,
                                          "rule " + node.display + " starts a chain of more than " +
                                              std::to_string(kMaxRuleChain) + " dependent rules"));
        state[static_cast<std::size_t>(v)] = 2;
        path.pop_back();
      }
    }
    return {};
  }

 private:
  void add(const RuleNode& node) {
    nodes_[static_cast<std::size_t>(node.id)] = &node;
    auto& doc = out_[static_cast<std::size_t>(whole(node))];
    if (has_rules(node)) doc.push_back(own(node));
    auto& needs = out_[static_cast<std::size_t>(own(node))];
    Needs collect(*policy_.root, needs);
    for (const auto* list :
         {&node.value_rules, &node.multi_rules, &node.suffix_rules, &node.functions})
      for (const ast::Rule* r : *list) collect.rule(*r);
    if (node.default_rule) collect.rule(*node.default_rule);
    if (node.default_function) collect.rule(*node.default_function);
    std::sort(needs.begin(), needs.end());
    needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
    for (const auto& [_, child] : node.children) {
      if (!child->is_function()) doc.push_back(whole(*child));
      add(*child);
    }
  }

  // The rules on the path from `w` to the top of `path`, then `w` again.
  RegoError cycle(const std::vector<std::pair<int, std::size_t>>& path, int w) const {
    std::size_t from = 0;
    while (path[from].first != w) ++from;
    std::vector<const RuleNode*> rules;
    for (std::size_t i = from; i < path.size(); ++i)
      if (path[i].first % 2 == 0)
        rules.push_back(nodes_[static_cast<std::size_t>(path[i].first / 2)]);
    // A cycle always passes through the rules of some node: the edges between documents only
    // lead down the tree.
    assert(!rules.empty());
    std::string text = "rule " + rules[0]->display + " is recursive: ";
    for (const RuleNode* n : rules) text += n->display + " -> ";
    text += rules[0]->display;
    return error_at(*rules[0], RegoError::Code::Recursion, std::move(text));
  }

  RegoError error_at(const RuleNode& node, RegoError::Code code, std::string message) const {
    Location where;
    if (const ast::Rule* r = first_rule(node)) {
      if (r->pos.file > 0 && r->pos.file <= policy_.modules.size())
        where.file = policy_.modules[r->pos.file - 1].file;
      where.line = r->pos.line;
      where.column = r->pos.column;
    }
    return RegoError{code, std::move(message), std::move(where)};
  }

  const CompiledPolicy& policy_;
  std::vector<const RuleNode*> nodes_;  // by id
  std::vector<std::vector<int>> out_;   // by vertex: the vertices it needs
};

}  // namespace

RegoResult<void> check_rule_graph(const CompiledPolicy& policy) {
  return Graph(policy).check();
}

}  // namespace parlanx::policy::rego
