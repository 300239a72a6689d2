#include "policy/rego/eval.h"

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "policy/rego/builtins.h"
#include "policy/rego/parser.h"

namespace parlanx::policy::rego {
namespace {

using ast::Body;
using ast::Expr;
using ast::ExprKind;
using ast::Pos;
using ast::Term;
using ast::TermKind;

// A non-owning reference to a callable, for the continuations the evaluator passes down: each
// is called while the frame that made it is still running.
template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT: built implicitly from lambdas
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Continuations answer whether evaluation should go on looking for more solutions.
using Cont = FnRef<bool()>;
using ValueCont = FnRef<bool(const Value&)>;
using PairCont = FnRef<bool(const Value&, const Value&)>;

// Thrown inside the evaluator only; evaluate() returns it as an error.
struct EvalFailure {
  RegoError error;
};

struct Frame {
  explicit Frame(int n)
      : vals(static_cast<std::size_t>(n)), bound(static_cast<std::size_t>(n), 0) {}
  std::vector<Value> vals;
  std::vector<char> bound;
};

enum class State : std::uint8_t { Todo, Running, Done };

// What one evaluation context has computed about a node of the rule tree.
struct NodeCache {
  State value_state = State::Todo;
  std::optional<Value> value;  // the node's own rules (complete or multi-value)
  State extent_state = State::Todo;
  std::optional<Value> extent;  // the whole document at the node
};

// The input and the caches of one evaluation; `with` runs an expression in a context of its own.
struct Context {
  std::optional<Value> input;
  std::vector<NodeCache> nodes;
};

// The virtual document being assembled for a node: values and set members from rules, and the
// members below it.
struct Builder {
  std::optional<Value> single;
  bool single_from_base = false;  // a base document value, which rules cannot replace
  std::optional<Value::Set> multi;
  std::map<Value, std::unique_ptr<Builder>, ValueLess> kids;
  bool object_default = false;

  Builder& kid(const Value& key) {
    auto& k = kids[key];
    if (!k) k = std::make_unique<Builder>();
    return *k;
  }
};

const Value* lookup_in(const Value& base, const Value& key, Value& holder) {
  switch (base.kind()) {
    case Value::Kind::Array: {
      if (!key.is_number() || !key.as_number().is_integer()) return nullptr;
      auto i = key.as_number().as_int64();
      if (!i || *i < 0 || static_cast<std::size_t>(*i) >= base.as_array().size()) return nullptr;
      return &base.as_array()[static_cast<std::size_t>(*i)];
    }
    case Value::Kind::Object:
      return base.find(key);
    case Value::Kind::Set:
      if (!base.as_set().count(key)) return nullptr;
      holder = key;
      return &holder;
    default:
      return nullptr;
  }
}

bool is_collection(const Value& v) {
  return v.is_array() || v.is_object() || v.is_set();
}

std::uintptr_t frame_address() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

struct StackRange {
  std::uintptr_t low = 0;  // the lowest address the stack may reach
  std::uintptr_t high = 0;
};

// The running thread's stack, empty when it cannot be known. A thread's stack never moves, so
// each thread asks once.
StackRange thread_stack() {
  thread_local const StackRange range = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return StackRange{};
    void* addr = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return StackRange{};
    auto low = reinterpret_cast<std::uintptr_t>(addr);
    return StackRange{low, low + size};
  }();
  return range;
}

// The address below which evaluation started at `here` must not nest (stacks grow down).
std::uintptr_t stack_floor(std::uintptr_t here) {
  StackRange stack = thread_stack();
  if (here <= stack.low || here > stack.high)  // unknown, or not the thread's own stack
    return here > kEvalStackUnknown ? here - kEvalStackUnknown : 0;
  if (here - stack.low <= kEvalStackReserve) return here;  // no room: every check fails
  return stack.low + kEvalStackReserve;
}

class Evaluator {
 public:
  Evaluator(const CompiledPolicy& policy, const Value& data, const std::optional<Value>& input,
            const EvalOptions& options)
      : policy_(policy), data_(data), options_(options) {
    root_ctx_.input = input;
    root_ctx_.nodes.resize(static_cast<std::size_t>(policy.num_nodes));
    ctx_ = &root_ctx_;
  }

  std::vector<QueryRow> run(const CompiledQuery& q) {
    stack_floor_ = stack_floor(frame_address());
    std::vector<QueryRow> rows;
    Frame F(q.num_slots);
    const Body& body = q.body;
    std::vector<Value> exprs(body.size());
    bool check = body.size() > 1;
    for (const auto& e : body)
      if (e.kind == ExprKind::Term && has_iteration(*e.term)) check = true;
    // Each expression gives its value to the row: a lone term or call its own, others true.
    auto step = [&](const Expr& e, std::size_t i, Cont k) {
      if (e.kind == ExprKind::Term && !e.negated && e.withs.empty() && !output_call(*e.term)) {
        return eval_term(*e.term, F, [&](const Value& v) {
          if (check && v.is_bool() && !v.as_bool()) return true;
          exprs[i] = v;
          return k();
        });
      }
      return eval_expr(e, F, [&] {
        exprs[i] = Value(true);
        return k();
      });
    };
    run_body(body, 0, F, Step(step), [&] {
      QueryRow row;
      for (const auto& [name, slot] : q.vars)
        if (F.bound[static_cast<std::size_t>(slot)])
          row.bindings.emplace_back(name, F.vals[static_cast<std::size_t>(slot)]);
      row.expressions = exprs;
      rows.push_back(std::move(row));
      return true;
    });
    return rows;
  }

