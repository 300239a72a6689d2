// compile(): from the syntax tree to the plan, resolving names and checking calls.
#include "policy/cel/program.h"

#include <re2/re2.h>

#include <algorithm>

#include "policy/cel/ast.h"
#include "policy/cel/eval.h"
#include "policy/cel/plan.h"

namespace parlanx::policy::cel {

// Compiles an expression into a tree of plan nodes and evaluates that tree. compile() parses the
// text and hands the syntax tree to a Planner, which walks it recursively; each step returns a
// node with the value kind known for it so far, and the parent checks that kind before taking the
// node over. With checking on, a mistake is thrown as CheckFailure and becomes a positioned error;
// with it off, most mistakes are left in the tree to surface during evaluation. Planning also
// finds how deeply comprehensions nest, and evaluate() uses that number to size the storage for
// their loop variables.
struct Program::Impl {
  std::unique_ptr<plan::Node> root;
  std::uint32_t num_slots = 0;
};

namespace {

using ast::Expr;
using plan::Node;
using plan::Op;
using plan::Param;

// Names of parameter kinds in check errors: the type names, "dyn" for any value.
std::string_view param_name(Param p) {
  // Any and Number have no Value::Kind counterpart, so they must be handled before the cast below.
  if (p == Param::Any) return "dyn";
  if (p == Param::Number) return "number";
  return kind_name(static_cast<Value::Kind>(p));
}

// The type value a name denotes: the name of a kind of value other than an error.
std::optional<Value> type_named(std::string_view name) {
  // The walk relies on the kinds being numbered without gaps from Null up to Error.
  for (auto k = Value::Kind::Null; k != Value::Kind::Error;
       k = static_cast<Value::Kind>(static_cast<int>(k) + 1)) {
    if (kind_name(k) == name) return Value::type(kind_name(k));
  }
  return std::nullopt;
}

Param param_of(Value::Kind k) {
  return static_cast<Param>(static_cast<std::uint8_t>(k));
}

// Whether an operand whose kind is known to be `have` (Any: not known) may be passed where
// `want` is expected.
bool may_accept(Param want, Param have) {
  // An unknown kind on either side passes, which leaves the decision to evaluation. Otherwise
  // Number takes an int, uint or double, and any other kind must match exactly: an int operand is
  // refused where a uint is wanted.
  if (want == Param::Any || have == Param::Any) return true;
  if (want == Param::Number)
    return have == Param::Int || have == Param::Uint || have == Param::Double;
  return want == have;
}

// Thrown inside this file only, and caught by compile().
struct CheckFailure {
  // Position in the expression text, which compile() turns into a position with its source line.
  std::uint32_t offset;
  std::string message;
};

struct Planned {
  std::unique_ptr<Node> node;
  // Any means the kind is not known before evaluation, so checks on this operand let it through.
  Param kind = Param::Any;
};

class Planner {
 public:
  // Only a reference is kept, so the options must outlive the planner.
  explicit Planner(const CompileOptions& options) : options_(options) {}

  Planned plan(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Const: {
        auto n = node(Op::Const);
        n->constant = e.constant;
        return {std::move(n), param_of(e.constant.kind())};
      }
      case Expr::Kind::Ident:
        return plan_name(e);
      case Expr::Kind::Select:
        if (e.test_only) return plan_has(e);
        return plan_name(e);
      case Expr::Kind::Call:
        return plan_call(e);
      case Expr::Kind::List: {
        auto n = node(Op::List);
        // Element kinds are dropped, so an element later read out of the list has an unknown kind.
        for (const auto& a : e.args) n->kids.push_back(plan(*a).node);
        return {std::move(n), Param::List};
      }
      case Expr::Kind::Map:
        return plan_map(e);
      case Expr::Kind::Struct:
        return plan_struct(e);
      case Expr::Kind::Comprehension:
        return plan_comprehension(e);
    }
    // Thrown whether or not checking is on, since there is no node to stand for such an
    // expression.
    fail(e.offset, "unsupported expression");
  }

  // The deepest nesting of comprehensions, not how many there are. Read it after plan() has
  // finished.
  std::uint32_t num_slots() const { return max_slots_; }

 private:
  static std::unique_ptr<Node> node(Op op) {
    auto n = std::make_unique<Node>();
    n->op = op;
    return n;
  }

