/*
 * Drives the policy engine through its public calls: load policy text, set input and data as JSON,
 * run a query, then compare the answer or error with a table of expected ones. Most tests build an
 * engine with with_policy, and decide adds the step of replacing the input before asking for the
 * allow decision. Policies and input stay in the engine between calls, so within a test the order
 * of calls matters. Failures come back as values whose code, text or location is checked.
 */
#include "policy/rego/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace parlanx::policy::rego {
namespace {

// The two allow rules are alternatives: a listed role or the one subject name is enough. The
// default turns "no rule matched" into false, so the query stays defined even for claims without
// roles or sub.
constexpr std::string_view kAuthPolicy = R"(package kova.auth

import rego.v1

default allow := false

admin_roles := {"admin", "operator"}

allow if {
	some role in input.claims.roles
	role in admin_roles
}

allow if input.claims.sub == "svc-backup"
)";

// Loads the text under the fixed name kova/auth.rego, which error positions then carry, whatever
// package the text declares. It uses EXPECT because ASSERT can't return from a function with a
// result; after a failed load the test goes on with the engine as it is.
Engine with_policy(std::string_view text) {
  Engine e;
  auto r = e.add_policy("kova/auth.rego", text);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return e;
}

// Replaces the input, then asks for data.kova.auth.allow, so the engine needs a policy in package
// kova.auth. Rejected JSON comes back as the error and no query runs, which keeps bad input
// distinct from a plain false.
RegoResult<bool> decide(Engine& e, std::string_view input_json) {
  auto r = e.set_input_json(input_json);
  if (!r) return std::unexpected(r.error());
  return e.eval_bool_query("data.kova.auth.allow");
}

TEST(RegoEngine, DecidesOverClaims) {
  Engine e = with_policy(kAuthPolicy);
  const struct {
    std::string_view input;
    bool allow;
  } kCases[] = {
      {R"({"claims": {"sub": "alice", "roles": ["reader", "admin"]}})", true},
      {R"({"claims": {"sub": "bob", "roles": ["reader"]}})", false},
      {R"({"claims": {"sub": "svc-backup"}})", true},
      {R"({"claims": {}})", false},
      {R"({"claims": {"roles": "admin"}})", false},  // not a list: no role to iterate
  };
  // One engine serves all rows, so each input must fully replace the last. The row with empty
  // claims follows the svc-backup row: a sub left over from it would turn the expected false into
  // true.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto r = decide(e, c.input);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.allow);
  }
}

// A boolean query accepts one row holding one expression whose value is a boolean. The rows break
// this in turn: no value, a string, two rows from iterating a two-element array, and two
// expressions in one query. The error column is a substring of the message.
TEST(RegoEngine, BoolQueryRequiresExactlyOneBoolean) {
  const struct {
    std::string_view policy;
    std::string_view query;
    std::string_view error;
  } kCases[] = {
      {"package kova.auth\nallow if input.claims.admin", "data.kova.auth.allow",
       "query is undefined"},
      {"package other\nallow := true", "data.kova.auth.allow", "query is undefined"},
      {"package kova.auth\nallow := \"yes\"", "data.kova.auth.allow",
       "query result is string, not boolean"},
      {"package kova.auth\nallow := [true, true]", "data.kova.auth.allow[_]",
       "query produced 2 results"},
      {"package kova.auth\nallow := true", "data.kova.auth.allow; true", "exactly one expression"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.policy);
    Engine e = with_policy(c.policy);
    ASSERT_TRUE(e.set_input_json(R"({"claims": {}})").has_value());
    auto r = e.eval_bool_query(c.query);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // A false value is a result of its own, not an undefined query.
  Engine e = with_policy("package kova.auth\nallow := false");
  // No input was set on this engine, and a constant rule doesn't need one. The result equals plain
  // false only if it holds a value, so an error would fail this check.
  EXPECT_EQ(e.eval_bool_query("data.kova.auth.allow"), false);
}

// Some rows pin precedence. In (1 + 2) * 3 - 7 % 3 / 2 the operators % and / run left to right
// before the minus: 9 - 1 / 2 is 8.5. In {1, 2} | {3} & {3, 4} the & binds tighter, giving {1, 2}
// | {3}; the other order would give {3}. The last row joins a surrogate pair into one character.
TEST(RegoEngine, Syntax) {
  const struct {
    std::string_view body;  // rules of package t; the query is data.t.p
    std::string_view want;  // the value as Rego text
  } kCases[] = {
      {"p := `raw \\n`", R"("raw \\n")"},
      {"# comment\np := 1 # trailing", "1"},
      {"p if {\n  x := 1 +\n    2\n  x == 3\n}", "true"},
      {"p := contains(\"abc\", \"b\")", "true"},
      {"p := (1 + 2) * 3 - 7 % 3 / 2", "8.5"},
      {"p := -x if x := 2", "-2"},
      {"p := {1, 2} | {3} & {3, 4}", "{1, 2, 3}"},
      {"p := [k | some k, v in {\"a\": 1, \"b\": 2}; v > 1]", R"(["b"])"},
      {"f(x) := \"neg\" if x < 0\nelse := \"pos\"\np := [f(-1), f(1)]", R"(["neg", "pos"])"},
      {"p := [x | x := [1, 2][_]; x > 1] if true", "[2]"},
      {"p := {\"a\": {\"b\": [1]}}.a.b[0]", "1"},
      {"p := \"\\u00e9\\ud83d\\ude00\"", "\"\u00e9\U0001F600\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    Engine e = with_policy("package t\n" + std::string(c.body));
    auto rows = e.eval_query("x := data.t.p");
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].binding("x")->to_rego(), c.want);
  }
  // Two literals on one line need a semicolon.
  auto r = Engine().add_policy("t.rego", "package t\np if { x := 1 y := 2 }");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find(
                "t.rego:2:15: rego_parse_error: unexpected 'y', expected ; or new line"),
            std::string::npos)
      << r.error().text();
}