 private:
  // ---- guards

  // Every recursive path of the evaluator passes here: past the floor, nesting deeper could
  // overflow the stack, so evaluation stops.
  void guard(Pos pos) const {
    if (frame_address() < stack_floor_)
      fail(RegoError::Code::EvalError, "evaluation nested too deeply", pos);
  }

  // A value built by evaluation, refused when it nests deeper than the walks over values may go.
  const Value& checked(const Value& v, Pos pos) const {
    if (v.depth() > kMaxValueDepth) value_too_deep(pos);
    return v;
  }

  [[noreturn]] void value_too_deep(Pos pos) const {
    fail(RegoError::Code::EvalError,
         "value nested more than " + std::to_string(kMaxValueDepth) + " levels deep", pos);
  }

  [[noreturn]] void fail(RegoError::Code code, std::string msg, Pos pos) const {
    std::string file;
    if (pos.file > 0 && pos.file <= policy_.modules.size())
      file = policy_.modules[pos.file - 1].file;
    throw EvalFailure{
        RegoError{code, std::move(msg), Location{std::move(file), pos.line, pos.column}}};
  }

  [[noreturn]] void conflict(std::string msg, Pos pos) const {
    fail(RegoError::Code::Conflict, std::move(msg), pos);
  }

  static bool has_iteration(const Term& t) {
    if (t.kind == TermKind::Ref) {
      for (std::size_t i = 1; i < t.items.size(); ++i)
        if (t.items[i]->kind == TermKind::Var && t.items[i]->slot >= 0) return true;
    }
    for (const auto& e : t.items)
      if (has_iteration(*e)) return true;
    return false;
  }

  static bool output_call(const Term& t) {
    return t.kind == TermKind::Call && static_cast<int>(t.items.size()) == t.callee->arity + 1;
  }

  // ---- bindings

  static bool bound(const Frame& F, const Term& v) {
    return F.bound[static_cast<std::size_t>(v.slot)] != 0;
  }

  bool bind(Frame& F, const Term& v, const Value& value, Cont k) {
    auto s = static_cast<std::size_t>(v.slot);
    F.vals[s] = value;
    F.bound[s] = 1;
    trail_.push_back(v.slot);
    bool r = k();
    trail_.pop_back();
    F.bound[s] = 0;
    F.vals[s] = Value();
    return r;
  }

  // The bindings that committed steps left in a frame, undone when the owner returns. They
  // stay on the trail meanwhile, so that a step that commits steps of its own (a pattern's
  // elements within an expression) hands their bindings on to the step that contains it.
  struct Kept {
    Kept(Evaluator& ev, Frame& f) : F(f), trail(ev.trail_), mark(ev.trail_.size()) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
      for (int s : slots) {
        F.bound[static_cast<std::size_t>(s)] = 0;
        F.vals[static_cast<std::size_t>(s)] = Value();
      }
      trail.resize(mark);
    }
    Frame& F;
    std::vector<int>& trail;
    std::size_t mark;
    std::vector<int> slots;
  };

  // commit runs a step that holds in at most one way and keeps the bindings it made, so that
  // what follows runs after the step rather than inside it and a long run of such steps (the
  // expressions of a body, the elements of a pattern) needs no stack. False when the step
  // does not hold.
  bool commit(Kept& kept, FnRef<bool(Cont)> step) {
    std::size_t mark = trail_.size();
    std::vector<std::pair<int, Value>> made;
    bool held = false;
    step([&] {
      held = true;
      for (std::size_t i = mark; i < trail_.size(); ++i)
        made.emplace_back(trail_[i], kept.F.vals[static_cast<std::size_t>(trail_[i])]);
      return false;
    });
    if (!held) return false;
    for (auto& [slot, v] : made) {
      kept.F.vals[static_cast<std::size_t>(slot)] = std::move(v);
      kept.F.bound[static_cast<std::size_t>(slot)] = 1;
      kept.slots.push_back(slot);
      trail_.push_back(slot);
    }
    return true;
  }

  // Whether evaluating `t` gives at most one value with the variables bound now: only a
  // reference operand that is not ground iterates.
  static bool single_valued(const Term& t, const Frame& F) {
    if (!t.var_operands) return true;
    switch (t.kind) {
      case TermKind::Ref:
        if (!single_valued(*t.items[0], F)) return false;
        for (std::size_t i = 1; i < t.items.size(); ++i)
          if (!ground(*t.items[i], F) || !single_valued(*t.items[i], F)) return false;
        return true;
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
      case TermKind::Call:
        for (const auto& e : t.items)
          if (!single_valued(*e, F)) return false;
        return true;
      default:
        return true;
    }
  }

  // Whether matching the pattern `p` against one value (unify_value) holds in at most one way.
  static bool pattern_single(const Term& p, const Frame& F) {
    switch (p.kind) {
      case TermKind::Var:
        return true;
      case TermKind::Array:
        if (ground(p, F)) return single_valued(p, F);
        for (const auto& e : p.items)
          if (!pattern_single(*e, F)) return false;
        return true;
      case TermKind::Object:
        if (ground(p, F)) return single_valued(p, F);
        for (std::size_t i = 0; i + 1 < p.items.size(); i += 2)
          if (!single_valued(*p.items[i], F) || !pattern_single(*p.items[i + 1], F)) return false;
        return true;
      default:
        return single_valued(p, F);
    }
  }

