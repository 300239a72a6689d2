// Evaluation of a compiled program: a walk over its plan Nodes.
#include <span>

#include "policy/cel/eval.h"

namespace parlanx::policy::cel::plan {

namespace {

// Failures come back as error values, so the caller must test the result before selecting further.
// A map without the field and a target that is no map give different messages.
Value select_field(const Value& target, const std::string& field) {
  if (target.kind() == Value::Kind::Map) {
    if (const Value* v = target.as_map().find(field)) return *v;
    return Value::error("no such key: '" + field + "'");
  }
  return Value::error("type '" + std::string(target.type_name()) +
                      "' does not support field selection");
}

// Recursive walk in which failure travels as an ordinary Value: a case that needs an operand tests
// is_error first and hands the error up. The only state it changes is locals_, through which
// comprehensions pass the current element to their bodies.
class Evaluator {
 public:
  Evaluator(const Activation& activation, std::span<Value> locals)
      : activation_(activation), locals_(locals) {}

  Value eval(const Node& n) {
    switch (n.op) {
      case Op::Const:
      case Op::Fail:
        return n.constant;
      case Op::Var:
        if (const Value* v = activation_.find(n.name)) return *v;
        return Value::error("no value bound to variable '" + n.name + "'");
      case Op::Resolve:
        return resolve(n);
      case Op::Local:
        // The slot holds an element only while the comprehension that owns it runs its body, so a
        // Local node makes sense only beneath that comprehension.
        return locals_[n.slot];
      case Op::Select: {
        Value target = eval(*n.kids[0]);
        if (target.is_error()) return target;
        return select_field(target, n.name);
      }
      case Op::Has: {
        Value target = eval(*n.kids[0]);
        if (target.is_error()) return target;
        if (target.kind() != Value::Kind::Map)
          return Value::error("type '" + std::string(target.type_name()) +
                              "' does not support field presence tests");
        return Value::boolean(target.as_map().find(n.name) != nullptr);
      }
      case Op::Call:
        return call(n);
      case Op::And:
        return logical(n, true);
      case Op::Or:
        return logical(n, false);
      case Op::Cond: {
        Value cond = eval(*n.kids[0]);
        if (cond.is_error()) return cond;
        if (!cond.is_bool()) return no_overload("_?_:_", &cond, 1);
        // Just the chosen branch is evaluated, kids[1] for true and kids[2] for false, so an error
        // in the other one never shows.
        return eval(*n.kids[cond.as_bool() ? 1 : 2]);
      }
      case Op::List: {
        ListValue out;
        out.reserve(n.kids.size());
        for (const auto& k : n.kids) {
          Value v = eval(*k);
          if (v.is_error()) return v;
          out.push_back(std::move(v));
        }
        return Value::list(std::move(out));
      }
      case Op::Map: {
        std::vector<MapValue::Entry> entries;
        entries.reserve(n.kids.size() / 2);
        // Keys and values alternate in kids: entry i / 2 has its key at i and its value at i + 1.
        for (std::size_t i = 0; i + 1 < n.kids.size(); i += 2) {
          Value k = eval(*n.kids[i]);
          if (k.is_error()) return k;
          Value v = eval(*n.kids[i + 1]);
          if (v.is_error()) return v;
          entries.emplace_back(std::move(k), std::move(v));
        }
        // make can refuse the entries; its message then becomes the result of the expression.
        auto m = MapValue::make(std::move(entries));
        if (!m) return Value::error(m.error());
        return Value::map(*std::move(m));
      }
      case Op::Struct: {
        std::vector<Value> values;
        values.reserve(n.kids.size());
        for (const auto& k : n.kids) {
          Value v = eval(*k);
          if (v.is_error()) return v;
          values.push_back(std::move(v));
        }
        // values[i] belongs to n.fields[i]; build_well_known relies on this pairing.
        return build_well_known(n.well_known, n.fields, values.data());
      }
      case Op::Comprehension:
        return comprehension(n);
    }
    return Value::error("unknown node");
  }

 private:
  // Candidates are tried in their stored order and the first one whose variable is bound settles
  // the result. If "a.b" is bound but has no key "c", the missing key is the answer, and later
  // candidates are not consulted.
  Value resolve(const Node& n) {
    for (const auto& c : n.candidates) {
      const Value* v = activation_.find(c.variable);
      if (v == nullptr) continue;
      Value out = *v;
      for (const auto& field : c.selects) {
        out = select_field(out, field);
        if (out.is_error()) break;
      }
      return out;
    }
    return Value::error("undeclared reference to '" + n.name + "'");
  }