TEST(RegoEngine, CompileErrorsNameThePlaceAndKeepThePolicy) {
  const struct {
    std::string_view text;
    std::string_view want;
  } kCases[] = {
      {"package kova.auth\nallow if {\n  input.x ==\n}", "kova/auth.rego:4:1: rego_parse_error"},
      {"package kova.auth\nallow { true }",
       "kova/auth.rego:2:7: rego_parse_error: `if` keyword is required"},
      {"package kova.auth\nallow if {\n  x > 1\n}",
       "kova/auth.rego:3:3: rego_unsafe_var_error: var x is unsafe"},
      {"package kova.auth\nallow if not y", "rego_unsafe_var_error: var y is unsafe"},
      {"package kova.auth\nallow if http.send({})",
       "rego_type_error: undefined function http.send"},
      {"package kova.auth\nallow if count(1, 2, 3)", "rego_type_error: count: too many arguments"},
      {"package kova.auth\nallow if count([1], n) == 1",
       "rego_type_error: count: too many arguments"},
      {"package kova.auth\nallow if true with data.x as 1",
       "with keyword is supported only on input"},
      {"package kova.auth\nimport future.keywords.not\nallow := true",
       "unsupported import future.keywords.not"},
      {"package kova.auth\np := 1\np contains 2",
       "rego_compile_error: conflicting rules data.kova.auth.p"},
      {"package kova.auth\nf(x) := x\nf(x, y) := x",
       "conflicting arity for function data.kova.auth.f"},
      {"package kova.auth\nallow if {\n  x := 1\n  x := 2\n}", "var x assigned above"},
      {"package kova.auth\nallow := \"\\q\"", "invalid escape in string"},
      {"package kova.auth\nallow := `\xff`",
       "kova/auth.rego:2:11: rego_parse_error: illegal utf-8 character"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Engine e = with_policy("package kova.auth\nallow := true");
    // The broken text goes in under the name the working policy already has, so it would replace
    // that policy if it compiled. A refused add must leave the loaded one untouched, or one bad
    // reload would change decisions.
    auto r = e.add_policy("kova/auth.rego", c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    EXPECT_EQ(e.eval_bool_query("data.kova.auth.allow"), true);  // the old policy still answers
  }
}

TEST(RegoEngine, CopiesSharePoliciesAndKeepTheirOwnInput) {
  Engine a = with_policy(kAuthPolicy);
  ASSERT_TRUE(a.set_input_json(R"({"claims": {"roles": ["admin"]}})").has_value());
  Engine b = a;
  EXPECT_EQ(b.eval_bool_query("data.kova.auth.allow"), true);  // the copy has the input too
  // From here the two engines diverge: changing input or adding policy on b must not show in a.
  // The check on a below still sees the admin role, although b has just been given an empty list.
  ASSERT_TRUE(b.set_input_json(R"({"claims": {"roles": []}})").has_value());
  EXPECT_EQ(b.eval_bool_query("data.kova.auth.allow"), false);
  EXPECT_EQ(a.eval_bool_query("data.kova.auth.allow"), true);
  ASSERT_TRUE(b.add_policy("extra.rego", "package kova.auth\nallow if input.claims.roles == []")
                  .has_value());
  EXPECT_EQ(b.eval_bool_query("data.kova.auth.allow"), true);
  ASSERT_TRUE(a.set_input_json(R"({"claims": {"roles": []}})").has_value());
  EXPECT_EQ(a.eval_bool_query("data.kova.auth.allow"), false);  // a never saw extra.rego
}

TEST(RegoEngine, InputJson) {
  Engine e = with_policy(R"(package t
big if input.n == 12345678901234567890123
bigger if input.n > 12345678901234567890122
frac if input.f == 0.30
)");
  // These values would go wrong as doubles: near 1.2e22 neighbouring doubles lie about two million
  // apart, so n and n - 1 would be equal and the bigger rule would fail. The frac rule shows that
  // 0.30 and 0.3 are one value.
  ASSERT_TRUE(e.set_input_json(R"({"n": 12345678901234567890123, "f": 0.3})").has_value());
  EXPECT_EQ(e.eval_bool_query("data.t.big"), true);
  EXPECT_EQ(e.eval_bool_query("data.t.bigger"), true);
  EXPECT_EQ(e.eval_bool_query("data.t.frac"), true);

  // 600 nested arrays are well-formed JSON, so only their depth can get them refused. The other
  // bad inputs have a missing value, text after the document and a byte that isn't UTF-8.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  for (std::string_view bad : {std::string_view("{\"a\": }"), std::string_view("{\"a\": 1} x"),
                               std::string_view(deep), std::string_view("\"\xff\"")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    // On the first pass the engine still holds the good input under which big was true, so that
    // pass shows that a failed call clears it. Keeping the old input would let a decision rest on
    // a stale request.
    auto r = e.set_input_json(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, RegoError::Code::InputError);
    // A rejected input leaves none behind: the rules over input are undefined.
    EXPECT_FALSE(e.eval_bool_query("data.t.big").has_value());
  }
}

// Every policy here compiles; the fault shows only when data.t.p is evaluated with n = 5 and list
// = [1, 2]. The conflicts come from two different values for one place: for a rule, for a function
// with the same argument, or for one key of an object comprehension.
TEST(RegoEngine, EvaluationErrorsNeverDecide) {
  const struct {
    std::string_view policy;
    RegoError::Code code;
  } kCases[] = {
      {"package t\np := 1\np := 2", RegoError::Code::Conflict},
      {"package t\np if input.n / 0 == 1", RegoError::Code::BuiltinError},
      {"package t\np if count(input.n) > 0", RegoError::Code::EvalTypeError},
      // With strict built-in errors a failing call under `not` is an error, not a success.
      {"package t\np if not startswith(input.n, \"a\")", RegoError::Code::EvalTypeError},
      {"package t\np := x if x := input.list[_]", RegoError::Code::Conflict},
      {"package t\nf(x) := 1\nf(x) := 2\np := f(1)", RegoError::Code::Conflict},
      {"package t\np := {k: v | some v in [1, 2]; k := \"a\"}", RegoError::Code::Conflict},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.policy);
    Engine e = with_policy(c.policy);
    ASSERT_TRUE(e.set_input_json(R"({"n": 5, "list": [1, 2]})").has_value());
    auto r = e.eval_query("data.t.p");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
  }
  // Without strict errors the failing call is undefined instead.
  Engine e = with_policy("package t\np if not startswith(input.n, \"a\")\nq if count(input.n) > 0");
  // The switch works on an engine that already has its policy. The call startswith(5, "a") is now
  // undefined, so its negation holds and p is true, while q has no value and the boolean query
  // reports an error.
  e.set_strict_builtin_errors(false);
  ASSERT_TRUE(e.set_input_json(R"({"n": 5})").has_value());
  EXPECT_EQ(e.eval_bool_query("data.t.p"), true);
  EXPECT_FALSE(e.eval_bool_query("data.t.q").has_value());
}