  // Whether unifying `a` with `b` (unify_terms) holds in at most one way.
  static bool pair_single(const Term& a, const Term& b, const Frame& F) {
    if (evaluable(a, F)) return single_valued(a, F) && pattern_single(b, F);
    if (evaluable(b, F)) return single_valued(b, F) && pattern_single(a, F);
    return false;
  }

  // Whether an expression holds in at most one way with the variables bound now. A `with`
  // modifier takes the first value of its term, a negation holds once or not at all.
  static bool single_expr(const Expr& e, const Frame& F) {
    if (e.negated) return true;
    switch (e.kind) {
      case ExprKind::Term: {
        const Term& t = *e.term;
        if (!output_call(t)) return single_valued(t, F);
        for (std::size_t i = 0; i + 1 < t.items.size(); ++i)
          if (!single_valued(*t.items[i], F)) return false;
        return pattern_single(*t.items.back(), F);
      }
      case ExprKind::Unify:
        return pair_single(*e.lhs, *e.rhs, F);
      case ExprKind::Assign:
        return single_valued(*e.rhs, F) && pattern_single(*e.lhs, F);
      case ExprKind::Every:
        return single_valued(*e.domain, F);
      case ExprKind::SomeIn:
        return false;
      case ExprKind::SomeDecl:
        return true;
    }
    return false;
  }

  // Whether everything `t` reads is bound; unbound reference operands are fine, evaluation
  // iterates them.
  static bool evaluable(const Term& t, const Frame& F) {
    switch (t.kind) {
      case TermKind::Scalar:
        return true;
      case TermKind::Var:
        return t.slot < 0 || bound(F, t);
      case TermKind::Ref:
        if (!evaluable(*t.items[0], F)) return false;
        for (std::size_t i = 1; i < t.items.size(); ++i) {
          const Term& op = *t.items[i];
          if (op.kind == TermKind::Var || op.kind == TermKind::Array || op.kind == TermKind::Object)
            continue;
          if (!evaluable(op, F)) return false;
        }
        return true;
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
      case TermKind::Call:
        for (const auto& e : t.items)
          if (!evaluable(*e, F)) return false;
        return true;
      default:
        for (int c : t.captured)
          if (!F.bound[static_cast<std::size_t>(c)]) return false;
        return true;
    }
  }

  // Whether `t` has no unbound variable at all (a reference operand that can be looked up).
  static bool ground(const Term& t, const Frame& F) {
    switch (t.kind) {
      case TermKind::Var:
        return t.slot < 0 || bound(F, t);
      case TermKind::Array:
      case TermKind::Object:
      case TermKind::Set:
        for (const auto& e : t.items)
          if (!ground(*e, F)) return false;
        return true;
      default:
        return evaluable(t, F);
    }
  }

  // ---- bodies and expressions

  // How run_body evaluates one expression of a body (the expression, its index, what follows).
  using Step = FnRef<bool(const Expr&, std::size_t, Cont)>;

  bool eval_body(const Body& b, std::size_t i, Frame& F, Cont k) {
    auto step = [&](const Expr& e, std::size_t, Cont c) { return eval_expr(e, F, c); };
    return run_body(b, i, F, Step(step), k);
  }

  // Evaluates b[i..] and then k. The expressions that hold in at most one way run one after
  // the other; only one that may hold in several ways nests the rest of the body inside it,
  // so that it can go back and try its next way.
  bool run_body(const Body& b, std::size_t i, Frame& F, Step step, Cont k) {
    Kept kept(*this, F);
    for (; i < b.size() && single_expr(b[i], F); ++i)
      if (!commit(kept, [&](Cont c) { return step(b[i], i, c); })) return true;
    if (i == b.size()) return k();
    return step(b[i], i, [&] { return run_body(b, i + 1, F, step, k); });
  }

  bool eval_expr(const Expr& e, Frame& F, Cont k) {
    guard(e.pos);
    if (!e.withs.empty()) return eval_with(e, F, k);
    return eval_unmodified(e, F, k);
  }

  bool eval_unmodified(const Expr& e, Frame& F, Cont k) {
    if (e.negated) {
      bool found = false;
      eval_positive(e, F, [&] {
        found = true;
        return false;
      });
      return found ? true : k();
    }
    return eval_positive(e, F, k);
  }