  [[noreturn]] static void fail(std::uint32_t offset, std::string message) {
    throw CheckFailure{offset, std::move(message)};
  }

  bool check() const { return options_.check; }

  bool declared(std::string_view name) const {
    return std::find(options_.variables.begin(), options_.variables.end(), name) !=
           options_.variables.end();
  }

  // The names `name` may stand for in the container, most qualified first.
  std::vector<std::string> container_candidates(std::string_view name, bool root_only) const {
    // With container "a.b" and name "x" this gives "a.b.x", "a.x", "x": each round cuts the last
    // segment off the container, and the bare name comes last. A root-only name gives just itself.
    std::vector<std::string> out;
    if (!root_only) {
      std::string_view c = options_.container;
      while (!c.empty()) {
        out.push_back(std::string(c) + "." + std::string(name));
        const auto dot = c.rfind('.');
        c = dot == std::string_view::npos ? std::string_view() : c.substr(0, dot);
      }
    }
    out.emplace_back(name);
    return out;
  }

  // A selection applied to an already planned operand.
  Planned select(Planned target, const std::string& field, std::uint32_t offset) {
    // Fields can be selected from maps alone, so any other known kind is refused here.
    if (check() && target.kind != Param::Any && target.kind != Param::Map)
      fail(offset,
           "type '" + std::string(param_name(target.kind)) + "' does not support field selection");
    auto n = node(Op::Select);
    n->name = field;
    n->kids.push_back(std::move(target.node));
    return {std::move(n), Param::Any};
  }

  // An identifier or a chain of selections from one: a comprehension variable, the longest
  // dotted prefix that names a variable, or a type name.
  Planned plan_name(const Expr& e) {
    std::vector<const Expr*> chain;  // outermost selection first
    const Expr* base = &e;
    // For a.b.c this leaves base at a and chain as [c, b]. A has() test ends the chain because its
    // bool result is a computed value and not part of a name.
    while (base->kind == Expr::Kind::Select && !base->test_only) {
      chain.push_back(base);
      base = base->target.get();
    }
    if (base->kind != Expr::Kind::Ident) {
      // Selections from a computed value: plan the innermost chain element's operand.
      const Expr* innermost = chain.back();
      Planned p = plan(*innermost->target);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        p = select(std::move(p), (*it)->name, (*it)->offset);
      return p;
    }
    // A leading dot makes the name absolute, so both comprehension variables and the container are
    // passed over.
    const bool root_only = base->name.starts_with('.');
    std::vector<std::string> segments{root_only ? base->name.substr(1) : base->name};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) segments.push_back((*it)->name);
    // selections_from(len): the selection nodes after the first `len` segments.
    auto apply_selects = [&](Planned p, std::size_t len) {
      for (std::size_t i = len; i < segments.size(); ++i) {
        // The chain runs outermost first and segments run left to right, hence the reversed index.
        // For a.b.c, segment 1 (b) is chain[1] and segment 2 (c) is chain[0]. The index is in
        // range only for len of at least 1.
        const Expr* sel = chain[chain.size() - i];
        p = select(std::move(p), sel->name, sel->offset);
      }
      return p;
    };

    if (!root_only) {
      // Searched from the innermost scope outwards, so that an inner loop variable hides an outer
      // one of the same name. Only the first segment is compared; the rest become selections from
      // the variable.
      for (std::size_t slot = scopes_.size(); slot-- > 0;) {
        if (scopes_[slot] == segments[0]) {
          auto n = node(Op::Local);
          n->slot = static_cast<std::uint32_t>(slot);
          return apply_selects({std::move(n), Param::Any}, 1);
        }
      }
    }

    std::string full;
    for (const auto& s : segments) full += (full.empty() ? "" : ".") + s;
    // Constants and type names are matched against the whole dotted name, and give way to a
    // variable declared under exactly that spelling.
    for (const auto& c : container_candidates(full, root_only)) {
      if (c == "google.protobuf.NullValue.NULL_VALUE" && !declared(c)) {  // enum constants are ints
        auto n = node(Op::Const);
        n->constant = Value::int64(0);
        return {std::move(n), Param::Int};
      }
      if (auto type = type_named(c); type && !declared(c)) {
        auto n = node(Op::Const);
        n->constant = *type;
        return {std::move(n), Param::Type};
      }
    }