TEST(RegoEngine, QueriesGiveRowsInOrder) {
  Engine e = with_policy(R"(package t
users := [{"name": "b", "admin": true}, {"name": "a", "admin": false}, {"name": "c", "admin": true}]
admins contains u.name if {
	some u in users
	u.admin
}
)");
  // The query iterates i over 0, 1 and 2, and the false admin flag of user 1 drops that row,
  // leaving 0 and 2. A row holds one value per expression, and the := counts as one with the value
  // true.
  auto rows = e.eval_query("u := data.t.users[i]; u.admin");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].binding("i"), Value(0));
  EXPECT_EQ(*(*rows)[1].binding("i"), Value(2));
  EXPECT_EQ((*rows)[1].expressions, (std::vector<Value>{Value(true), Value(true)}));
  auto admins = e.eval_query("data.t.admins");
  ASSERT_TRUE(admins.has_value());
  EXPECT_EQ((*admins)[0].expressions[0].to_rego(), R"({"b", "c"})");
}

TEST(RegoEngine, ImportsWithAndData) {
  Engine e = with_policy(R"(package kova.auth
import input.claims
import data.directory.admins as admins

default allow := false
allow if claims.sub in admins
as_admin if {
	allow with input.claims.sub as "root"
}
)");
  ASSERT_TRUE(e.set_data_json(R"({"directory": {"admins": ["root", "alice"]}})").has_value());
  EXPECT_EQ(decide(e, R"({"claims": {"sub": "alice"}})"), true);
  EXPECT_EQ(decide(e, R"({"claims": {"sub": "mallory"}})"), false);
  // The modifier applies to its expression only.
  EXPECT_EQ(e.eval_bool_query("data.kova.auth.as_admin"), true);
  EXPECT_EQ(e.eval_bool_query("data.kova.auth.allow"), false);
  EXPECT_FALSE(e.set_data_json("[1]").has_value());
}