  bool eval_positive(const Expr& e, Frame& F, Cont k) {
    switch (e.kind) {
      case ExprKind::Term: {
        const Term& t = *e.term;
        if (output_call(t))
          return eval_call(t, F,
                           [&](const Value& v) { return unify_value(*t.items.back(), v, F, k); });
        return eval_term(t, F, [&](const Value& v) {
          if (v.is_bool() && !v.as_bool()) return true;
          return k();
        });
      }
      case ExprKind::Unify:
        return unify_terms(*e.lhs, *e.rhs, F, k);
      case ExprKind::Assign:
        return eval_term(*e.rhs, F, [&](const Value& v) { return unify_value(*e.lhs, v, F, k); });
      case ExprKind::SomeIn:
        return eval_term(*e.domain, F, [&](const Value& coll) {
          return iterate(coll, [&](const Value& key, const Value& val) {
            if (!e.key) return unify_value(*e.value, val, F, k);
            return unify_value(*e.key, key, F, [&] { return unify_value(*e.value, val, F, k); });
          });
        });
      case ExprKind::Every:
        return eval_term(*e.domain, F, [&](const Value& coll) {
          if (!is_collection(coll)) return true;
          bool all = true;
          iterate(coll, [&](const Value& key, const Value& val) {
            bool ok = false;
            auto body = [&] {
              return eval_body(*e.body, 0, F, [&] {
                ok = true;
                return false;
              });
            };
            if (e.key) {
              unify_value(*e.key, key, F, [&] { return unify_value(*e.value, val, F, body); });
            } else {
              unify_value(*e.value, val, F, body);
            }
            all = ok;
            return ok;
          });
          return all ? k() : true;
        });
      case ExprKind::SomeDecl:
        return k();
    }
    return true;
  }

  // `base` with the value at `path` replaced by `v`, objects made where the path needs them.
  Value with_path(const Value& base, const std::vector<std::string>& path, const Value& v,
                  Pos pos) const {
    if (path.size() + v.depth() > kMaxValueDepth) value_too_deep(pos);
    std::vector<Value::Object> objects;  // down the path: the objects met, or new ones
    const Value* at = &base;
    for (const auto& name : path) {
      objects.push_back(at && at->is_object() ? at->as_object() : Value::Object{});
      at = at ? at->find(name) : nullptr;
    }
    Value out = v;
    for (std::size_t i = path.size(); i-- > 0;) {
      objects[i].insert_or_assign(Value(path[i]), std::move(out));
      out = Value::object(std::move(objects[i]));
    }
    return out;
  }

  bool eval_with(const Expr& e, Frame& F, Cont k) {
    std::optional<Value> input = ctx_->input;
    for (const auto& w : e.withs) {
      std::optional<Value> v;
      eval_term(*w.value, F, [&](const Value& x) {
        v = x;
        return false;
      });
      if (!v) return true;
      input = with_path(input ? *input : Value::object({}), w.path, *v, w.pos);
    }
    Context inner;
    inner.input = std::move(input);
    inner.nodes.resize(static_cast<std::size_t>(policy_.num_nodes));
    Context* outer = ctx_;
    struct Restore {
      Evaluator& ev;
      Context* c;
      ~Restore() { ev.ctx_ = c; }
    } restore{*this, outer};
    ctx_ = &inner;
    // The rest of the body runs outside the modifier.
    return eval_unmodified(e, F, [&] {
      ctx_ = outer;
      bool r = k();
      ctx_ = &inner;
      return r;
    });
  }

  // ---- iteration and unification

  static bool iterate(const Value& coll, PairCont k) {
    switch (coll.kind()) {
      case Value::Kind::Array: {
        const auto& a = coll.as_array();
        for (std::size_t i = 0; i < a.size(); ++i)
          if (!k(Value(static_cast<std::int64_t>(i)), a[i])) return false;
        return true;
      }
      case Value::Kind::Object:
        for (const auto& [key, val] : coll.as_object())
          if (!k(key, val)) return false;
        return true;
      case Value::Kind::Set:
        for (const auto& e : coll.as_set())
          if (!k(e, e)) return false;
        return true;
      default:
        return true;
    }
  }

  // Unifies a term that may hold unbound variables with a value.
  bool unify_value(const Term& p, const Value& v, Frame& F, Cont k) {
    guard(p.pos);
    switch (p.kind) {
      case TermKind::Var:
        if (p.slot < 0) break;
        if (bound(F, p)) return F.vals[static_cast<std::size_t>(p.slot)] == v ? k() : true;
        return bind(F, p, v, k);
      case TermKind::Array:
        if (ground(p, F)) break;
        if (!v.is_array() || v.as_array().size() != p.items.size()) return true;
        return unify_elements(p.items, v.as_array(), 0, F, k);
      case TermKind::Object:
        if (ground(p, F)) break;
        if (!v.is_object() || v.as_object().size() * 2 != p.items.size()) return true;
        return unify_members(p, v, 0, F, k);
      default:
        break;
    }
    return eval_term(p, F, [&](const Value& pv) { return pv == v ? k() : true; });
  }

  // Matches each pattern of ps[i..] against the value at its index in vs (as many).
  bool unify_elements(const std::vector<ast::TermPtr>& ps, const Value::Array& vs, std::size_t i,
                      Frame& F, Cont k) {
    Kept kept(*this, F);
    for (; i < vs.size() && pattern_single(*ps[i], F); ++i)
      if (!commit(kept, [&](Cont c) { return unify_value(*ps[i], vs[i], F, c); })) return true;
    if (i == vs.size()) return k();
    return unify_value(*ps[i], vs[i], F, [&] { return unify_elements(ps, vs, i + 1, F, k); });
  }

  bool unify_members(const Term& p, const Value& v, std::size_t i, Frame& F, Cont k) {
    Kept kept(*this, F);
    for (;
         i < p.items.size() && single_valued(*p.items[i], F) && pattern_single(*p.items[i + 1], F);
         i += 2)
      if (!commit(kept, [&](Cont c) { return unify_member(p, v, i, F, c); })) return true;
    if (i == p.items.size()) return k();
    return unify_member(p, v, i, F, [&] { return unify_members(p, v, i + 2, F, k); });
  }

