// The CEL evaluator as a policy engine uses it: compiling once, evaluating over claims given as
// JSON, the texts of compile errors, the limits that keep hostile expressions from exhausting
// the stack, the checker, and what the conformance suite does not reach (zone rules past the
// zone files' tables, zone names that try to leave the zone directory).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/json/document.h"
#include "policy/cel/program.h"
#include "support/stack_thread.h"

namespace parlanx::policy::cel {
namespace {

using nlohmann::json;

const json kClaims = json::parse(R"({
  "sub": "alice", "iss": "https://id.example", "admin": true, "level": 3, "score": 2.5,
  "roles": ["reader", "writer"], "org": {"name": "acme", "teams": ["red", "blue"]},
  "big": 18446744073709551615
})");

std::expected<Value, CelError> eval(std::string_view expr, const json& claims = kClaims) {
  auto program = compile(expr, {.variables = {"claims"}});
  if (!program) return std::unexpected(program.error());
  auto value = from_json(claims);
  if (!value) return std::unexpected(CelError{CelError::Conversion{value.error()}});
  Activation vars;
  vars.set("claims", *value);
  return (*program)->evaluate(vars);
}

bool is_true(const std::expected<Value, CelError>& r) {
  return r && r->is_bool() && r->as_bool();
}

TEST(CelPolicy, DecisionsOverClaims) {
  const struct {
    std::string_view expr;
    bool allowed;
  } kCases[] = {
      {"claims.sub == 'alice'", true},
      {"claims.sub == 'bob'", false},
      {"claims.admin && claims.level >= 3", true},
      {"claims.level == 3.0 && claims.score > 2", true},  // JSON numbers meet on one number line
      {"'writer' in claims.roles", true},
      {"claims.roles.exists(r, r == 'admin')", false},
      {"claims.roles.all(r, r.size() >= 6)", true},
      {"claims.org.teams.filter(t, t.startsWith('r')) == ['red']", true},
      {"has(claims.org.name) && !has(claims.org.country)", true},
      {"claims.iss.matches('^https://[a-z.]+$')", true},
      {"claims.big == 18446744073709551615u", true},
      {"type(claims.level) == int && type(claims.score) == double", true},
      {"size(claims) == 8", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto r = eval(c.expr);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(is_true(r), c.allowed);
  }
}

TEST(CelPolicy, ResultsThatAreNotTrueAndMissingClaims) {
  // A number or a text is a result, not an allowance; the caller tests for the boolean true.
  auto one = eval("1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->kind(), Value::Kind::Int);
  auto text = eval("'true'");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->kind(), Value::Kind::String);

  auto missing = eval("claims.email == 'a@example.com'");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no such key: 'email'");
  // An absorbing operand hides the missing claim, as CEL's commutative logic requires.
  EXPECT_TRUE(is_true(eval("claims.email == 'x' || claims.admin")));
  EXPECT_FALSE(eval("claims.admin && claims.email == 'x'").has_value());
}

TEST(CelPolicy, OneProgramManyThreads) {
  auto program = compile("claims.roles.exists(r, r == want) && claims.level > 2",
                         {.variables = {"claims", "want"}});
  ASSERT_TRUE(program.has_value()) << program.error().text();
  std::shared_ptr<const Program> shared = *program;
  std::vector<std::thread> threads;
  std::vector<int> allowed(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Activation vars;
      vars.set("claims", *from_json(kClaims));
      vars.set("want", Value::string(t % 2 == 0 ? "reader" : "owner"));
      for (int i = 0; i < 200; ++i) allowed[t] += is_true(shared->evaluate(vars)) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed, (std::vector<int>{200, 0, 200, 0}));
}

TEST(CelValues, FromJson) {
  auto v = from_json(
      json::parse(R"({"i": -5, "u": 9223372036854775808, "d": 1.0, "n": null, "l": [true, "x"]})"));
  ASSERT_TRUE(v.has_value());
  const MapValue& m = v->as_map();
  EXPECT_EQ(m.find("i")->kind(), Value::Kind::Int);
  EXPECT_EQ(m.find("u")->kind(), Value::Kind::Uint);    // above the int range
  EXPECT_EQ(m.find("d")->kind(), Value::Kind::Double);  // written as a fraction
  EXPECT_EQ(m.find("n")->kind(), Value::Kind::Null);
  EXPECT_EQ(m.find("l")->debug_string(), "[true, \"x\"]");

  json deep = json::array();
  for (int i = 0; i < kMaxJsonDepth + 5; ++i) deep = json::array({deep});
  EXPECT_FALSE(from_json(deep).has_value());
  EXPECT_FALSE(from_json(json::binary({1, 2})).has_value());
}

TEST(CelValues, LargeMapsAndLongValuesInErrors) {
  // Past eight entries a map is searched through a sorted index; keys still meet on one number
  // line, and two keys equal on it are one key.
  const std::string big =
      "{0: 'a', 1: 'b', 2: 'c', 3: 'd', 4: 'e', 5: 'f', 6: 'g', 7: 'h', 8: 'i', 'k': 'j'}";
  EXPECT_TRUE(is_true(eval(big + "[8.0] == 'i' && 7u in " + big + " && " + big +
                           ".k == 'j' && !(9 in " + big + ")")));
  auto repeated = eval("{0: 1, 1: 1, 2: 1, 3: 1, 4: 1, 5: 1, 6: 1, 7: 1, 8: 1, 1u: 2}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().text(), "repeated key: 1u");

  // A long text is cut short where an error quotes it.
  auto r = eval("int('" + std::string(5000, '7') + "x')");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot convert \"" + std::string(63, '7') + "... to int");
}

TEST(CelCompile, SyntaxErrorsHavePositions) {
  const struct {
    std::string_view expr;
    SourcePosition at;
    std::string_view message;
  } kCases[] = {
      {"1 +", {1, 4}, "unexpected end of expression"},
      {"claims.sub = 'x'", {1, 12}, "unexpected character '='"},
      {"a &&\n  (b ||", {2, 8}, "unexpected end of expression"},
      {"'open", {1, 1}, "unterminated string literal"},
      {"'\\s'", {1, 2}, "invalid escape sequence"},
      {"'\\uD83D'", {1, 2}, "invalid unicode code point in escape"},
      {"9223372036854775808", {1, 1}, "integer literal out of range"},
      {"-9223372036854775809", {1, 2}, "integer literal out of range"},
      {"0x", {1, 1}, "invalid hexadecimal literal"},
      {"if", {1, 1}, "reserved identifier: if"},
      {"has(claims)", {1, 5}, "invalid argument to has() macro"},
      {"[1].all(x.y, true)", {1, 10}, "argument must be a simple name"},
      {"f(1,)", {1, 5}, "unexpected ')'"},
      {"\xc3\xa9 + \xff", {1, 5}, "invalid UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto p = compile(c.expr, {.variables = {"claims", "a", "b"}});
    ASSERT_FALSE(p.has_value());
    const auto* s = std::get_if<CelError::Syntax>(&p.error().kind);
    ASSERT_NE(s, nullptr) << p.error().text();
    EXPECT_EQ(s->message, c.message);
    EXPECT_EQ(s->position, c.at);
  }
  auto p = compile("claims.sub = 'x'");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(),
            "ERROR: <input>:1:12: Syntax error: unexpected character '='\n | claims.sub = 'x'\n | "
            "...........^");
}

TEST(CelCompile, NestingLimitsRefuseInsteadOfOverflowing) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // What the language requires is accepted...
  EXPECT_TRUE(compile(repeat("(", 32) + "1" + repeat(")", 32)).has_value());
  EXPECT_TRUE(compile(repeat("[", 12) + "1" + repeat("]", 12)).has_value());
  EXPECT_TRUE(compile("1" + repeat(" + 1", 100)).has_value());
  // ...and hostile depth is a syntax error, for nesting and for long chains alike.
  for (const std::string& expr :
       {repeat("(", 100000) + "1" + repeat(")", 100000), repeat("[", 100000),
        repeat("!", 100000) + "true", repeat("-", 100000) + "x", "1" + repeat("+1", 100000),
        "x" + repeat(".f", 100000), "x" + repeat("[0]", 100000),
        repeat("[1].all(x, ", 1000) + "true" + repeat(")", 1000)}) {
    auto p = compile(expr, {.check = false});
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().text().find("nesting exceeds the limit"), std::string::npos)
        << p.error().text().substr(0, 200);
  }
}

