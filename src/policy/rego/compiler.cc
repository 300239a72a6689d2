/*
 * Turns parsed Rego modules, or a single query body, into a form where names are settled and
 * expressions stand in an order that can run. compile_policy files rules in a tree keyed by path
 * and checks its nodes for conflicts. Then, rule by rule, Resolver gives variables numbered slots
 * and ties calls to their targets, and Orderer rearranges bodies so that variables are bound
 * before they are read. The tree must be complete before resolving, since calls are looked up in
 * it, and ordering needs the slots and capture lists that resolving leaves. Failures travel as
 * CompileFailure and leave as a returned RegoError.
 */
#include "policy/rego/compiler.h"

#include <algorithm>
#include <functional>
#include <set>

#include "policy/rego/builtins.h"
#include "policy/rego/rule_graph.h"

namespace parlanx::policy::rego {
namespace {

using ast::Body;
using ast::Expr;
using ast::ExprKind;
using ast::Pos;
using ast::Term;
using ast::TermKind;
using ast::TermPtr;

// Thrown inside the compiler only; compile_policy and compile_query return it as an error.
struct CompileFailure {
  RegoError error;
};

// Must run beneath the try blocks of compile_policy or compile_query, since nothing else catches
// what it throws.
[[noreturn]] void fail(RegoError::Code code, std::string msg, const std::string& file, Pos pos) {
  throw CompileFailure{RegoError{code, std::move(msg), Location{file, pos.line, pos.column}}};
}

// Expects a path without its root: {"a", "b"} gives "data.a.b", and an empty path gives "data".
std::string join_path(const std::vector<std::string>& path) {
  std::string out = "data";
  for (const auto& p : path) {
    out += '.';
    out += p;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The rule tree

RuleNode* ensure_node(RuleNode& root, const std::vector<std::string>& path) {
  // Walks down from the root and creates the nodes that are missing, so a second call with the
  // same path returns the same node and an empty path returns the root.
  RuleNode* node = &root;
  for (const auto& name : path) {
    // Indexing inserts a null pointer for a new name, which is how the test below tells a new
    // child from an existing one.
    auto& child = node->children[name];
    if (!child) {
      child = std::make_unique<RuleNode>();
      child->name = name;
      // The parent's path is complete by now because nodes are made from the top down, so a copy
      // plus the new name is the child's full path.
      child->path = node->path;
      child->path.push_back(name);
      child->display = join_path(child->path);
    }
    node = child.get();
  }
  return node;
}

// Adds nothing to the tree, unlike ensure_node: a missing segment gives null, which Resolver::call
// reports as an undefined function.
const RuleNode* find_node(const RuleNode& root, const std::vector<std::string>& path) {
  const RuleNode* node = &root;
  for (const auto& name : path) {
    auto it = node->children.find(name);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

// Numbers a node before its children, so the root gets 0 and ids run without gaps. With three
// nodes the ids are 0, 1 and 2, and the counter ends at 3, the node count.
void number_nodes(RuleNode& node, int& counter) {
  node.id = counter++;
  for (auto& [_, child] : node.children) number_nodes(*child, counter);
}

bool is_string_term(const Term& t) {
  return t.kind == TermKind::Scalar && t.value.is_string();
}

// The path of a rule below data, and where its suffix starts in the head.
std::vector<std::string> rule_path(const ast::Module& m, ast::Rule& r) {
  // String segments extend the path up to the first segment that is not a string. In package a.b,
  // the head p.q[x].r gives the path a, b, p, q and suffix_start 2; the "r" after x stays in the
  // suffix although it is a string.
  std::vector<std::string> path = m.package;
  path.push_back(r.head[0]->name);
  std::size_t i = 1;
  for (; i < r.head.size() && is_string_term(*r.head[i]); ++i)
    path.push_back(r.head[i]->value.as_string());
  // Equals the head's size when each segment went into the path, which place_rule reads as having
  // no suffix.
  r.suffix_start = i;
  return path;
}

// Files the rule under one list of its node. Nodes keep raw pointers to rules, so the modules must
// live as long as the tree; CompiledPolicy holds both.
void place_rule(RuleNode& root, const ast::Module& m, ast::Rule& r) {
  std::vector<std::string> path = rule_path(m, r);
  RuleNode* node = ensure_node(root, path);
  bool has_suffix = r.suffix_start < r.head.size();
  auto conflict = [&](const char* what) {
    fail(RegoError::Code::CompileError, std::string(what) + " for " + node->display, m.file, r.pos);
  };
  // Functions are settled first and return, so they never reach the value lists, where default and
  // suffix mean something else.
  if (r.kind == ast::RuleKind::Function) {
    if (has_suffix)
      fail(RegoError::Code::CompileError, "function names must be plain references", m.file, r.pos);
    if (r.is_default) {
      if (node->default_function) conflict("multiple default functions");
      node->default_function = &r;
    } else {
      // Several clauses may share a node; check_node later makes sure that they take the same
      // number of arguments.
      node->functions.push_back(&r);
    }
    return;
  }
  if (r.is_default) {
    if (has_suffix)
      fail(RegoError::Code::CompileError, "default rules must not have variables in their head",
           m.file, r.pos);
    if (node->default_rule) conflict("multiple default rules");
    node->default_rule = &r;
    return;
  }
  // The suffix test comes before the kind, so a multi-value rule with a variable in its head goes
  // to suffix_rules and not to multi_rules.
  if (has_suffix) {
    node->suffix_rules.push_back(&r);
  } else if (r.kind == ast::RuleKind::MultiValue) {
    node->multi_rules.push_back(&r);
  } else {
    node->value_rules.push_back(&r);
  }
}

// Runs on the finished tree, because the rules that clash at a node may come from different
// modules. It fails at the first conflict it meets, a parent being checked before its children.
void check_node(const RuleNode& node, const std::string& file) {
  // A node with functions may have neither values nor children: f(x) beside f := 1 or f.g := 1 in
  // one package is a conflict.
  bool values = node.has_value_rules() || !node.suffix_rules.empty();
  if (node.is_function() && (values || !node.children.empty()))
    fail(RegoError::Code::CompileError, "conflicting rules " + node.display + " found", file,
         Pos{});
  // A set built by several rules cannot share its node with rules that give one value, nor with a
  // default.
  if (!node.multi_rules.empty() && (!node.value_rules.empty() || node.default_rule))
    fail(RegoError::Code::CompileError, "conflicting rules " + node.display + " found", file,
         Pos{});
  // The first clause sets the arity and the rest must match it, the default function included.
  // Resolver::call relies on this when it reads the arity from a single clause.
  std::size_t arity = 0;
  bool first = true;
  auto check_arity = [&](const ast::Rule* r) {
    if (first) {
      arity = r->args.size();
      first = false;
    } else if (r->args.size() != arity) {
      fail(RegoError::Code::TypeError, "conflicting arity for function " + node.display, file,
           r->pos);
    }
  };
  for (const auto* r : node.functions) check_arity(r);
  if (node.default_function) check_arity(node.default_function);
  for (const auto& [_, child] : node.children) check_node(*child, file);
}

// ---------------------------------------------------------------------------------------------
// Name resolution

struct Env {
  std::string file;
  // Goes between "data" and the name when a rule of the same package is mentioned without its
  // path.
  std::vector<std::string> package;
  std::map<std::string, std::vector<std::string>> imports;  // alias -> "data"/"input", path...
  // Stays null for a query, which then sees no rule by its bare name. Like root it is borrowed, so
  // the owner must outlive the Env.
  const std::set<std::string>* rule_names = nullptr;
  const RuleNode* root = nullptr;
};

// Collects the variables a pattern can bind, with repeats and wildcards, which callers filter out.
// Other kinds of terms add nothing, since their variables are read and not bound.
void pattern_names(const Term& t, std::vector<const Term*>& out) {
  switch (t.kind) {
    case TermKind::Var:
      out.push_back(&t);
      break;
    case TermKind::Array:
      for (const auto& e : t.items) pattern_names(*e, out);
      break;
    case TermKind::Object:
      // Items alternate between key and value, so the odd indexes are the values. For {"a": x, k:
      // y} this gives x and y; k is a key and has to be known already.
      for (std::size_t i = 1; i < t.items.size(); i += 2) pattern_names(*t.items[i], out);
      break;
    default:
      break;
  }
}

// Variables written at one body level, outside comprehensions and every bodies.
void level_names(const Term& t, std::vector<const Term*>& out) {
  switch (t.kind) {
    case TermKind::Var:
      out.push_back(&t);
      break;
    case TermKind::Ref:
    case TermKind::Array:
    case TermKind::Set:
    case TermKind::Object:
    case TermKind::Call:
      // A call keeps its operator in op and not in items, so a function's name is never mistaken
      // for a variable here.
      for (const auto& e : t.items) level_names(*e, out);
      break;
    default:
      break;
  }
}

// Serves one rule or one query. Slots are numbered across nested scopes and are never reused, so a
// name that shadows another gets a slot of its own and slot numbers alone tell variables apart
// afterwards.
class Resolver {
 public:
  explicit Resolver(const Env& env) : env_(env) {}

  int num_slots() const { return static_cast<int>(names_.size()); }
  const std::vector<std::string>& slot_names() const { return names_; }

  // Resolves arguments, then the body, then the head, because the head reads names that the body
  // declares. Resolving the head first would give those names separate slots.
  void rule(ast::Rule& r) {
    Scope args;
    for (auto& a : r.args) {
      std::vector<const Term*> names;
      pattern_names(*a, names);
      // A name repeated among the arguments, as in f(x, x), keeps a single slot.
      for (const Term* n : names)
        if (n->name != "_" && !args.vars.count(n->name)) declare(args, n->name);
      term(a, args);
    }
    Scope main{{}, &args, nullptr};
    body(r.body, main);
    for (std::size_t i = r.suffix_start; i < r.head.size(); ++i) term(r.head[i], main);
    if (r.key) term(r.key, main);
    if (r.value) term(r.value, main);
    for (ast::Rule* e = r.else_rule.get(); e; e = e->else_rule.get()) {
      // Each else branch hangs directly below the arguments: it sees them, but not the variables
      // of the main body or of other branches. The same name used there gets a new slot.
      Scope branch{{}, &args, nullptr};
      body(e->body, branch);
      if (e->value) term(e->value, branch);
    }
  }

  void query(Body& b, std::vector<std::pair<std::string, int>>& vars) {
    Scope top;
    body(b, top);
    // Reports the named variables of the outermost body in name order. Wildcards get slots without
    // entering a scope, and closure variables live in inner scopes, so neither shows up.
    for (const auto& [name, slot] : top.vars) vars.emplace_back(name, slot);
  }

 private:
  struct Scope {
    std::map<std::string, int> vars;
    Scope* parent = nullptr;
    std::set<int>* captures = nullptr;  // set on the scope that starts a closure
  };

  // A slot is the index of its name in names_, which is how error messages get back from a slot to
  // a name.
  int new_slot(const std::string& name) {
    names_.push_back(name);
    return static_cast<int>(names_.size()) - 1;
  }

  int declare(Scope& s, const std::string& name) {
    int slot = new_slot(name);
    s.vars[name] = slot;
    return slot;
  }

  // Searches from the inside out, so the nearest declaration wins. As a side effect, a hit adds
  // the slot to the capture set of each closure the search had to leave; a miss records nothing.
  std::optional<int> lookup(const std::string& name, Scope& s) {
    std::vector<std::set<int>*> crossed;
    for (Scope* cur = &s; cur; cur = cur->parent) {
      auto it = cur->vars.find(name);
      if (it != cur->vars.end()) {
        for (auto* c : crossed) c->insert(it->second);
        return it->second;
      }
      // Queued only after this scope's own variables were searched, so a closure does not capture
      // what it declares itself. A variable read two comprehensions deep and declared outside both
      // ends up in both sets.
      if (cur->captures) crossed.push_back(cur->captures);
    }
    return std::nullopt;
  }

  // In package a.b, a rule p gives data, a, b, p. Otherwise an import gives its stored path, which
  // may start with "data" or "input". module_env rejects an alias equal to a rule name, so the
  // order of the two tests decides nothing.
  std::optional<std::vector<std::string>> global_path(const std::string& name) const {
    if (env_.rule_names && env_.rule_names->count(name)) {
      std::vector<std::string> p{"data"};
      p.insert(p.end(), env_.package.begin(), env_.package.end());
      p.push_back(name);
      return p;
    }
    auto it = env_.imports.find(name);
    if (it != env_.imports.end()) return it->second;
    return std::nullopt;
  }

  bool is_global(const std::string& name) const {
    return name == "data" || name == "input" || global_path(name).has_value();
  }

  // Works in three passes: explicit declarations, then names merely used, then the terms
  // themselves. A declaration thus holds for the whole body: in `y = x; x := 1` both mentions of x
  // share a slot, even if an outer scope also has an x.
  void body(Body& b, Scope& s) {
    for (auto& e : b) {
      switch (e.kind) {
        case ExprKind::SomeDecl:
          for (const auto& d : e.decls)
            if (d->name != "_") declare(s, d->name);
          break;
        case ExprKind::Assign: {
          std::vector<const Term*> names;
          pattern_names(*e.lhs, names);
          // Turns away targets such as 1 or a.b, which hold no variable to bind. An array or
          // object without variables, like [1], passes and acts as a pattern to match.
          if (names.empty() && e.lhs->kind != TermKind::Array && e.lhs->kind != TermKind::Object)
            fail(RegoError::Code::CompileError, "cannot assign to " + describe(*e.lhs), env_.file,
                 e.pos);
          for (const Term* n : names) {
            if (n->name == "_") continue;
            // Just these two names are protected. A local may shadow a rule, an import or a
            // variable of an outer scope.
            if (n->name == "data" || n->name == "input")
              fail(RegoError::Code::CompileError, "cannot assign to " + n->name, env_.file, e.pos);
            // Looks at this scope alone. It also catches a name repeated in one pattern, as in [x,
            // x] := e, because the first x is declared before the second is tested, and an every
            // body that reassigns its own key or value.
            if (s.vars.count(n->name))
              fail(RegoError::Code::CompileError, "var " + n->name + " assigned above", env_.file,
                   e.pos);
            declare(s, n->name);
          }
          break;
        }
        case ExprKind::SomeIn: {
          std::vector<const Term*> names;
          if (e.key) pattern_names(*e.key, names);
          pattern_names(*e.value, names);
          // Unlike an assignment, this reuses a name already declared here, so `some x in a; some
          // x in b` has one x that must fit both.
          for (const Term* n : names)
            if (n->name != "_" && !s.vars.count(n->name)) declare(s, n->name);
          break;
        }
        default:
          break;
      }
    }
    for (auto& e : b) {
      std::vector<const Term*> names;
      switch (e.kind) {
        case ExprKind::Term:
          level_names(*e.term, names);
          break;
        case ExprKind::Unify:
          level_names(*e.lhs, names);
          level_names(*e.rhs, names);
          break;
        // The left side got its slots in the first pass, so only the right side can bring new
        // names.
        case ExprKind::Assign:
          level_names(*e.rhs, names);
          break;
        case ExprKind::SomeIn:
          level_names(*e.domain, names);
          break;
        case ExprKind::Every:
          level_names(*e.domain, names);
          break;
        case ExprKind::SomeDecl:
          break;
      }
      for (const auto& w : e.withs) level_names(*w.value, names);
      // A name that no scope and no document accounts for becomes a local of this body. This has
      // to finish before any term is resolved: a comprehension standing ahead of the outer use of
      // x would otherwise declare a private x and not capture the shared one.
      for (const Term* n : names)
        if (n->name != "_" && !lookup(n->name, s) && !is_global(n->name)) declare(s, n->name);
    }
    for (auto& e : b) expr(e, s);
    // A declaration has no work left once its names have slots.
    std::erase_if(b, [](const Expr& e) { return e.kind == ExprKind::SomeDecl; });
  }

  void expr(Expr& e, Scope& s) {
    switch (e.kind) {
      case ExprKind::Term:
        // Remembers the address of the whole expression, which call compares with its own term to
        // see whether an extra output argument is allowed.
        output_call_ = e.term.get();
        term(e.term, s);
        break;
      case ExprKind::Unify:
      case ExprKind::Assign:
        term(e.lhs, s);
        term(e.rhs, s);
        break;
      case ExprKind::SomeDecl:
        break;
      case ExprKind::SomeIn:
        if (e.key) term(e.key, s);
        term(e.value, s);
        term(e.domain, s);
        break;
      case ExprKind::Every: {
        // Resolved in the outer scope before key and value are declared, so the domain cannot
        // refer to them.
        term(e.domain, s);
        std::set<int> caps;
        Scope c{{}, &s, &caps};
        if (e.key) {
          if (e.key->name != "_") declare(c, e.key->name);
          term(e.key, c);
        }
        if (e.value->name != "_") declare(c, e.value->name);
        term(e.value, c);
        // The body shares the scope of key and value and gets none of its own, which is why its
        // names are checked against theirs.
        body(*e.body, c);
        // Copied from a set, so the captured slots are distinct and ascending.
        e.captured.assign(caps.begin(), caps.end());
        break;
      }
    }
    if (e.negated && e.kind == ExprKind::Assign)
      fail(RegoError::Code::CompileError, "cannot negate an assignment", env_.file, e.pos);
    for (auto& w : e.withs) {
      w.path = with_path(*w.target, w.pos);
      // The value is resolved in the scope around the expression, so for an every it does not see
      // the key, value or body variables.
      term(w.value, s);
    }
  }

  // Gives the path below input: `input.a.b` becomes {"a", "b"} and plain `input` an empty path. It
  // reads the names as written, because the target itself is never resolved.
  std::vector<std::string> with_path(const Term& t, Pos pos) {
    const Term* head = t.kind == TermKind::Ref ? t.items[0].get() : &t;
    if (head->kind != TermKind::Var || head->name != "input")
      fail(RegoError::Code::CompileError, "with keyword is supported only on input", env_.file,
           pos);
    std::vector<std::string> path;
    if (t.kind == TermKind::Ref) {
      for (std::size_t i = 1; i < t.items.size(); ++i) {
        if (!is_string_term(*t.items[i]))
          fail(RegoError::Code::CompileError, "with target must be a plain reference", env_.file,
               pos);
        path.push_back(t.items[i]->value.as_string());
      }
    }
    return path;
  }

  static std::string describe(const Term& t) {
    switch (t.kind) {
      case TermKind::Scalar:
        return t.value.to_rego();
      case TermKind::Var:
        return t.name;
      case TermKind::Call:
        return "a call";
      case TermKind::Ref:
        return "a reference";
      default:
        return "a term";
    }
  }

  // Builds the long form of a rule name or import: {"data", "a", "p"} becomes a reference with
  // data as its root and the strings "a" and "p" as operands. The new terms take the position of
  // the name they replace, so errors still point there.
  TermPtr root_ref(const std::vector<std::string>& path, Pos pos) {
    auto ref = std::make_shared<Term>();
    ref->kind = TermKind::Ref;
    ref->pos = pos;
    auto head = std::make_shared<Term>();
    head->kind = TermKind::Var;
    head->pos = pos;
    head->name = path[0];
    head->root = path[0] == "data" ? ast::Root::Data : ast::Root::Input;
    ref->items.push_back(head);
    for (std::size_t i = 1; i < path.size(); ++i) {
      auto seg = std::make_shared<Term>();
      seg->kind = TermKind::Scalar;
      seg->pos = pos;
      seg->value = Value(path[i]);
      ref->items.push_back(seg);
    }
    return ref;
  }

  // Resolves a variable in place; returns the path it stands for when it names a document.
  void var(TermPtr& t, Scope& s) {
    // Each wildcard gets a fresh slot and no scope entry, so two of them in one body need not be
    // equal.
    if (t->name == "_") {
      t->slot = new_slot("_");
      return;
    }
    // Locals are tried before documents and rules, which is what makes shadowing work.
    if (auto slot = lookup(t->name, s)) {
      t->slot = *slot;
      return;
    }
    if (t->name == "data" || t->name == "input") {
      t->root = t->name == "data" ? ast::Root::Data : ast::Root::Input;
      return;
    }
    if (auto path = global_path(t->name)) {
      // An import of a bare root under another name needs no reference; the variable is simply
      // turned into that root.
      if (path->size() == 1) {
        t->root = (*path)[0] == "data" ? ast::Root::Data : ast::Root::Input;
        t->name = (*path)[0];
        return;
      }
      // Swaps the caller's pointer, so a variable may come back as a reference. The reference case
      // of resolve depends on this to flatten the two.
      t = root_ref(*path, t->pos);
      return;
    }
    // A name no body binds (in a rule head, say): the safety check reports it.
    t->slot = declare(s, t->name);
  }

  void term(TermPtr& t, Scope& s) {
    // Must come first: may_iterate reads the flags of the child terms and the slots, and both are
    // set while resolving.
    resolve(t, s);
    t->var_operands = may_iterate(*t);
  }

  // Whether a local variable appears in `t` (a closure counts when it captures one).
  static bool has_local(const Term& t) {
    switch (t.kind) {
      case TermKind::Var:
        // Names that stand for data or input are given a root and no slot, so a slot marks a
        // local.
        return t.slot >= 0;
      case TermKind::Ref:
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
      case TermKind::Call:
        for (const auto& e : t.items)
          if (has_local(*e)) return true;
        return false;
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr:
        return !t.captured.empty();
      case TermKind::Scalar:
        return false;
    }
    return false;
  }

  // Whether evaluating `t` may give several values: only a reference operand that holds an
  // unbound variable iterates, so a term without local variables in its operands never does.
  static bool may_iterate(const Term& t) {
    switch (t.kind) {
      case TermKind::Ref:
        // The head counts only through its own flag, because a bare variable there is read and not
        // iterated. Bound and unbound cannot be told apart yet, so xs[i] is flagged even where i
        // will already have a value.
        for (std::size_t i = 0; i < t.items.size(); ++i)
          if (t.items[i]->var_operands || (i > 0 && has_local(*t.items[i]))) return true;
        return false;
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
      case TermKind::Call:
        for (const auto& e : t.items)
          if (e->var_operands) return true;
        return false;
      default:
        return false;
    }
  }

  void resolve(TermPtr& t, Scope& s) {
    switch (t->kind) {
      case TermKind::Scalar:
        return;
      case TermKind::Var:
        var(t, s);
        return;
      case TermKind::Ref: {
        TermPtr& head = t->items[0];
        if (head->kind == TermKind::Var) {
          var(head, s);
          if (head->kind == TermKind::Ref) {
            // A rule name or import: splice its path in front of the operands.
            std::vector<TermPtr> items = head->items;
            // With `import data.a as lib`, lib.x[i] becomes data, a, x, i: the head's items
            // replace the name, and the remaining operands follow.
            items.insert(items.end(), t->items.begin() + 1, t->items.end());
            // This replaces the vector that head refers into, so head must not be used from here
            // on.
            t->items = std::move(items);
          }
        } else {
          term(head, s);
        }
        for (std::size_t i = 1; i < t->items.size(); ++i) term(t->items[i], s);
        return;
      }
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
        for (auto& e : t->items) term(e, s);
        return;
      case TermKind::Call:
        // Checked before the arguments, because a comprehension among them resolves expressions of
        // its own, which overwrite output_call_.
        call(*t, s);
        for (auto& e : t->items) term(e, s);
        return;
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr: {
        std::set<int> caps;
        Scope c{{}, &s, &caps};
        // The body goes first so that the key and head find the variables it declares.
        body(*t->body, c);
        if (t->key) term(t->key, c);
        term(t->head, c);
        t->captured.assign(caps.begin(), caps.end());
        return;
      }
    }
  }

  // Finds the target and checks the argument count. A path starting with data is used as written;
  // a local variable is an error; a rule name or import under data gives a function; whatever
  // remains is looked up as a built-in. A rule named count therefore hides the built-in count
  // throughout its package.
  void call(Term& t, Scope& s) {
    std::vector<std::string> segs;
    if (t.op->kind == TermKind::Var) {
      segs.push_back(t.op->name);
    } else {
      segs.push_back(t.op->items[0]->name);
      for (std::size_t i = 1; i < t.op->items.size(); ++i)
        segs.push_back(t.op->items[i]->value.as_string());
    }
    std::string dotted;
    for (const auto& g : segs) dotted += (dotted.empty() ? "" : ".") + g;
    auto callee = std::make_shared<ast::Callee>();
    std::optional<std::vector<std::string>> path;
    // Operators skip the search for user functions and go straight to the built-ins.
    if (!t.infix) {
      if (segs[0] == "data") {
        path = std::vector<std::string>(segs.begin() + 1, segs.end());
      } else if (lookup(segs[0], s)) {
        fail(RegoError::Code::CompileError, "cannot call variable " + segs[0], env_.file, t.pos);
      } else if (auto g = global_path(segs[0]); g && (*g)[0] == "data") {
        // Paths in the tree start below data, so the root is dropped. With `import data.lib`,
        // lib.f(1) looks for the node lib, f.
        path = std::vector<std::string>(g->begin() + 1, g->end());
        path->insert(path->end(), segs.begin() + 1, segs.end());
      }
    }
    if (path) {
      const RuleNode* node = env_.root ? find_node(*env_.root, *path) : nullptr;
      if (!node || !node->is_function())
        fail(RegoError::Code::TypeError, "undefined function " + join_path(*path), env_.file,
             t.pos);
      callee->function = node;
      // check_node has made the clauses agree, so any one gives the arity; the default function
      // stands in when there is no other clause.
      callee->arity = static_cast<int>(node->functions.empty() ? node->default_function->args.size()
                                                               : node->functions[0]->args.size());
    } else {
      const Builtin* b = find_builtin(dotted);
      if (!b) fail(RegoError::Code::TypeError, "undefined function " + dotted, env_.file, t.pos);
      callee->builtin = b;
      callee->arity = b->arity;
    }
    // With arity 1, count(xs) passes one argument, and count(xs, n) passes two and is accepted
    // only as a whole expression, where n receives the result.
    int n = static_cast<int>(t.items.size());
    if (n < callee->arity)
      fail(RegoError::Code::TypeError, dotted + ": too few arguments", env_.file, t.pos);
    // The result may be passed as a last argument only by a call that is a whole expression.
    if (n > callee->arity + 1 || (n == callee->arity + 1 && &t != output_call_))
      fail(RegoError::Code::TypeError, dotted + ": too many arguments", env_.file, t.pos);
    t.callee = std::move(callee);
  }

  const Env& env_;
  std::vector<std::string> names_;
  const Term* output_call_ = nullptr;  // the call of the expression being resolved, if it is one
};

// ---------------------------------------------------------------------------------------------
// Safety: ordering each body so that its expressions find their inputs bound

using Bits = std::vector<char>;

// Lists slots with repeats. A comprehension contributes just what it captures, because its own
// variables are of no concern to the body around it.
void all_vars(const Term& t, std::vector<int>& out) {
  switch (t.kind) {
    case TermKind::Var:
      if (t.slot >= 0) out.push_back(t.slot);
      break;
    case TermKind::Ref:
    case TermKind::Array:
    case TermKind::Set:
    case TermKind::Object:
    case TermKind::Call:
      for (const auto& e : t.items) all_vars(*e, out);
      break;
    case TermKind::ArrayCompr:
    case TermKind::SetCompr:
    case TermKind::ObjectCompr:
      out.insert(out.end(), t.captured.begin(), t.captured.end());
      break;
    case TermKind::Scalar:
      break;
  }
}

// Gives the slots that try_place requires and body counts. For an every, key and value are left
// out, as they belong to its closure.
void expr_vars(const Expr& e, std::vector<int>& out) {
  switch (e.kind) {
    case ExprKind::Term:
      all_vars(*e.term, out);
      break;
    case ExprKind::Unify:
    case ExprKind::Assign:
      all_vars(*e.lhs, out);
      all_vars(*e.rhs, out);
      break;
    case ExprKind::SomeIn:
      if (e.key) all_vars(*e.key, out);
      all_vars(*e.value, out);
      all_vars(*e.domain, out);
      break;
    case ExprKind::Every:
      all_vars(*e.domain, out);
      out.insert(out.end(), e.captured.begin(), e.captured.end());
      break;
    case ExprKind::SomeDecl:
      break;
  }
  for (const auto& w : e.withs) all_vars(*w.value, out);
}

bool composite_pattern(const Term& t) {
  return t.kind == TermKind::Array || t.kind == TermKind::Object;
}

// Whether a term can be evaluated: everything it reads is bound, except variables used as
// reference operands, which the evaluation binds by iterating.
bool term_ready(const Term& t, const Bits& S);

// A bare variable passes even when unbound, since iterating binds it, and array elements follow
// the same rule. Object keys and computed operands must be known: data.t[[x, 1]] is ready without
// x, data.t[x + 1] is not.
bool operand_ready(const Term& op, const Bits& S) {
  if (op.kind == TermKind::Var) return true;
  if (op.kind == TermKind::Array) {
    for (const auto& e : op.items)
      if (!operand_ready(*e, S)) return false;
    return true;
  }
  if (op.kind == TermKind::Object) {
    for (std::size_t i = 0; i + 1 < op.items.size(); i += 2)
      if (!term_ready(*op.items[i], S) || !operand_ready(*op.items[i + 1], S)) return false;
    return true;
  }
  return term_ready(op, S);
}

bool term_ready(const Term& t, const Bits& S) {
  switch (t.kind) {
    case TermKind::Scalar:
      return true;
    case TermKind::Var:
      // A variable without a slot is data or input, which needs no binding.
      return t.slot < 0 || S[static_cast<std::size_t>(t.slot)];
    case TermKind::Ref:
      if (!term_ready(*t.items[0], S)) return false;
      for (std::size_t i = 1; i < t.items.size(); ++i)
        if (!operand_ready(*t.items[i], S)) return false;
      return true;
    case TermKind::Array:
    case TermKind::Set:
    case TermKind::Object:
    case TermKind::Call:
      for (const auto& e : t.items)
        if (!term_ready(*e, S)) return false;
      return true;
    case TermKind::ArrayCompr:
    case TermKind::SetCompr:
    case TermKind::ObjectCompr:
      // A comprehension cannot bind a variable of the body around it, so what it captures must
      // have a value beforehand.
      for (int c : t.captured)
        if (!S[static_cast<std::size_t>(c)]) return false;
      return true;
  }
  return false;
}

// Marks the same variables that pattern_names collects: object keys are skipped because matching
// does not bind them.
void add_pattern_vars(const Term& t, Bits& S) {
  switch (t.kind) {
    case TermKind::Var:
      if (t.slot >= 0) S[static_cast<std::size_t>(t.slot)] = 1;
      break;
    case TermKind::Array:
      for (const auto& e : t.items) add_pattern_vars(*e, S);
      break;
    case TermKind::Object:
      for (std::size_t i = 1; i < t.items.size(); i += 2) add_pattern_vars(*t.items[i], S);
      break;
    default:
      break;
  }
}

// Tells whether a known value can be matched against t. Variables may be unbound, while object
// keys and terms that are not patterns, such as calls, must be computable first.
bool pattern_ready(const Term& t, const Bits& S) {
  switch (t.kind) {
    case TermKind::Var:
      return true;
    case TermKind::Array:
      for (const auto& e : t.items)
        if (!pattern_ready(*e, S)) return false;
      return true;
    case TermKind::Object:
      for (std::size_t i = 0; i + 1 < t.items.size(); i += 2)
        if (!term_ready(*t.items[i], S) || !pattern_ready(*t.items[i + 1], S)) return false;
      return true;
    default:
      return term_ready(t, S);
  }
}

// Adds the variables that evaluating `t` binds: reference operands, at any depth.
void term_outputs(const Term& t, Bits& S) {
  switch (t.kind) {
    case TermKind::Ref:
      // Without a value for the head there is nothing to iterate over, so no operand can be bound.
      if (!term_ready(*t.items[0], S)) return;
      if (t.items[0]->kind != TermKind::Var) term_outputs(*t.items[0], S);
      for (std::size_t i = 1; i < t.items.size(); ++i) {
        const Term& op = *t.items[i];
        if (op.kind == TermKind::Var || composite_pattern(op)) {
          if (operand_ready(op, S)) add_pattern_vars(op, S);
        } else {
          // An operand that is itself a term may bind variables deeper down: a[b[i]] binds i.
          term_outputs(op, S);
        }
      }
      return;
    case TermKind::Array:
    case TermKind::Set:
    case TermKind::Object:
    case TermKind::Call:
      for (const auto& e : t.items) term_outputs(*e, S);
      return;
    default:
      return;
  }
}

// Only scalar keys can be compared at compile time; other keys give nullopt and are left out of
// the pairing in unify_outputs.
std::optional<Value> ground_key(const Term& t) {
  if (t.kind == TermKind::Scalar) return t.value;
  return std::nullopt;
}

// Makes one pass: a side that is ready binds the pattern on the other side, then matching parts
// are tried pair by pair. For {"a": x, "b": 1} = {"a": 2, "b": y} neither side is ready as a
// whole, but pairing by key binds x and y.
void unify_outputs(const Term& a, const Term& b, Bits& S) {
  term_outputs(a, S);
  term_outputs(b, S);
  if (term_ready(a, S) && pattern_ready(b, S)) add_pattern_vars(b, S);
  if (term_ready(b, S) && pattern_ready(a, S)) add_pattern_vars(a, S);
  if (a.kind == TermKind::Array && b.kind == TermKind::Array && a.items.size() == b.items.size()) {
    for (std::size_t i = 0; i < a.items.size(); ++i) unify_outputs(*a.items[i], *b.items[i], S);
  } else if (a.kind == TermKind::Object && b.kind == TermKind::Object &&
             a.items.size() == b.items.size()) {
    for (std::size_t i = 0; i + 1 < a.items.size(); i += 2) {
      auto ka = ground_key(*a.items[i]);
      if (!ka) continue;
      for (std::size_t j = 0; j + 1 < b.items.size(); j += 2) {
        auto kb = ground_key(*b.items[j]);
        if (kb && *ka == *kb) unify_outputs(*a.items[i + 1], *b.items[j + 1], S);
      }
    }
  }
}

// S after the expression runs (for a positive expression).
Bits outputs(const Expr& e, const Bits& S_in) {
  // Starts from what is bound already and only adds. The result does not say that the expression
  // can run; try_place decides that by checking its variables against it.
  Bits S = S_in;
  switch (e.kind) {
    case ExprKind::Term: {
      const Term& t = *e.term;
      term_outputs(t, S);
      // One argument more than the arity means that the last receives the result: count(xs, n)
      // binds n once xs is ready.
      if (t.kind == TermKind::Call && t.callee &&
          static_cast<int>(t.items.size()) == t.callee->arity + 1) {
        bool inputs = true;
        for (std::size_t i = 0; i + 1 < t.items.size(); ++i)
          inputs = inputs && term_ready(*t.items[i], S);
        if (inputs && pattern_ready(*t.items.back(), S)) add_pattern_vars(*t.items.back(), S);
      }
      break;
    }
    case ExprKind::Unify: {
      // Repeat until nothing changes: [x, y] = [y, 1] binds y first, then x.
      for (;;) {
        Bits before = S;
        unify_outputs(*e.lhs, *e.rhs, S);
        // Slots are set and never cleared, so the loop has to end.
        if (S == before) break;
      }
      break;
    }
    case ExprKind::Assign:
      term_outputs(*e.rhs, S);
      // Binds in one direction, unlike unification: the left side never supplies a value to the
      // right.
      if (term_ready(*e.rhs, S)) add_pattern_vars(*e.lhs, S);
      break;
    case ExprKind::SomeIn:
      term_outputs(*e.domain, S);
      if (term_ready(*e.domain, S)) {
        if (e.key) add_pattern_vars(*e.key, S);
        add_pattern_vars(*e.value, S);
      }
      break;
    default:
      break;
  }
  return S;
}

// Orders greedily, taking the first expression in source order that can run and then starting
// over. It keeps references to the file name and the slot names, so both must outlive it.
class Orderer {
 public:
  Orderer(const std::string& file, const std::vector<std::string>& names)
      : file_(file), names_(names) {}

  // Orders `b` given the bound slots S; returns the slots bound after it.
  Bits body(Body& b, Bits S) {
    // S grows below; this copy preserves what was bound on entry.
    Bits S_in = S;
    std::vector<Expr> rest = std::move(b);
    b.clear();
    std::vector<std::vector<int>> vars(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) expr_vars(rest[i], vars[i]);
    // How many expressions use each variable: one that two use is shared.
    std::vector<int> users(S.size(), 0);
    for (auto& vs : vars) {
      // Repeats are removed so that a variable used twice in one expression still counts one user.
      std::vector<int> distinct = vs;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      for (int v : distinct) ++users[static_cast<std::size_t>(v)];
    }
    std::vector<bool> done(rest.size(), false);
    std::size_t first = 0;  // every expression before it is placed
    for (std::size_t placed = 0; placed < rest.size(); ++placed) {
      std::size_t pick = rest.size();
      Bits after;
      while (done[first]) ++first;
      // Each round starts again at the earliest expression left, so source order changes only
      // where it must. In `y = x + 1; x = 1` the second goes first, and then the first can run.
      for (std::size_t i = first; i < rest.size() && pick == rest.size(); ++i) {
        if (done[i]) continue;
        if (auto out = try_place(rest[i], vars[i], users, S, S_in)) {
          pick = i;
          after = std::move(*out);
        }
      }
      // Does not return, so pick is a valid index below.
      if (pick == rest.size()) report_unsafe(rest, vars, done, S);
      done[pick] = true;
      // Inner bodies are ordered with the slots bound after this expression, so they may use what
      // it binds itself. This has to happen before the expression is moved out.
      closures(rest[pick], after);
      S = std::move(after);
      b.push_back(std::move(rest[pick]));
    }
    return S;
  }

  // Reports the first unbound variable of the term by name, which is more use in a message than
  // the bare fact that it is not ready.
  void require_ready(const Term& t, const Bits& S, Pos pos) {
    if (term_ready(t, S)) return;
    std::vector<int> vs;
    all_vars(t, vs);
    for (int v : vs)
      if (!S[static_cast<std::size_t>(v)]) unsafe(v, pos);
    unsafe(vs.empty() ? -1 : vs[0], pos);
  }

 private:
  // A negative slot stands for no known variable and is printed as "?".
  [[noreturn]] void unsafe(int slot, Pos pos) {
    std::string name = slot >= 0 ? names_[static_cast<std::size_t>(slot)] : std::string("?");
    fail(RegoError::Code::UnsafeVar, "var " + name + " is unsafe", file_, pos);
  }

  // Gives the slots bound after e if it can run now, and nullopt if it has to wait for another
  // expression.
  std::optional<Bits> try_place(const Expr& e, const std::vector<int>& vars,
                                const std::vector<int>& users, const Bits& S, const Bits& S_in) {
    // Tested against S and not against the outputs of e, so a with value cannot depend on a
    // variable that e binds.
    for (const auto& w : e.withs)
      if (!term_ready(*w.value, S)) return std::nullopt;
    if (e.kind == ExprKind::Every) {
      if (!term_ready(*e.domain, S)) return std::nullopt;
      for (int c : e.captured)
        if (!S[static_cast<std::size_t>(c)]) return std::nullopt;
      // What an every binds stays inside its closure, so the set is unchanged.
      return S;
    }
    Bits out = outputs(e, S);
    for (int v : vars)
      if (!out[static_cast<std::size_t>(v)]) return std::nullopt;
    if (!e.negated) return out;
    // A negated expression binds nothing; the variables it shares with the rest of the body
    // must be bound before it, those it alone uses are its own.
    for (int v : vars) {
      auto s = static_cast<std::size_t>(v);
      // In `not q[x]; r[x]` x has two users, so the negation waits until r[x] has bound it. In a
      // body with just `not q[x]` it has one user and may stay unbound.
      bool shared = S_in[s] || users[s] > 1;
      if (shared && !S[s]) return std::nullopt;
    }
    return S;
  }

  // Reached when no remaining expression can run. Names an unbound variable of the first one in
  // source order, so the message is the same on each run.
  [[noreturn]] void report_unsafe(const std::vector<Expr>& rest,
                                  const std::vector<std::vector<int>>& vars,
                                  const std::vector<bool>& done, const Bits& S) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (done[i]) continue;
      for (int v : vars[i])
        if (!S[static_cast<std::size_t>(v)]) unsafe(v, rest[i].pos);
      unsafe(-1, rest[i].pos);
    }
    unsafe(-1, Pos{});
  }

  // Orders the bodies of the comprehensions and every expressions inside `e`.
  void closures(Expr& e, const Bits& S) {
    auto visit = [&](TermPtr& t) { closure_terms(*t, S); };
    switch (e.kind) {
      case ExprKind::Term:
        visit(e.term);
        break;
      case ExprKind::Unify:
      case ExprKind::Assign:
        visit(e.lhs);
        visit(e.rhs);
        break;
      case ExprKind::SomeIn:
        if (e.key) visit(e.key);
        visit(e.value);
        visit(e.domain);
        break;
      case ExprKind::Every: {
        visit(e.domain);
        // Key and value are marked in a copy, so they are bound for the inner body and not for the
        // expressions that follow.
        Bits inner = S;
        if (e.key) add_pattern_vars(*e.key, inner);
        add_pattern_vars(*e.value, inner);
        body(*e.body, inner);
        break;
      }
      case ExprKind::SomeDecl:
        break;
    }
    for (auto& w : e.withs) visit(w.value);
  }

  void closure_terms(Term& t, const Bits& S) {
    switch (t.kind) {
      case TermKind::Ref:
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
      case TermKind::Call:
        for (auto& e : t.items) closure_terms(*e, S);
        return;
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr: {
        // Inner variables share the rule's slot numbering, so the same bit vector serves here. The
        // result is used for the key and head and then dropped, since nothing bound inside reaches
        // the enclosing body.
        Bits inner = body(*t.body, S);
        if (t.key) {
          closure_terms(*t.key, inner);
          require_ready(*t.key, inner, t.pos);
        }
        closure_terms(*t.head, inner);
        require_ready(*t.head, inner, t.pos);
        return;
      }
      default:
        return;
    }
  }

  const std::string& file_;
  const std::vector<std::string>& names_;

 public:
  // Does for a term in a rule's head what closures and try_place do for expressions:
  // comprehensions inside are ordered first, then the term must be ready.
  void head_term(Term& t, const Bits& S, Pos pos) {
    closure_terms(t, S);
    require_ready(t, S, pos);
  }
};

// Needs the rule already resolved, with names holding one entry for each slot. It follows the
// scopes of Resolver::rule: arguments are bound from the start, and the head is checked against
// what the body leaves bound.
void order_rule(ast::Rule& r, const std::string& file, const std::vector<std::string>& names) {
  Orderer o(file, names);
  Bits S0(names.size(), 0);
  for (const auto& a : r.args) add_pattern_vars(*a, S0);
  Bits S = o.body(r.body, S0);
  for (std::size_t i = r.suffix_start; i < r.head.size(); ++i) o.head_term(*r.head[i], S, r.pos);
  if (r.key) o.head_term(*r.key, S, r.pos);
  if (r.value) o.head_term(*r.value, S, r.pos);
  for (ast::Rule* e = r.else_rule.get(); e; e = e->else_rule.get()) {
    // Starts from the arguments alone, because an else branch does not see the bindings of the
    // body before it.
    Bits Se = o.body(e->body, S0);
    if (e->value) o.head_term(*e->value, Se, e->pos);
  }
}

// ---------------------------------------------------------------------------------------------

std::string join_import(const std::vector<std::string>& p) {
  // Adds no leading "data", unlike join_path, because an import path carries its own root.
  std::string out;
  for (const auto& s : p) out += (out.empty() ? "" : ".") + s;
  return out;
}

// Collects what the names in a module may refer to. The Env borrows names and root, so both must
// outlive it.
Env module_env(const ast::Module& m,
               const std::map<std::vector<std::string>, std::set<std::string>>& names,
               const RuleNode& root) {
  Env env;
  env.file = m.file;
  env.package = m.package;
  // at throws for an unknown package; compile_policy enters the package of each module first, even
  // when it has no rules.
  env.rule_names = &names.at(m.package);
  env.root = &root;
  for (const auto& imp : m.imports) {
    const auto& p = imp.path;
    // Accepts future.keywords alone or with one of the known words after it. Such an import is
    // only checked and makes no name available.
    if (p[0] == "future") {
      static const std::set<std::string> kKnown = {"in", "if", "contains", "every"};
      if (p.size() < 2 || p[1] != "keywords" || p.size() > 3 ||
          (p.size() == 3 && !kKnown.count(p[2])))
        fail(RegoError::Code::ParseError, "unsupported import " + join_import(p), m.file, imp.pos);
      continue;
    }
    if (p[0] == "rego") {
      if (p.size() != 2 || p[1] != "v1")
        fail(RegoError::Code::ParseError, "unsupported import " + join_import(p), m.file, imp.pos);
      continue;
    }
    if (p[0] != "data" && p[0] != "input")
      fail(RegoError::Code::ParseError, "import path must begin with input or data", m.file,
           imp.pos);
    // Without an alias the last segment is the name: `import data.a.b` makes b stand for data.a.b.
    std::string alias = imp.alias.empty() ? p.back() : imp.alias;
    // Resolver::var knows the two roots by name, so they need no entry.
    if (p.size() == 1 && imp.alias.empty()) continue;  // import data, import input
    if (env.rule_names->count(alias))
      fail(RegoError::Code::CompileError, "import " + alias + " conflicts with a rule", m.file,
           imp.pos);
    env.imports[alias] = p;
  }
  return env;
}

}  // namespace

RegoResult<std::shared_ptr<const CompiledPolicy>> compile_policy(std::vector<ast::Module> modules) {
  auto policy = std::make_shared<CompiledPolicy>();
  policy->modules = std::move(modules);
  policy->root = std::make_unique<RuleNode>();
  policy->root->display = "data";
  try {
    std::map<std::vector<std::string>, std::set<std::string>> names;
    // Names are gathered from all modules before any is resolved, because modules may share a
    // package and then see each other's rules.
    for (auto& m : policy->modules) {
      // Gives the package a node even if it holds no rules.
      ensure_node(*policy->root, m.package);
      auto& pkg = names[m.package];
      for (auto& r : m.rules) pkg.insert(r->head[0]->name);
    }
    // All rules are placed before the first call is resolved, so a function may be used ahead of
    // its definition or from another module.
    for (auto& m : policy->modules)
      for (auto& r : m.rules) place_rule(*policy->root, m, *r);
    check_node(*policy->root, policy->modules.empty() ? std::string() : policy->modules[0].file);
    int counter = 0;
    number_nodes(*policy->root, counter);
    // The numbering began at 0, so ids lie between 0 and num_nodes - 1.
    policy->num_nodes = counter;
    for (auto& m : policy->modules) {
      Env env = module_env(m, names, *policy->root);
      for (auto& r : m.rules) {
        // A fresh resolver for each rule makes its slots start at 0, so num_slots covers that rule
        // alone, else branches included.
        Resolver res(env);
        res.rule(*r);
        r->num_slots = res.num_slots();
        order_rule(*r, m.file, res.slot_names());
      }
    }
    // Comes last, when references and calls in every rule have been resolved.
    if (auto checked = check_rule_graph(*policy); !checked) return std::unexpected(checked.error());
  } catch (const CompileFailure& f) {
    return std::unexpected(f.error);
  }
  // Handed out as const and as one object, which keeps the modules alive together with the tree
  // that points into them.
  return std::shared_ptr<const CompiledPolicy>(std::move(policy));
}

RegoResult<CompiledQuery> compile_query(const CompiledPolicy& policy, ast::Body body) {
  CompiledQuery q;
  try {
    Env env;
    // Package, rule names and imports stay empty, so a query must write rules out in full, like
    // data.a.p; a bare p is a variable.
    env.root = policy.root.get();
    Resolver res(env);
    res.query(body, q.vars);
    q.num_slots = res.num_slots();
    Orderer o(env.file, res.slot_names());
    // Nothing is bound when a query starts, so each variable in it must get its value from the
    // body.
    o.body(body, Bits(res.slot_names().size(), 0));
    q.body = std::move(body);
  } catch (const CompileFailure& f) {
    return std::unexpected(f.error);
  }
  return q;
}

}  // namespace parlanx::policy::rego
