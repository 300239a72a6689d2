#pragma once
// The evaluation tree a compiled program runs, and the table of standard functions.
//
// compile() turns the syntax tree into Nodes with every name and function resolved as far as
// the environment allows; evaluate() walks the Nodes. Both share the overload table below, so
// what the checker refuses is exactly what could never dispatch at run time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/cel/ast.h"
#include "policy/cel/value.h"

namespace re2 {
class RE2;
}

namespace parlanx::policy::cel::plan {

struct Node;

/// The parameter kinds of an overload: a value kind, any value, or any number.
enum class Param : std::uint8_t {
  Null,
  Bool,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  List,
  Map,
  Type,
  Timestamp,
  Duration,
  Any,
  Number,
};
// The kinds of values keep their Value::Kind numbers, so that a value's kind is a Param.
static_assert(static_cast<int>(Param::Null) == static_cast<int>(Value::Kind::Null) &&
              static_cast<int>(Param::Duration) == static_cast<int>(Value::Kind::Duration));

using Impl = Value (*)(const Value* args, const Node& call);

struct Overload {
  std::uint8_t arity = 0;  // the receiver of a receiver-style call counts as the first argument
  std::array<Param, 3> params{};
  Param result = Param::Any;  // Any: not known before evaluation
  Impl impl = nullptr;
};

struct Function {
  std::string_view name;
  bool global = true;     // callable as name(args)
  bool receiver = false;  // callable as target.name(args)
  std::span<const Overload> overloads;
};

/// find_function gives the standard function or operator called `name` ("size", "_+_").
const Function* find_function(std::string_view name);

bool param_accepts(Param p, Value::Kind k);

/// no_overload is the error of a call that matched no overload of `name`.
Value no_overload(std::string_view name, const Value* args, std::size_t n);

/// The well-known protobuf messages a message expression may build; they evaluate straight to
/// the CEL values they stand for (google.protobuf.Int32Value{value: 1} is the int 1). An Any
/// can be written but not unpacked: that needs a registry of message types, which CEL
/// programs here do not have, so building one is an evaluation error.
enum class WellKnown : std::uint8_t {
  BoolValue,
  BytesValue,
  DoubleValue,
  FloatValue,
  Int32Value,
  Int64Value,
  StringValue,
  UInt32Value,
  UInt64Value,
  Value,
  Struct,
  ListValue,
  Duration,
  Timestamp,
  Any,
};
std::optional<WellKnown> find_well_known(std::string_view full_name);
/// well_known_field_kind is the kind a field of the message takes, or nullopt when there is no
/// such field; Param::Any for fields that take any value (google.protobuf.Value).
std::optional<Param> well_known_field(WellKnown type, std::string_view field);
Param well_known_result(WellKnown type);
Value build_well_known(WellKnown type, const std::vector<std::string>& fields, const Value* values);

/// A way to read a dotted name at run time: the variable, then fields selected from it.
struct Candidate {
  std::string variable;
  std::vector<std::string> selects;
};

enum class Op : std::uint8_t {
  Const,          // constant
  Fail,           // constant holds the error to produce
  Var,            // the variable `name`
  Resolve,        // the first of `candidates` that is bound; `name` for the message
  Local,          // comprehension variable in `slot`
  Select,         // kids[0].name
  Has,            // has(kids[0].name)
  Call,           // function(kids...)
  And,            // kids[0] && kids[1]
  Or,             // kids[0] || kids[1]
  Cond,           // kids[0] ? kids[1] : kids[2]
  List,           // [kids...]
  Map,            // {kids[0]: kids[1], ...}
  Struct,         // well_known{fields[i]: kids[i]}
  Comprehension,  // kids[0] is the range; the loop variable lives in `slot`
};

struct Node {
  Op op = Op::Const;
  ast::Macro macro = ast::Macro::All;
  WellKnown well_known = WellKnown::Value;
  std::uint32_t slot = 0;
  const Function* function = nullptr;
  Value constant;
  std::string name;
  std::vector<Candidate> candidates;
  std::vector<std::string> fields;
  std::vector<std::unique_ptr<Node>> kids;
  std::shared_ptr<const re2::RE2> regex;  // matches() with a constant pattern
};

}  // namespace parlanx::policy::cel::plan
