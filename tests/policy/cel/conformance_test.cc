// The CEL conformance suite shipped by @bufbuild/cel-spec (interop/cel/conformance.mjs dumps
// it as JSON), run case by case. Prints the pass rate of every file of the suite and requires
// the files an authorisation policy over claims relies on to pass in full. A case is skipped
// only for a reason listed with it: it needs the suite's own protobuf message types (this
// evaluator has no protobuf type registry) or a statically deduced type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/document.h"
#include "policy/cel/program.h"
#include "policy/cel/time_values.h"
#include "support/process.h"

namespace parlanx::policy::cel {
namespace {

using nlohmann::json;

// Matched by exact spelling against the name of each top-level suite in the data. Files not listed
// here still run and appear in the table, but their failures do not fail the test.
const std::set<std::string> kRequiredFiles = {"basic", "comparisons", "logic",       "fields",
                                              "lists", "string",      "conversions", "macros"};

json load_suite() {
  const std::string cmd =
      "node '" + std::string(PARLANX_SOURCE_DIR) + "/interop/cel/conformance.mjs'";
  // With exceptions turned off, output that is not JSON gives a discarded value instead of a
  // throw. The is_object check in the test catches that and prints the hint about npm.
  return json::parse(test_support::run_shell(cmd).output, nullptr, false);
}

// Takes both the standard and the URL-safe alphabet, skips characters outside them and stops at
// the first padding sign. For "TWE=", T and W (19, 22) give 12 bits, of which the top 8 are 77,
// 'M'. E (4) makes 10 pending bits, whose top 8 are 97, 'a', and the 2 left over are dropped.
std::string base64_decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto p = kAlphabet.find(c == '-' ? '+' : c == '_' ? '/' : c);
    if (p == std::string::npos) continue;
    // Bits already written are not cleared. They shift out of the top of the unsigned value, and
    // the mask below removes those still present. At most 12 bits are pending at a time.
    bits = (bits << 6) | static_cast<unsigned>(p);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// Thrown when a value in the case needs something this evaluator does not have.
struct NeedsRegistry {
  // Becomes the detail of a Skip outcome. The type does not derive from std::exception, so the
  // handler in walk would not catch it: conversions that may throw it must stay inside the try
  // blocks of run_case.
  std::string reason;
};

// google.protobuf.Value in its JSON form: numbers are doubles.
Value from_struct_json(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return Value::null();
    case json::value_t::boolean:
      return Value::boolean(j.get<bool>());
    case json::value_t::string:
      return Value::string(j.get<std::string>());
    case json::value_t::array: {
      ListValue l;
      for (const auto& e : j) l.push_back(from_struct_json(e));
      return Value::list(std::move(l));
    }
    case json::value_t::object: {
      std::vector<MapValue::Entry> entries;
      for (auto it = j.begin(); it != j.end(); ++it)
        entries.emplace_back(Value::string(it.key()), from_struct_json(it.value()));
      return Value::map(*MapValue::make(std::move(entries)));
    }
    default:
      // The parser keeps 1 as an integer, so the conversion is forced here: 1 becomes the double
      // 1.0, which same() tells apart from the int 1.
      return Value::dbl(j.get<double>());
  }
}

// Protobuf JSON writes 64-bit integers as strings, because many JSON readers hold numbers as
// doubles and would lose digits; plain numbers are accepted as well. Text that is not a number, or
// is out of range, makes stoll throw, which walk records as a failed case.
std::int64_t json_int(const json& j) {
  return j.is_string() ? std::stoll(j.get<std::string>()) : j.get<std::int64_t>();
}
std::uint64_t json_uint(const json& j) {
  return j.is_string() ? std::stoull(j.get<std::string>()) : j.get<std::uint64_t>();
}
double json_double(const json& j) {
  if (j.is_string()) {
    const auto s = j.get<std::string>();
    // JSON has no number literal for NaN or the infinities, so they arrive as these strings.
    if (s == "NaN") return std::nan("");
    if (s == "Infinity") return INFINITY;
    if (s == "-Infinity") return -INFINITY;
    return std::stod(s);
  }
  return j.get<double>();
}

// An Any in protobuf JSON form, for the well-known types.
Value from_any_json(const json& j) {
  const std::string type = j.value("@type", "");
  // Keeps what follows the last slash, so "host/google.protobuf.Int64Value" gives
  // "google.protobuf.Int64Value". With no slash, rfind returns npos, npos + 1 wraps to 0 and the
  // whole string is kept.
  const std::string name = type.substr(type.rfind('/') + 1);
  // A missing "value" leaves a null here, which the wrapper types below turn into their default:
  // false, an empty string or zero. Duration and Timestamp have no such default, and reading a
  // string from null throws.
  const json& v = j.contains("value") ? j["value"] : json();
  if (name == "google.protobuf.Duration")
    return Value::duration(*parse_duration(v.get<std::string>()));
  if (name == "google.protobuf.Timestamp")
    return Value::timestamp(*parse_timestamp(v.get<std::string>()));
  if (name == "google.protobuf.BoolValue")
    return Value::boolean(v.is_null() ? false : v.get<bool>());
  if (name == "google.protobuf.StringValue")
    return Value::string(v.is_null() ? "" : v.get<std::string>());
  if (name == "google.protobuf.BytesValue")
    return Value::bytes(v.is_null() ? "" : base64_decode(v.get<std::string>()));
  // Both widths give the same 64-bit kind, as CEL has a single signed integer type. The unsigned
  // pair below works the same way.
  if (name == "google.protobuf.Int32Value" || name == "google.protobuf.Int64Value")
    return Value::int64(v.is_null() ? 0 : json_int(v));
  if (name == "google.protobuf.UInt32Value" || name == "google.protobuf.UInt64Value")
    return Value::uint64(v.is_null() ? 0 : json_uint(v));
  if (name == "google.protobuf.FloatValue" || name == "google.protobuf.DoubleValue")
    return Value::dbl(v.is_null() ? 0 : json_double(v));
  if (name == "google.protobuf.Value" || name == "google.protobuf.Struct" ||
      name == "google.protobuf.ListValue")
    return from_struct_json(v);
  throw NeedsRegistry{"needs the protobuf message type " + name};
}

// A cel.expr.Value in protobuf JSON form.
Value from_value_json(const json& j) {
  if (j.contains("nullValue")) return Value::null();
  if (j.contains("boolValue")) return Value::boolean(j["boolValue"].get<bool>());
  if (j.contains("int64Value")) return Value::int64(json_int(j["int64Value"]));
  if (j.contains("uint64Value")) return Value::uint64(json_uint(j["uint64Value"]));
  if (j.contains("doubleValue")) return Value::dbl(json_double(j["doubleValue"]));
  if (j.contains("stringValue")) return Value::string(j["stringValue"].get<std::string>());
  if (j.contains("bytesValue"))
    return Value::bytes(base64_decode(j["bytesValue"].get<std::string>()));
  if (j.contains("listValue")) {
    ListValue l;
    // Protobuf JSON may leave out an empty repeated field, so a missing "values" means an empty
    // list. The map branch treats "entries" the same way.
    for (const auto& e : j["listValue"].value("values", json::array()))
      l.push_back(from_value_json(e));
    return Value::list(std::move(l));
  }
  if (j.contains("mapValue")) {
    std::vector<MapValue::Entry> entries;
    for (const auto& e : j["mapValue"].value("entries", json::array()))
      entries.emplace_back(from_value_json(e["key"]), from_value_json(e["value"]));
    return Value::map(*MapValue::make(std::move(entries)));
  }
  if (j.contains("typeValue")) {
    // Type names must outlive the value; keep every name seen.
    static std::set<std::string> names;
    // Nodes of a std::set do not move when others are inserted, so a name handed out earlier stays
    // valid as the set grows. A repeated name reuses the stored one.
    return Value::type(*names.insert(j["typeValue"].get<std::string>()).first);
  }
  if (j.contains("objectValue")) return from_any_json(j["objectValue"]);
  if (j.contains("enumValue"))
    throw NeedsRegistry{"needs the protobuf enum type " +
                        j["enumValue"].value("type", std::string("?"))};
  // A value with none of the keys above reads as null.
  return Value::null();
}

// Exact sameness for comparing results: kinds must agree (1 is not 1u), NaN matches NaN.
bool same(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Checked first, so the accessors below are called on the right kind for both sides, and values
  // that differ only in numeric type do not match.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Double:
      // NaN is unequal to itself under ==, so without the first test a case that expects NaN could
      // not pass.
      return (std::isnan(a.as_double()) && std::isnan(b.as_double())) ||
             a.as_double() == b.as_double();
    case K::List: {
      if (a.as_list().size() != b.as_list().size()) return false;
      for (std::size_t i = 0; i < a.as_list().size(); ++i) {
        if (!same(a.as_list()[i], b.as_list()[i])) return false;
      }
      return true;
    }
    case K::Map: {
      // With equal sizes and distinct keys, finding each entry of a in b is enough; no second pass
      // from b to a is needed.
      if (a.as_map().size() != b.as_map().size()) return false;
      for (const auto& [k, v] : a.as_map().entries()) {
        bool found = false;
        // Keys are searched for with same() rather than a map lookup, so the key 1 does not match
        // 1u. Order plays no part. The search ends at the matching key, whose value then decides.
        for (const auto& [k2, v2] : b.as_map().entries()) {
          if (same(k, k2)) {
            found = same(v, v2);
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    default:
      return equals(a, b);
  }
}

// The kind has no default value, so walk must assign an outcome, from run_case or from its
// handler, before reading it.
struct Outcome {
  enum Kind { Pass, Fail, Skip } kind;
  std::string detail;
};

// The message and enum types of the suite's .proto files, by full and by simple name.
struct RegistryTypes {
  std::vector<std::string> full;
  // Group 1 captures the name that matched, which run_case quotes in the reason for skipping.
  std::regex any_name;
};

RegistryTypes registry_types(const json& types) {
  RegistryTypes r;
  std::string alternation;
  std::set<std::string> simple;
  for (const auto& t : types) {
    const auto name = t.get<std::string>();
    r.full.push_back(name);
    // The last one or two parts, as a case may write TestAllTypes.NestedEnum.
    const auto last = name.rfind('.');
    // Without a dot, last is npos and last + 1 wraps to 0, so the whole name is used. The set
    // merges simple names shared by several types.
    simple.insert(name.substr(last + 1));
  }
  for (const auto& s : simple) alternation += (alternation.empty() ? "" : "|") + s;
  // The word boundaries keep a type name from matching inside a longer identifier: Foo is found in
  // "a.Foo{}" but not in "FooBar".
  r.any_name = std::regex("\\b(" + alternation + ")\\b");
  return r;
}

// The skip tests come before compiling, so a case this evaluator cannot express is not counted as
// a failure. After that the order is: declare variables and bind values, compile, evaluate, then
// compare with the expected error or value.
Outcome run_case(const json& t, const RegistryTypes& registry) {
  const json& o = t["original"];
  const std::string expr = o["expr"].get<std::string>();
  std::smatch m;
  if (std::regex_search(expr, m, registry.any_name))
    return {Outcome::Skip,
            "needs the protobuf message type " + m[1].str() + " of the suite's .proto files"};
  if (o.value("checkOnly", false))
    return {Outcome::Skip, "checks only the statically deduced type"};
  if (o.contains("typedResult")) return {Outcome::Skip, "expects a statically deduced type"};

  CompileOptions options;
  options.container = o.value("container", "");
  options.check = !o.value("disableCheck", false);
  Activation activation;
  try {
    for (const auto& d : o.value("typeEnv", json::array())) {
      if (d.contains("ident")) options.variables.push_back(d["name"].get<std::string>());
    }
    const json bindings = o.value("bindings", json::object());
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
      // Bound names are declared too, so an expression can use a binding that typeEnv does not
      // list. A name may therefore be added twice.
      options.variables.push_back(it.key());
      activation.set(it.key(), from_value_json(it.value()["value"]));
    }
  } catch (const NeedsRegistry& n) {
    return {Outcome::Skip, n.reason};
  }

  auto program = compile(expr, options);
  // Returns before evalError is looked at, so an expected error has to come from evaluation; a
  // compile error fails the case.
  if (!program) return {Outcome::Fail, "compile error: " + program.error().text()};
  auto result = (*program)->evaluate(activation);
  // Asks just for some error. The expected message is not compared.
  if (o.contains("evalError")) {
    if (result) return {Outcome::Fail, "expected an error, got " + result->debug_string()};
    return {Outcome::Pass, ""};
  }
  // A case that states no value expects the expression to give true.
  Value expected = Value::boolean(true);
  try {
    if (o.contains("value")) {
      expected = from_value_json(o["value"]);
    }
  } catch (const NeedsRegistry& n) {
    return {Outcome::Skip, n.reason};
  }
  // Tested after the expected value is converted, so a case whose expected value needs the
  // registry is skipped instead of failed, and the message can show what was expected.
  if (!result)
    return {Outcome::Fail,
            "evaluation error: " + result.error().text() + "; expected " + expected.debug_string()};
  if (!same(*result, expected))
    return {Outcome::Fail,
            "got " + result->debug_string() + ", expected " + expected.debug_string()};
  return {Outcome::Pass, ""};
}

// One tally covers a whole top-level file: walk passes the same object down to the nested suites.
struct FileTally {
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> failures, skips;
};

// Runs the tests of this suite, then recurses into its nested suites. The path grows on the way
// down, so a reported name reads file/section/case.
void walk(const json& suite, const std::string& path, const RegistryTypes& registry,
          FileTally& tally) {
  for (const auto& t : suite.value("tests", json::array())) {
    const std::string name = path + "/" + t["original"].value("name", std::string("?"));
    Outcome out;
    try {
      out = run_case(t, registry);
    } catch (const std::exception& e) {
      // A throw from reading the JSON or converting a number counts as a failure of this case, and
      // the rest of the suite still runs.
      out = {Outcome::Fail, std::string("runner error: ") + e.what()};
    }
    const std::string line =
        name + "  [" + t["original"]["expr"].get<std::string>() + "]: " + out.detail;
    switch (out.kind) {
      case Outcome::Pass:
        ++tally.passed;
        break;
      case Outcome::Fail:
        ++tally.failed;
        tally.failures.push_back(line);
        break;
      case Outcome::Skip:
        ++tally.skipped;
        tally.skips.push_back(line);
        break;
    }
  }
  for (const auto& s : suite.value("suites", json::array()))
    walk(s, path + "/" + s.value("name", std::string("?")), registry, tally);
}

TEST(CelConformance, SuiteOfCelSpec) {
  const json data = load_suite();
  ASSERT_TRUE(data.is_object() && data.contains("suite"))
      << "could not read the conformance suite (run `npm ci` in interop/)";
  const RegistryTypes registry = registry_types(data["types"]);
  const bool verbose = std::getenv("CEL_CONFORMANCE_VERBOSE") != nullptr;

  std::ostringstream table;
  char row[160];
  std::snprintf(row, sizeof(row), "%-16s %7s %7s %8s %9s\n", "file", "passed", "failed", "skipped",
                "pass rate");
  table << "\nCEL conformance (@bufbuild/cel-spec)\n" << row;
  int total_passed = 0, total_failed = 0, total_skipped = 0;
  std::map<std::string, FileTally> tallies;
  for (const auto& file : data["suite"]["suites"]) {
    const std::string name = file["name"].get<std::string>();
    // References into a std::map stay valid when other keys are added. The tallies are kept after
    // the loop because the details are printed below the table.
    FileTally& tally = tallies[name];
    walk(file, name, registry, tally);
    // Skipped cases are left out of the rate: 8 passed, 2 failed and 5 skipped give 80.0%.
    const int run = tally.passed + tally.failed;
    char rate[16] = "      -";  // nothing ran: every case was skipped
    if (run > 0) std::snprintf(rate, sizeof(rate), "%6.1f%%", 100.0 * tally.passed / run);
    std::snprintf(row, sizeof(row), "%-16s %7d %7d %8d %9s%s\n", name.c_str(), tally.passed,
                  tally.failed, tally.skipped, rate,
                  kRequiredFiles.count(name) ? "  (required)" : "");
    table << row;
    total_passed += tally.passed;
    total_failed += tally.failed;
    total_skipped += tally.skipped;
  }
  // The max keeps the divisor at 1 or more, so a run in which all cases were skipped prints 0.0%
  // rather than dividing by zero.
  std::snprintf(row, sizeof(row), "%-16s %7d %7d %8d %8.1f%%\n", "total", total_passed,
                total_failed, total_skipped,
                100.0 * total_passed / std::max(1, total_passed + total_failed));
  table << row;
  // Printed before the expectations, so the table is there when the test fails too.
  std::cout << table.str();

  for (const auto& [name, tally] : tallies) {
    const bool required = kRequiredFiles.count(name) > 0;
    // Skips do not fail a required file, so they are listed with their reasons to keep them in
    // view.
    if (required && !tally.skips.empty()) {
      std::cout << "\nSkipped in " << name << ":\n";
      for (const auto& s : tally.skips) std::cout << "  " << s << "\n";
    }
    if (required || verbose) {
      for (const auto& f : tally.failures) std::cout << "  FAILED " << f << "\n";
    }
    if (required) {
      EXPECT_EQ(tally.failed, 0) << name << " must pass in full";
    }
  }
}

}  // namespace
}  // namespace parlanx::policy::cel