  // Evaluates all arguments from left to right, stopping at the first error, then picks the first
  // overload whose arity and parameter kinds fit. The implementations rely on this check and read
  // their arguments without testing kinds. A Call node must have at most three kids, the size of
  // args.
  Value call(const Node& n) {
    Value args[3];
    const std::size_t count = n.kids.size();
    for (std::size_t i = 0; i < count; ++i) {
      args[i] = eval(*n.kids[i]);
      if (args[i].is_error()) return args[i];
    }
    for (const auto& o : n.function->overloads) {
      if (o.arity != count) continue;
      bool ok = true;
      for (std::size_t i = 0; i < count && ok; ++i) ok = param_accepts(o.params[i], args[i].kind());
      if (ok) return o.impl(args, n);
    }
    return no_overload(n.function->name, args, count);
  }

  // && and || are commutative: an operand that decides the result wins over an error or a
  // non-boolean on the other side.
  Value logical(const Node& n, bool is_and) {
    // The deciding value is the one that differs from is_and: false for &&, true for ||. If the
    // left side decides, the right one is not evaluated.
    Value l = eval(*n.kids[0]);
    if (l.is_bool() && l.as_bool() != is_and) return l;
    Value r = eval(*n.kids[1]);
    if (r.is_bool() && r.as_bool() != is_and) return r;
    // Neither side decided, so two booleans here are both equal to is_and and either one is the
    // result.
    if (l.is_bool() && r.is_bool()) return l;
    // With both sides unusable, the left one is looked at first.
    const Value& bad = l.is_bool() ? r : l;
    if (bad.is_error()) return bad;
    Value pair[2] = {l, r};
    return no_overload(is_and ? "_&&_" : "_||_", pair, 2);
  }

  Value comprehension(const Node& n) {
    // list and map below point into range, so it has to stay alive and unchanged until the loop
    // ends.
    Value range = eval(*n.kids[0]);
    if (range.is_error()) return range;
    const ListValue* list = nullptr;
    const MapValue* map = nullptr;
    if (range.kind() == Value::Kind::List)
      list = &range.as_list();
    else if (range.kind() == Value::Kind::Map)
      map = &range.as_map();
    else
      return Value::error("expression of type '" + std::string(range.type_name()) +
                          "' cannot be iterated");
    const std::size_t count = list ? list->size() : map->size();
    // Iterating a map visits its keys, not its values.
    auto item = [&](std::size_t i) -> const Value& {
      return list ? (*list)[i] : map->entries()[i].first;
    };
    // The body reads the element through this slot. Nested comprehensions need slots of their own,
    // or the inner loop would overwrite the outer element.
    Value& var = locals_[n.slot];
    const Node& body = *n.kids[1];

    switch (n.macro) {
      case ast::Macro::All:
      // decisive is the body result that ends the loop: true for exists, false for all.
      case ast::Macro::Exists: {
        // Like a chain of && (all) or || (exists): a deciding element wins over errors.
        const bool decisive = n.macro == ast::Macro::Exists;
        Value failure;
        bool failed = false;
        for (std::size_t i = 0; i < count; ++i) {
          var = item(i);
          Value r = eval(body);
          if (r.is_bool()) {
            if (r.as_bool() == decisive) return r;
          } else if (!failed) {
            failed = true;
            failure = r.is_error() ? r : no_overload(decisive ? "_||_" : "_&&_", &r, 1);
          }
        }
        // An empty range gives true for all and false for exists.
        return failed ? failure : Value::boolean(!decisive);
      }
      // There is no early exit at the second hit, so an error in any later element still becomes
      // the result.
      case ast::Macro::ExistsOne: {
        std::size_t hits = 0;
        for (std::size_t i = 0; i < count; ++i) {
          var = item(i);
          Value r = eval(body);
          if (r.is_error()) return r;
          if (!r.is_bool()) return no_overload("exists_one", &r, 1);
          hits += r.as_bool() ? 1 : 0;
        }
        return Value::boolean(hits == 1);
      }
      case ast::Macro::Map:
      case ast::Macro::MapFilter:
      case ast::Macro::Filter: {
        ListValue out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          var = item(i);
          // For MapFilter and Filter kids[1] is the predicate; the value to collect, for Map and
          // MapFilter, is the last kid.
          if (n.macro != ast::Macro::Map) {
            Value keep = eval(body);
            if (keep.is_error()) return keep;
            if (!keep.is_bool())
              return no_overload(n.macro == ast::Macro::Filter ? "filter" : "map", &keep, 1);
            if (!keep.as_bool()) continue;
            if (n.macro == ast::Macro::Filter) {
              out.push_back(item(i));
              continue;
            }
          }
          Value v = eval(*n.kids.back());
          if (v.is_error()) return v;
          out.push_back(std::move(v));
        }
        return Value::list(std::move(out));
      }
    }
    return Value::error("unknown macro");
  }

  const Activation& activation_;
  std::span<Value> locals_;
};

}  // namespace

// The walk writes into locals, so evaluations that run at the same time need separate buffers,
// even for the same plan.
Value evaluate(const Node& root, const Activation& activation, std::span<Value> locals) {
  Evaluator e(activation, locals);
  return e.eval(root);
}

}  // namespace parlanx::policy::cel::plan