TEST(RegoEngine, PolicyFile) {
  auto dir =
      std::filesystem::temp_directory_path() / ("rego_engine_test_" + std::to_string(::getpid()));
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  std::filesystem::create_directories(dir);
  auto path = (dir / "auth.rego").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the engine reads it. The later write to the same path truncates it first.
  std::ofstream(path) << kAuthPolicy;
  Engine e;
  ASSERT_TRUE(e.add_policy_file(path).has_value());
  EXPECT_EQ(decide(e, R"({"claims": {"roles": ["operator"]}})"), true);
  std::ofstream(path) << "package kova.auth\nallow if {";
  auto r = Engine().add_policy_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().location.file, path);
  auto missing = Engine().add_policy_file((dir / "missing.rego").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("failed to read policy file"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(RegoEngine, BuiltinOutputs) {
  // Built-ins whose exact output the conformance data leaves open.
  Engine e = with_policy(R"(package t
fmt := sprintf("%v|%5.2f|%-4s|%x|%q|%d|%v|%d", [1.5, 3.14159, "ab", 255, "a\"b", 3, 1000000.5])
case := [upper("straße é"), lower("ÀÉ")]
bad_regex := regex.match("(", "x")
)");
  // The format has eight verbs but seven arguments, so the last %d prints a MISSING marker instead
  // of failing. The value 1000000.5 under %v switches to exponent form.
  auto fmt = e.eval_query("x := data.t.fmt");
  ASSERT_TRUE(fmt.has_value()) << fmt.error().text();
  EXPECT_EQ(*(*fmt)[0].binding("x"),
            Value(R"(1.5| 3.14|ab  |ff|"a\"b"|3|1.0000005e+06|%!d(MISSING))"));
  auto cs = e.eval_query("x := data.t.case");
  ASSERT_TRUE(cs.has_value());
  // Case mapping works character by character: ß stays as it is instead of growing into SS.
  EXPECT_EQ((*cs)[0].binding("x")->to_rego(), R"(["STRAßE É", "àé"])");
  // The pattern is checked when the rule is evaluated: the policy loaded, and the two queries
  // above worked beside the broken rule.
  auto re = e.eval_query("x := data.t.bad_regex");
  ASSERT_FALSE(re.has_value());
  EXPECT_EQ(re.error().code, RegoError::Code::BuiltinError);
}

}  // namespace
}  // namespace parlanx::policy::rego