    if (check()) {
      // The longest prefix wins: with both "a" and "a.b" declared, a.b.c reads the variable a.b
      // and then selects c. Within one length, the most qualified container name is tried first.
      for (std::size_t len = segments.size(); len > 0; --len) {
        std::string name;
        for (std::size_t i = 0; i < len; ++i) name += (i ? "." : "") + segments[i];
        for (const auto& c : container_candidates(name, root_only)) {
          if (!declared(c)) continue;
          auto n = node(Op::Var);
          n->name = c;
          return apply_selects({std::move(n), Param::Any}, len);
        }
      }
      fail(e.offset,
           "undeclared reference to '" + full + "' (in container '" + options_.container + "')");
    }

    // Without checking, the choice waits until the bound variables are known. The candidates keep
    // the same order as the checked search, because the first bound one is used: a.b in container
    // "p" gives p.a.b, a.b, p.a with b selected, then a with b selected.
    auto n = node(Op::Resolve);
    n->name = full;
    for (std::size_t len = segments.size(); len > 0; --len) {
      std::string name;
      for (std::size_t i = 0; i < len; ++i) name += (i ? "." : "") + segments[i];
      for (auto& c : container_candidates(name, root_only)) {
        n->candidates.push_back(
            {std::move(c),
             std::vector<std::string>(segments.begin() + static_cast<std::ptrdiff_t>(len),
                                      segments.end())});
      }
    }
    return {std::move(n), Param::Any};
  }

  Planned plan_has(const Expr& e) {
    // Only the last field is tested for presence; the operand is planned as an ordinary
    // expression, with its own name lookup and checks.
    Planned target = plan(*e.target);
    if (check() && target.kind != Param::Any && target.kind != Param::Map)
      fail(e.offset, "type '" + std::string(param_name(target.kind)) +
                         "' does not support field presence tests");
    auto n = node(Op::Has);
    n->name = e.name;
    n->kids.push_back(std::move(target.node));
    return {std::move(n), Param::Bool};
  }

  [[noreturn]] static void no_overload(const Expr& e, std::string_view name,
                                       const std::vector<Param>& kinds) {
    std::string list;
    for (std::size_t i = 0; i < kinds.size(); ++i)
      list += (i ? ", " : "") + std::string(param_name(kinds[i]));
    fail(e.offset,
         "found no matching overload for '" + std::string(name) + "' applied to '(" + list + ")'");
  }