// The largest expressions of each shape that the limits let through compile and evaluate on a
// thread with a stack of 2 MB, a quarter of a thread's usual one.
TEST(CelCompile, LargestAcceptedExpressionsRunWithinTheirStack) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string name;
    std::string expr;
    std::string want;  // the result, as debug_string writes it
  } kCases[] = {
      {"an operator chain", "1" + repeat(" + 1", 249), "250"},
      {"a chain of conjunctions", "true" + repeat(" && true", 249), "true"},
      {"a run of negations", repeat("!", 249) + "true", "false"},
      {"a run of minus signs", repeat("-", 249) + "(1)", "-1"},
      {"parentheses around a chain", repeat("(", 99) + "1" + repeat(" + 1", 150) + repeat(")", 99),
       "151"},
      {"nested conditionals", repeat("true ? 1 : ", 99) + "0", "1"},
      {"nested lists, indexed", repeat("[", 49) + "7" + repeat("]", 49) + repeat("[0]", 49), "7"},
      {"nested maps, selected", repeat("{'a': ", 49) + "7" + repeat("}", 49) + repeat(".a", 49),
       "7"},
      {"nested comprehensions", repeat("[1].all(x, ", 49) + "true" + repeat(")", 49), "true"},
      {"nested maps of lists", "size(" + repeat("[1].map(x, ", 48) + "x" + repeat(")", 48) + ")",
       "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got;
    test_support::run_on_stack(std::size_t{2} << 20, [&] {
      auto r = eval(c.expr);
      got = r ? r->debug_string() : "error: " + r.error().text();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(CelCompile, CheckerRefusesWhatCannotWork) {
  const struct {
    std::string_view expr;
    std::string_view message;
  } kCases[] = {
      {"claim.sub == 'x'", "undeclared reference to 'claim.sub' (in container '')"},
      {"lower(claims.sub)", "undeclared reference to 'lower'"},
      {"claims.sub.int()", "found no matching overload for 'int' applied to '(dyn)'"},
      {"1 + 'a'", "found no matching overload for '_+_' applied to '(int, string)'"},
      {"size(1)", "found no matching overload for 'size' applied to '(int)'"},
      {"'a' && true", "found no matching overload for '_&&_' applied to '(string, bool)'"},
      {"claims.sub.matches('(')", "invalid regular expression: missing ): ("},
      {"{1.5: 'x'}", "unsupported map key type: double"},
      {"1.f", "type 'int' does not support field selection"},
      {"3.all(x, x > 0)", "expression of type 'int' cannot be the range of a comprehension"},
      {"[1].exists(x, x + 1)", "predicate of type 'int' is not a bool"},
      {"google.protobuf.Int32Value{val: 1}",
       "undefined field 'val' of message 'google.protobuf.Int32Value'"},
      {"Unknown{a: 1}", "undeclared reference to message type 'Unknown'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto p = compile(c.expr, {.variables = {"claims"}});
    ASSERT_FALSE(p.has_value());
    const auto* check = std::get_if<CelError::Check>(&p.error().kind);
    ASSERT_NE(check, nullptr) << p.error().text();
    EXPECT_EQ(check->message, c.message);
  }
  // Without the checker the same mistakes surface when the program runs.
  for (const auto& [expr, message] :
       {std::pair{"claim.sub == 'x'", "undeclared reference to 'claim.sub'"},
        std::pair{"lower('A') == 'a'", "unbound function 'lower'"}}) {
    auto p = compile(expr, {.check = false});
    ASSERT_TRUE(p.has_value());
    auto r = (*p)->evaluate(Activation{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), message);
  }
}

TEST(CelEval, ComprehensionVariablesShadowAndNest) {
  // Five levels of nesting use more loop slots than the evaluator keeps inline.
  EXPECT_TRUE(is_true(eval("[1].all(x, [2].all(x, [3].all(x, [4].all(x, [5].all(x, x == 5)))))")));
  EXPECT_TRUE(is_true(eval("[1, 2].map(x, [10, 20].map(y, x * y)) == [[10, 20], [20, 40]]")));
  EXPECT_TRUE(is_true(eval("claims.roles.map(r, r != 'reader', r + '!') == ['writer!']")));
  EXPECT_TRUE(is_true(eval("{'a': 1, 'b': 2}.filter(k, k != 'a') == ['b']")));
}

TEST(CelEval, TimeZones) {
  const struct {
    std::string_view expr;
    std::int64_t want;
  } kCases[] = {
      // Past the last transition in the zone file the zone's rule applies: summer time in
      // Sydney in January 2040 (+11:00), winter time in July (+10:00).
      {"timestamp('2040-01-15T20:00:00Z').getHours('Australia/Sydney')", 7},
      {"timestamp('2040-07-15T20:00:00Z').getHours('Australia/Sydney')", 6},
      {"timestamp('2040-07-04T12:00:00Z').getHours('America/New_York')", 8},
      {"timestamp('2009-02-13T23:31:30Z').getMinutes('+05:30')", 1},
      {"timestamp('2024-02-29T12:00:00Z').getDayOfYear()", 59},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto r = eval(c.expr);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->as_int(), c.want);
  }
  for (std::string_view zone :
       {"../../../etc/passwd", "/etc/localtime", "Europe//Paris", "Nowhere/Land", "25:00"}) {
    SCOPED_TRACE(zone);
    auto r = eval("timestamp('2020-01-01T00:00:00Z').getHours('" + std::string(zone) + "')");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "unknown time zone: \"" + std::string(zone) + "\"");
  }
}

}  // namespace
}  // namespace parlanx::policy::cel