  // Matches the member of `v` under the key p.items[i] against the pattern p.items[i + 1].
  bool unify_member(const Term& p, const Value& v, std::size_t i, Frame& F, Cont k) {
    return eval_term(*p.items[i], F, [&](const Value& key) {
      const Value* found = v.find(key);
      if (!found) return true;
      return unify_value(*p.items[i + 1], *found, F, k);
    });
  }

  // a = b: evaluates whichever side can be evaluated and matches the other against it; two
  // patterns are matched element by element.
  bool unify_terms(const Term& a, const Term& b, Frame& F, Cont k) {
    guard(a.pos);
    if (evaluable(a, F))
      return eval_term(a, F, [&](const Value& va) { return unify_value(b, va, F, k); });
    if (evaluable(b, F))
      return eval_term(b, F, [&](const Value& vb) { return unify_value(a, vb, F, k); });
    if (a.kind == TermKind::Array && b.kind == TermKind::Array) {
      if (a.items.size() != b.items.size()) return true;
      std::vector<std::pair<const Term*, const Term*>> pairs;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        pairs.emplace_back(a.items[i].get(), b.items[i].get());
      return unify_pairs(pairs, F, k);
    }
    if (a.kind == TermKind::Object && b.kind == TermKind::Object) {
      if (a.items.size() != b.items.size()) return true;
      std::vector<std::pair<const Term*, const Term*>> pairs;
      for (std::size_t i = 0; i < a.items.size(); i += 2) {
        auto ka = ground_value(*a.items[i]);
        bool matched = false;
        for (std::size_t j = 0; ka && j < b.items.size(); j += 2) {
          auto kb = ground_value(*b.items[j]);
          if (kb && *kb == *ka) {
            pairs.emplace_back(a.items[i + 1].get(), b.items[j + 1].get());
            matched = true;
          }
        }
        if (!matched) {
          if (!ka)
            fail(RegoError::Code::EvalError, "object keys of a pattern must be constants", a.pos);
          return true;
        }
      }
      return unify_pairs(pairs, F, k);
    }
    if (a.kind == TermKind::Var || b.kind == TermKind::Var)
      fail(RegoError::Code::UnsafeVar,
           "var " + (a.kind == TermKind::Var ? a.name : b.name) + " is unsafe", a.pos);
    return true;
  }

  using Pairs = std::vector<std::pair<const Term*, const Term*>>;