  Planned plan_call(const Expr& e) {
    std::vector<Planned> args;
    // The receiver goes first so that operand positions line up with the overload's params, which
    // count it as the first argument.
    if (e.target) args.push_back(plan(*e.target));
    for (const auto& a : e.args) args.push_back(plan(*a));
    std::vector<Param> kinds;
    // Copied out so that the kinds remain at hand for results and error messages after the nodes
    // are moved away.
    for (const auto& a : args) kinds.push_back(a.kind);

    // These operators get their own node kinds because a function's Impl takes an array of
    // finished values, which would require computing every operand first.
    if (e.name == "_&&_" || e.name == "_||_" || e.name == "_?_:_") {
      if (check() && !may_accept(Param::Bool, kinds[0])) no_overload(e, e.name, kinds);
      if (check() && e.name != "_?_:_" && !may_accept(Param::Bool, kinds[1]))
        no_overload(e, e.name, kinds);
      auto n = node(e.name == "_&&_" ? Op::And : e.name == "_||_" ? Op::Or : Op::Cond);
      for (auto& a : args) n->kids.push_back(std::move(a.node));
      Param kind = Param::Bool;
      // The kind is known only if both branches agree: c ? 1 : 2 is an int, while c ? 1 : "x" is
      // Any.
      if (n->op == Op::Cond) kind = kinds[1] == kinds[2] ? kinds[1] : Param::Any;
      return {std::move(n), kind};
    }

    const plan::Function* f = plan::find_function(e.name);
    // A function may exist and still not be callable in the style used, either as name(args) or as
    // target.name(args).
    const bool style_ok = f != nullptr && (e.target ? f->receiver : f->global);
    if (f == nullptr || !style_ok) {
      if (check()) {
        if (f == nullptr) fail(e.offset, "undeclared reference to '" + e.name + "'");
        no_overload(e, e.name, kinds);
      }
      // With checking off the program still compiles, and the error appears only if this node is
      // evaluated.
      auto n = node(Op::Fail);
      n->constant = Value::error(f == nullptr ? "unbound function '" + e.name + "'"
                                              : "no matching overload for '" + e.name + "'");
      return {std::move(n), Param::Any};
    }

    // The result kind is known when every overload the operands may reach gives the same one.
    bool any = false;
    std::optional<Param> result;
    for (const auto& o : f->overloads) {
      // Comparing arity first also keeps the index into the three-element params within the
      // overload's own parameters.
      if (o.arity != args.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) ok = may_accept(o.params[i], kinds[i]);
      if (!ok) continue;
      any = true;
      // The first reachable overload sets the kind and any disagreement turns it into Any for
      // good: results Int, Int, Double give Int, Int, Any.
      result = !result ? o.result : (*result == o.result ? *result : Param::Any);
    }
    // An unchecked call of up to three operands stays a Call even with no match, so dispatch
    // settles it. Beyond three, params has no room for the operands, so the call becomes a Fail
    // node instead.
    if (!any && (check() || args.size() > 3)) {
      if (!check()) {
        auto n = node(Op::Fail);
        n->constant = Value::error("no matching overload for '" + e.name + "'");
        return {std::move(n), Param::Any};
      }
      no_overload(e, e.name, kinds);
    }

    auto n = node(Op::Call);
    n->function = f;
    n->name = e.name;
    if (e.name == "matches" && args.back().node->op == Op::Const &&
        args.back().node->constant.kind() == Value::Kind::String) {
      RE2::Options re_options;
      // RE2 logs bad patterns by default; here the reason goes into the check error instead.
      re_options.set_log_errors(false);
      auto re = std::make_shared<const RE2>(args.back().node->constant.as_string(), re_options);
      // A pattern that does not compile leaves regex null when checking is off, so the failure is
      // left to evaluation.
      if (re->ok())
        n->regex = std::move(re);
      else if (check())
        fail(e.args.back()->offset, "invalid regular expression: " + re->error());
    }
    for (auto& a : args) n->kids.push_back(std::move(a.node));
    return {std::move(n), result.value_or(Param::Any)};
  }

