#pragma once
// The syntax tree of Rego modules and queries. The parser builds it; the compiler then resolves
// names in place (variables to frame slots, rule names to data references, calls to built-ins
// or functions) and orders every body so that each expression finds its inputs bound. The
// evaluator walks the resolved tree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "policy/rego/value.h"

namespace parlanx::policy::rego {
struct Builtin;
struct RuleNode;
}  // namespace parlanx::policy::rego

namespace parlanx::policy::rego::ast {

struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t file = 0;  // 1 + the module's index in its compiled policy; 0 in a query
};

struct Term;
struct Expr;
struct Rule;
using TermPtr = std::shared_ptr<Term>;
using Body = std::vector<Expr>;

enum class TermKind : std::uint8_t {
  Scalar,       // null, boolean, number or string
  Var,          // a name; after compiling a local slot or the root of `data` / `input`
  Ref,          // items[0] is the head, the rest are the operands: a.b[c] is {a, "b", c}
  Array,        // items
  Object,       // items: key, value, key, value, ...
  Set,          // items
  ArrayCompr,   // head | body
  SetCompr,     // head | body
  ObjectCompr,  // key: head | body
  Call,         // op(items...)
};

enum class Root : std::uint8_t { None, Data, Input };

/// The function a call reaches once compiled.
struct Callee {
  const Builtin* builtin = nullptr;    // a built-in, or
  const RuleNode* function = nullptr;  // the node of a user function
  int arity = 0;                       // the declared number of arguments
};

struct Term {
  TermKind kind = TermKind::Scalar;
  Pos pos;
  Value value;                 // Scalar
  std::string name;            // Var (the source name; "_" is a wildcard)
  std::vector<TermPtr> items;  // Ref, Array, Object, Set, Call arguments
  TermPtr op;                  // Call: the operator as written (a Var or a Ref of names)
  TermPtr head;                // comprehensions: the collected term (value of an object one)
  TermPtr key;                 // ObjectCompr: the key term
  std::shared_ptr<Body> body;  // comprehensions
  bool parenthesised = false;  // written inside ( ); keeps `(a | b)` an operand
  bool infix = false;          // Call: written as an operator (a + b); always a built-in
  std::uint32_t height = 1;    // 1 + the height of the tallest part, bodies included

  // Set by the compiler.
  int slot = -1;                   // Var: the frame slot of a local variable
  Root root = Root::None;          // Var: the root document it names
  std::shared_ptr<Callee> callee;  // Call
  std::vector<int> captured;       // comprehensions: slots of enclosing bodies used inside
  bool var_operands = false;       // a reference operand somewhere in it holds a local variable,
                                   // so that evaluating it may iterate
};

struct With {
  Pos pos;
  TermPtr target;  // input, input.a.b (data targets are refused by the compiler)
  TermPtr value;
  std::vector<std::string> path;  // compiled: the path below input
};

enum class ExprKind : std::uint8_t {
  Term,      // a term that must be defined and not false
  Unify,     // lhs = rhs
  Assign,    // lhs := rhs
  SomeDecl,  // some x, y
  SomeIn,    // some [key,] value in domain
  Every,     // every [key,] value in domain { body }
};

struct Expr {
  ExprKind kind = ExprKind::Term;
  Pos pos;
  bool negated = false;
  TermPtr term;                // Term
  TermPtr lhs, rhs;            // Unify, Assign
  std::vector<TermPtr> decls;  // SomeDecl
  TermPtr key, value, domain;  // SomeIn, Every (key may be null)
  std::shared_ptr<Body> body;  // Every
  std::vector<With> withs;
  std::vector<int> captured;  // Every: slots of enclosing bodies used in its body
  std::uint32_t height = 1;   // 1 + the height of its tallest term or body
};

enum class RuleKind : std::uint8_t {
  SingleValue,  // p := v, p[k] := v, p.q.r if ...
  MultiValue,   // p contains x, p[k] contains x
  Function,     // f(x) := v
};

struct Rule {
  Rule() = default;
  Rule(Rule&&) = default;
  Rule& operator=(Rule&&) = default;
  // A long else chain is freed link by link, not by one nested destructor per link.
  ~Rule() {
    while (else_rule) else_rule = std::move(else_rule->else_rule);
  }

  Pos pos;
  RuleKind kind = RuleKind::SingleValue;
  bool is_default = false;
  std::vector<TermPtr> head;        // head[0] is the Var name; the rest are string or other terms
  std::vector<TermPtr> args;        // Function
  TermPtr key;                      // MultiValue: the member
  TermPtr value;                    // null means true
  Body body;                        // empty means true
  std::unique_ptr<Rule> else_rule;  // its own value and body; head and args are the first rule's

  // Set by the compiler.
  int num_slots = 0;
  std::size_t suffix_start = 0;  // head[suffix_start..] are the terms below the rule's node
};

struct Import {
  Pos pos;
  std::vector<std::string> path;  // "data", "x", ... or "input", ... or "future", "keywords", ...
  std::string alias;
};

struct Module {
  std::string file;
  std::vector<std::string> package;  // below data
  Pos package_pos;
  std::vector<Import> imports;
  std::vector<std::unique_ptr<Rule>> rules;
};

}  // namespace parlanx::policy::rego::ast