  // Unifies pairs, each once one of its sides can be evaluated; pairs that hold in at most one
  // way are committed in turn, a pair that may hold in several ways nests the rest.
  bool unify_pairs(Pairs pairs, Frame& F, Cont k) {
    Kept kept(*this, F);
    std::vector<char> done(pairs.size(), 0);
    std::size_t left = pairs.size();
    auto rest = [&](std::size_t skip) {
      Pairs out;
      for (std::size_t j = 0; j < pairs.size(); ++j)
        if (!done[j] && j != skip) out.push_back(pairs[j]);
      return out;
    };
    for (bool progress = true; left > 0 && progress;) {
      progress = false;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (done[i]) continue;
        auto [x, y] = pairs[i];
        if (!evaluable(*x, F) && !evaluable(*y, F)) continue;
        if (!pair_single(*x, *y, F)) {
          Pairs others = rest(i);
          return unify_terms(*x, *y, F, [&] { return unify_pairs(others, F, k); });
        }
        if (!commit(kept, [&](Cont c) { return unify_terms(*x, *y, F, c); })) return true;
        done[i] = 1;
        --left;
        progress = true;
      }
    }
    if (left == 0) return k();
    // No side of any pair can be evaluated yet: match the first pair pattern against pattern.
    std::size_t first = 0;
    while (done[first]) ++first;
    Pairs others = rest(first);
    return unify_terms(*pairs[first].first, *pairs[first].second, F,
                       [&] { return unify_pairs(others, F, k); });
  }

  // ---- terms

  // eval_term gives k each value of `t`. Each kind has a function of its own, which keeps
  // this frame, on every recursive path, small.
  bool eval_term(const Term& t, Frame& F, ValueCont k) {
    guard(t.pos);
    switch (t.kind) {
      case TermKind::Scalar:
        return k(t.value);
      case TermKind::Var:
        return eval_var(t, F, k);
      case TermKind::Ref:
        return eval_ref(t, F, k);
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Object:
        return eval_collection(t, F, k);
      case TermKind::ArrayCompr:
      case TermKind::SetCompr:
      case TermKind::ObjectCompr:
        return k(checked(eval_comprehension(t, F), t.pos));
      case TermKind::Call:
        return eval_call(t, F, k);
    }
    return true;
  }

  bool eval_var(const Term& t, Frame& F, ValueCont k) {
    if (t.slot >= 0) {
      if (!bound(F, t)) fail(RegoError::Code::UnsafeVar, "var " + t.name + " is unsafe", t.pos);
      return k(F.vals[static_cast<std::size_t>(t.slot)]);
    }
    if (t.root == ast::Root::Input) return ctx_->input ? k(*ctx_->input) : true;
    auto v = extent(*policy_.root, &data_);
    return v ? k(*v) : true;
  }

  bool eval_collection(const Term& t, Frame& F, ValueCont k) {
    std::vector<Value> acc;
    return eval_list(t.items, 0, t.items.size(), F, acc,
                     [&] { return k(checked(collection(t, acc), t.pos)); });
  }

  // The array, set or object `t` with its items' values `acc`.
  Value collection(const Term& t, std::vector<Value>& acc) const {
    if (t.kind == TermKind::Array) return Value::array(acc);
    if (t.kind == TermKind::Set) return Value::set(Value::Set(acc.begin(), acc.end()));
    Value::Object o;
    for (std::size_t i = 0; i + 1 < acc.size(); i += 2) {
      auto [it, inserted] = o.emplace(acc[i], acc[i + 1]);
      if (!inserted && it->second != acc[i + 1]) conflict("object keys must be unique", t.pos);
    }
    return Value::object(std::move(o));
  }

  Value eval_comprehension(const Term& t, Frame& F) {
    if (t.kind == TermKind::ArrayCompr) {
      Value::Array out;
      eval_body(*t.body, 0, F, [&] {
        return eval_term(*t.head, F, [&](const Value& v) {
          out.push_back(v);
          return true;
        });
      });
      return Value::array(std::move(out));
    }
    if (t.kind == TermKind::SetCompr) {
      Value::Set out;
      eval_body(*t.body, 0, F, [&] {
        return eval_term(*t.head, F, [&](const Value& v) {
          out.insert(v);
          return true;
        });
      });
      return Value::set(std::move(out));
    }
    Value::Object out;
    eval_body(*t.body, 0, F, [&] {
      return eval_term(*t.key, F, [&](const Value& key) {
        return eval_term(*t.head, F, [&](const Value& v) {
          auto [it, inserted] = out.emplace(key, v);
          if (!inserted && it->second != v) conflict("object keys must be unique", t.pos);
          return true;
        });
      });
    });
    return Value::object(std::move(out));
  }

  // The value of a term that gives at most one (single_valued), nullopt when it is undefined.
  std::optional<Value> eval_one(const Term& t, Frame& F) {
    std::optional<Value> out;
    eval_term(t, F, [&](const Value& v) {
      out = v;
      return false;
    });
    return out;
  }

  // Evaluates items[i..n) in turn, every combination of their values, appending them to acc
  // for k. Items with one value are taken one after the other; an item that may have several
  // nests the rest inside it.
  bool eval_list(const std::vector<ast::TermPtr>& items, std::size_t i, std::size_t n, Frame& F,
                 std::vector<Value>& acc, Cont k) {
    const std::size_t start = acc.size();
    for (; i < n && single_valued(*items[i], F); ++i) {
      auto v = eval_one(*items[i], F);
      if (!v) {
        acc.resize(start);
        return true;
      }
      acc.push_back(std::move(*v));
    }
    bool r = i == n ? k() : eval_term(*items[i], F, [&](const Value& v) {
      acc.push_back(v);
      bool more = eval_list(items, i + 1, n, F, acc, k);
      acc.pop_back();
      return more;
    });
    acc.resize(start);
    return r;
  }

  // ---- calls

  bool eval_call(const Term& t, Frame& F, ValueCont k) {
    const ast::Callee& c = *t.callee;
    std::vector<Value> args;
    return eval_list(t.items, 0, static_cast<std::size_t>(c.arity), F, args, [&] {
      std::optional<Value> r = c.builtin ? call_builtin(*c.builtin, args, t.pos)
                                         : call_function(*c.function, args, t.pos);
      return r ? k(*r) : true;
    });
  }

  std::optional<Value> call_builtin(const Builtin& b, const std::vector<Value>& args, Pos pos) {
    try {
      auto r = b.fn(std::span<const Value>(args));
      if (r) checked(*r, pos);
      return r;
    } catch (const BuiltinFailure& f) {
      if (!options_.strict_builtin_errors) return std::nullopt;
      fail(f.code, std::string(b.name) + ": " + f.message, pos);
    }
  }

  struct Running {
    Running(Evaluator& ev, const RuleNode& node, Pos pos)
        : ev_(ev), id_(static_cast<std::size_t>(node.id)) {
      if (ev_.running_.size() <= id_) ev_.running_.resize(id_ + 1, 0);
      if (ev_.running_[id_])
        ev_.fail(RegoError::Code::Recursion, "rule " + node.display + " is recursive", pos);
      ev_.running_[id_] = 1;
    }
    ~Running() { ev_.running_[id_] = 0; }
    Evaluator& ev_;
    std::size_t id_;
  };

  std::optional<Value> call_function(const RuleNode& node, const std::vector<Value>& args,
                                     Pos pos) {
    guard(pos);
    Running running(*this, node, pos);
    std::optional<Value> result;
    auto emit = [&](const Value& v) {
      if (result && *result != v)
        conflict("function " + node.display + " produced conflicting values for the same inputs",
                 pos);
      result = v;
      return true;
    };
    for (const ast::Rule* r : node.functions) {
      Frame F(r->num_slots);
      unify_elements(r->args, args, 0, F, [&] {
        eval_chain(*r, F, emit);
        return true;
      });
    }
    if (!result) result = default_value(node.default_function);
    return result;
  }

  // Runs a rule and its else branches: the first branch whose body holds gives the values.
  void eval_chain(const ast::Rule& r, Frame& F, ValueCont emit) {
    for (const ast::Rule* link = &r; link; link = link->else_rule.get()) {
      bool found = false;
      eval_body(link->body, 0, F, [&] {
        found = true;
        if (!link->value) return emit(Value(true));
        return eval_term(*link->value, F, emit);
      });
      if (found) return;
    }
  }

  // ---- references

  bool eval_ref(const Term& t, Frame& F, ValueCont k) {
    const Term& head = *t.items[0];
    if (head.kind == TermKind::Var && head.slot < 0) {
      if (head.root == ast::Root::Data) return walk(*policy_.root, &data_, t, 1, F, k);
      if (!ctx_->input) return true;
      Value input = *ctx_->input;
      return ref_ops(input, t, 1, F, k);
    }
    return eval_term(head, F, [&](const Value& v) { return ref_ops(v, t, 1, F, k); });
  }

  // Applies the operands t.items[i..] to `base`. Operands with one value look up one member
  // after the other; an operand that iterates nests the rest inside it.
  bool ref_ops(const Value& base, const Term& t, std::size_t i, Frame& F, ValueCont k) {
    Value at = base;
    for (; i < t.items.size(); ++i) {
      const Term& op = *t.items[i];
      if (!ground(op, F) || !single_valued(op, F)) break;
      auto key = eval_one(op, F);
      if (!key) return true;
      Value holder;
      const Value* v = lookup_in(at, *key, holder);
      if (!v) return true;
      Value next = *v;
      at = std::move(next);
    }
    if (i == t.items.size()) return k(at);
    const Term& op = *t.items[i];
    if (ground(op, F)) {
      return eval_term(op, F, [&](const Value& key) {
        Value holder;
        const Value* v = lookup_in(at, key, holder);
        return v ? ref_ops(*v, t, i + 1, F, k) : true;
      });
    }
    return iterate(at, [&](const Value& key, const Value& val) {
      return unify_value(op, key, F, [&] { return ref_ops(val, t, i + 1, F, k); });
    });
  }

  // Follows a reference under data through the rule tree as long as its operands name nodes;
  // where rules or iteration begin, the node's document is built and the rest applied to it.
  bool walk(const RuleNode& root, const Value* root_base, const Term& t, std::size_t first,
            Frame& F, ValueCont k) {
    // Down the tree without nesting while the operands have one value each.
    const RuleNode* node = &root;
    const Value* base = root_base;
    std::size_t i = first;
    for (;;) {
      if (node->is_function()) return true;
      bool whole = node->has_value_rules() || !node->suffix_rules.empty() || i == t.items.size() ||
                   !ground(*t.items[i], F);
      if (whole) {
        auto v = extent(*node, base_at(*node));
        return v ? ref_ops(*v, t, i, F, k) : true;
      }
      if (!single_valued(*t.items[i], F)) break;
      auto key = eval_one(*t.items[i], F);
      if (!key) return true;
      const Value* below = base ? base->find(*key) : nullptr;
      const RuleNode* child = key->is_string() ? find_child(*node, key->as_string()) : nullptr;
      if (!child) return below ? ref_ops(*below, t, i + 1, F, k) : true;
      node = child;
      base = below;
      ++i;
    }
    return eval_term(*t.items[i], F, [&](const Value& key) {
      const Value* below = base ? base->find(key) : nullptr;
      const RuleNode* child = key.is_string() ? find_child(*node, key.as_string()) : nullptr;
      if (child) return walk(*child, below, t, i + 1, F, k);
      return below ? ref_ops(*below, t, i + 1, F, k) : true;
    });
  }

  static const RuleNode* find_child(const RuleNode& node, const std::string& name) {
    auto it = node.children.find(name);
    return it == node.children.end() ? nullptr : it->second.get();
  }

  const Value* base_at(const RuleNode& node) const {
    const Value* v = &data_;
    for (const auto& name : node.path) {
      v = v->find(name);
      if (!v) return nullptr;
    }
    return v;
  }

  // ---- virtual documents

  NodeCache& cache(const RuleNode& node) { return ctx_->nodes[static_cast<std::size_t>(node.id)]; }

  // The document at a node: its base document merged with everything the rules below it give.
  std::optional<Value> extent(const RuleNode& node, const Value* base) {
    NodeCache& c = cache(node);
    if (c.extent_state == State::Done) return c.extent;
    if (c.extent_state == State::Running)
      fail(RegoError::Code::Recursion, "rule " + node.display + " is recursive", Pos{});
    c.extent_state = State::Running;
    Builder b;
    collect(node, base, b);
    std::optional<Value> v = finish(b, node);
    if (v) checked(*v, rule_pos(node));
    NodeCache& after = cache(node);
    after.extent = v;
    after.extent_state = State::Done;
    return v;
  }

  static void put_single(Builder& b, const Value& v, const Evaluator& ev, const RuleNode& node) {
    if (b.single_from_base) return;
    if (b.single && *b.single != v) ev.conflict("object keys must be unique", rule_pos(node));
    b.single = v;
  }

  static Pos rule_pos(const RuleNode& node) {
    if (!node.suffix_rules.empty()) return node.suffix_rules[0]->pos;
    if (!node.value_rules.empty()) return node.value_rules[0]->pos;
    if (!node.multi_rules.empty()) return node.multi_rules[0]->pos;
    return Pos{};
  }

  void put_base(Builder& b, const Value& v, const RuleNode& node) {
    if (v.is_object()) {
      b.object_default = true;
      for (const auto& [key, val] : v.as_object()) put_base(b.kid(key), val, node);
      return;
    }
    // Where the base document and a rule give a value at one place, the base document's holds.
    b.single = v;
    b.single_from_base = true;
  }

  void collect(const RuleNode& node, const Value* base, Builder& b) {
    guard(rule_pos(node));
    b.object_default = b.object_default || !node.has_value_rules();
    if (base) put_base(b, *base, node);
    for (const auto& [name, child] : node.children) {
      if (child->is_function()) continue;
      const Value* below = base ? base->find(name) : nullptr;
      collect(*child, below, b.kid(Value(name)));
    }
    if (node.has_value_rules()) {
      auto v = rule_value(node);
      if (!node.multi_rules.empty()) {
        if (!b.multi) b.multi.emplace();
        if (v) b.multi->insert(v->as_set().begin(), v->as_set().end());
      } else if (v) {
        put_single(b, *v, *this, node);
      }
    }
    for (const ast::Rule* r : node.suffix_rules) collect_suffix(*r, node, b);
  }

  void collect_suffix(const ast::Rule& r, const RuleNode& node, Builder& b) {
    Running running(*this, node, r.pos);
    Frame F(r.num_slots);
    eval_body(r.body, 0, F, [&] {
      std::vector<Value> keys;
      return eval_list(r.head, r.suffix_start, r.head.size(), F, keys, [&] {
        Builder* at = &b;
        for (const auto& key : keys) {
          if (at->single) conflict("object keys must be unique", r.pos);
          at = &at->kid(key);
        }
        if (r.kind == ast::RuleKind::MultiValue) {
          return eval_term(*r.key, F, [&](const Value& v) {
            if (!at->multi) at->multi.emplace();
            at->multi->insert(v);
            return true;
          });
        }
        if (!r.value) {
          put_single(*at, Value(true), *this, node);
          return true;
        }
        return eval_term(*r.value, F, [&](const Value& v) {
          put_single(*at, v, *this, node);
          return true;
        });
      });
    });
  }

  std::optional<Value> finish(Builder& b, const RuleNode& node) {
    bool kids = !b.kids.empty();
    Pos pos = rule_pos(node);
    if (b.single) {
      if (kids) conflict("object keys must be unique", pos);
      if (b.multi && Value::set(*b.multi) != *b.single) conflict("object keys must be unique", pos);
      return b.single;
    }
    if (b.multi) {
      if (kids) conflict("object keys must be unique", pos);
      return Value::set(std::move(*b.multi));
    }
    if (!kids && !b.object_default) return std::nullopt;
    Value::Object o;
    for (auto& [key, kid] : b.kids)
      if (auto v = finish(*kid, node)) o.emplace(key, std::move(*v));
    return Value::object(std::move(o));
  }

  // The value the rules of a node give by themselves: a complete value or a set.
  std::optional<Value> rule_value(const RuleNode& node) {
    NodeCache& c = cache(node);
    if (c.value_state == State::Done) return c.value;
    if (c.value_state == State::Running)
      fail(RegoError::Code::Recursion, "rule " + node.display + " is recursive", rule_pos(node));
    c.value_state = State::Running;
    std::optional<Value> result = node.multi_rules.empty() ? single_value(node) : multi_value(node);
    NodeCache& after = cache(node);
    after.value = result;
    after.value_state = State::Done;
    return result;
  }

  // The set that the multi-value rules of a node give.
  Value multi_value(const RuleNode& node) {
    Value::Set members;
    for (const ast::Rule* r : node.multi_rules) {
      Frame F(r->num_slots);
      eval_body(r->body, 0, F, [&] {
        return eval_term(*r->key, F, [&](const Value& v) {
          members.insert(v);
          return true;
        });
      });
    }
    return Value::set(std::move(members));
  }

  // The value that the single-value rules of a node give, or its default.
  std::optional<Value> single_value(const RuleNode& node) {
    std::optional<Value> result;
    for (const ast::Rule* r : node.value_rules) {
      Frame F(r->num_slots);
      eval_chain(*r, F, [&](const Value& v) {
        if (result && *result != v)
          conflict("rule " + node.display + " produced conflicting values", r->pos);
        result = v;
        return true;
      });
    }
    if (!result) result = default_value(node.default_rule);
    return result;
  }

  // The value of a default rule or function; nullopt when there is none.
  std::optional<Value> default_value(const ast::Rule* r) {
    if (!r) return std::nullopt;
    Frame F(r->num_slots);
    return eval_one(*r->value, F);
  }

  const CompiledPolicy& policy_;
  const Value& data_;
  const EvalOptions& options_;
  Context root_ctx_;
  Context* ctx_ = nullptr;
  std::uintptr_t stack_floor_ = 0;  // guard() stops evaluation below this address
  std::vector<int> trail_;          // the slots bound by bind() and not yet unbound, in order
  std::vector<char> running_;
};

}  // namespace

RegoResult<std::vector<QueryRow>> evaluate(const CompiledPolicy& policy, const CompiledQuery& query,
                                           const Value& data, const std::optional<Value>& input,
                                           const EvalOptions& options) {
  try {
    Evaluator ev(policy, data, input, options);
    return ev.run(query);
  } catch (const EvalFailure& f) {
    return std::unexpected(f.error);
  }
}

}  // namespace parlanx::policy::rego