  Planned plan_map(const Expr& e) {
    auto n = node(Op::Map);
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      Planned p = plan(*e.args[i]);
      // Arguments alternate key, value, so even positions are keys. Keys of unknown kind pass
      // here, and values may be of any kind.
      const bool key = i % 2 == 0;
      if (key && check() && p.kind != Param::Any && p.kind != Param::Int && p.kind != Param::Uint &&
          p.kind != Param::Bool && p.kind != Param::String)
        fail(e.args[i]->offset, "unsupported map key type: " + std::string(param_name(p.kind)));
      n->kids.push_back(std::move(p.node));
    }
    return {std::move(n), Param::Map};
  }

  Planned plan_struct(const Expr& e) {
    const bool root_only = e.name.starts_with('.');
    std::optional<plan::WellKnown> type;
    for (const auto& c : container_candidates(root_only ? e.name.substr(1) : e.name, root_only)) {
      // The assignment is intended: type keeps the first match, most qualified first, and stays
      // empty if no candidate names a known message.
      if ((type = plan::find_well_known(c))) break;
    }
    if (!type) {
      if (check()) fail(e.offset, "undeclared reference to message type '" + e.name + "'");
      auto n = node(Op::Fail);
      n->constant = Value::error("unknown message type '" + e.name + "'");
      return {std::move(n), Param::Any};
    }
    auto n = node(Op::Struct);
    n->well_known = *type;
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      const std::string& field = e.fields[i];
      // Refused even with checking off, unlike the unknown-field and kind tests below.
      if (std::count(e.fields.begin(), e.fields.end(), field) > 1)
        fail(e.offset, "repeated field '" + field + "'");
      Planned p = plan(*e.args[i]);
      auto want = plan::well_known_field(*type, field);
      if (check() && !want)
        fail(e.args[i]->offset, "undefined field '" + field + "' of message '" + e.name + "'");
      if (check() && want && !may_accept(*want, p.kind))
        fail(e.args[i]->offset, "field '" + field + "' cannot be set from type '" +
                                    std::string(param_name(p.kind)) + "'");
      // fields and kids grow together, since fields[i] names the value computed by kids[i].
      n->fields.push_back(field);
      n->kids.push_back(std::move(p.node));
    }
    return {std::move(n), plan::well_known_result(*type)};
  }

  Planned plan_comprehension(const Expr& e) {
    // Planned before the loop variable enters scope, so in x.all(x, x > 0) the first x refers to
    // something outside the comprehension.
    Planned range = plan(*e.target);
    if (check() && range.kind != Param::Any && range.kind != Param::List &&
        range.kind != Param::Map)
      fail(e.target->offset, "expression of type '" + std::string(param_name(range.kind)) +
                                 "' cannot be the range of a comprehension");
    auto n = node(Op::Comprehension);
    n->macro = e.macro;
    // The slot is the current nesting depth. A comprehension inside another gets slot 1 and raises
    // the maximum to 2, while two side by side both use slot 0 and need only one.
    n->slot = static_cast<std::uint32_t>(scopes_.size());
    n->kids.push_back(std::move(range.node));
    scopes_.push_back(e.name);
    max_slots_ = std::max<std::uint32_t>(max_slots_, static_cast<std::uint32_t>(scopes_.size()));
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      Planned p = plan(*e.args[i]);
      // The first argument is a predicate for every macro except Map, where it is the transform.
      const bool predicate = e.macro != ast::Macro::Map && i == 0;
      if (predicate && check() && !may_accept(Param::Bool, p.kind))
        fail(e.args[i]->offset,
             "predicate of type '" + std::string(param_name(p.kind)) + "' is not a bool");
      n->kids.push_back(std::move(p.node));
    }
    // Restores the scope for whatever follows. A thrown CheckFailure skips this, which is harmless
    // because compile() then discards the planner.
    scopes_.pop_back();
    const bool to_list = e.macro == ast::Macro::Map || e.macro == ast::Macro::MapFilter ||
                         e.macro == ast::Macro::Filter;
    return {std::move(n), to_list ? Param::List : Param::Bool};
  }

  const CompileOptions& options_;
  std::vector<std::string> scopes_;  // comprehension variables; the index is the slot
  std::uint32_t max_slots_ = 0;
};

}  // namespace

void Activation::set(std::string name, Value value) {
  // Setting a name again replaces its value, so each name occurs at most once and find() can stop
  // at the first match.
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

// Returns null for an unbound name. The pointer refers to the stored value itself, so setting that
// name again changes what it points to.
const Value* Activation::find(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (n == name) return &v;
  }
  return nullptr;
}

Program::Program(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is a complete type only in this file, and destroying it requires that.
Program::~Program() = default;

std::expected<Value, CelError> Program::evaluate(const Activation& activation) const {
  static constexpr std::size_t kInlineSlots = 4;
  Value inline_slots[kInlineSlots];
  std::vector<Value> heap_slots;
  std::span<Value> locals(inline_slots, kInlineSlots);
  // Up to four nested loop variables fit in the inline array; a fifth level moves them all to the
  // vector. The slots belong to this call, so evaluations of one program do not share them.
  if (impl_->num_slots > kInlineSlots) {
    heap_slots.resize(impl_->num_slots);
    locals = heap_slots;
  }
  Value v = plan::evaluate(*impl_->root, activation, locals);
  // Evaluation reports failure as an error value, which is converted here so that callers never
  // receive one as a result.
  if (v.is_error()) return std::unexpected(CelError{CelError::Evaluation{v.error_message()}});
  return v;
}

std::expected<std::shared_ptr<const Program>, CelError> compile(std::string_view expression,
                                                                const CompileOptions& options) {
  auto tree = ast::parse(expression);
  if (!tree) return std::unexpected(tree.error());
  Planner planner(options);
  auto impl = std::make_unique<Program::Impl>();
  try {
    impl->root = planner.plan(**tree).node;
  } catch (const CheckFailure& f) {
    CelError::Check c;
    c.message = f.message;
    c.position = ast::position_of(expression, f.offset, &c.source_line);
    return std::unexpected(CelError{std::move(c)});
  }
  // Must follow plan(), which is what raises the slot count.
  impl->num_slots = planner.num_slots();
  return std::make_shared<const Program>(std::move(impl));
}

}  // namespace parlanx::policy::cel
