// Policies at and past the engine's size limits: what is large but valid evaluates, what is
// too large or recursive is refused when it compiles, and nesting that only evaluation reveals
// ends in an error. No policy text may crash the process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "policy/rego/engine.h"
#include "support/stack_thread.h"

namespace parlanx::policy::rego {
namespace {

// Appends s to itself n times; a count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Text made of `n` pieces, the i-th written by `piece(i)`.
std::string lines(int n, const std::function<std::string(int)>& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece(i);
  return out;
}

std::string num(int i) {
  return std::to_string(i);
}

// r0 := 1 and r<i> := r<i-1> + 1: a chain of n rules; data.t.r<n-1> is n.
std::string rule_chain(int n) {
  return "package t\nr0 := 1\n" +
         lines(n - 1, [](int i) { return "r" + num(i + 1) + " := r" + num(i) + " + 1\n"; });
}

// f0(x) := x and f<i>(x) := f<i-1>(x) + 1, used by p: a chain of n rules and functions.
std::string function_chain(int n) {
  // The rules are f0 to f<n-2> plus p, n in all, so n must be at least 2. Each function after f0
  // adds 1 to the argument 1, which makes p equal to n - 1: 999 for a chain of 1000.
  return "package t\nf0(x) := x\n" +
         lines(n - 2, [](int i) { return "f" + num(i + 1) + "(x) := f" + num(i) + "(x) + 1\n"; }) +
         "p := f" + num(n - 2) + "(1)\n";
}

// Runs a policy on a fresh engine with a small fixed input: x is 1 and list has three elements,
// which the tables rely on. An error from any of the three steps is returned alike, so callers
// tell a compile error from an evaluation error by its text.
RegoResult<std::vector<QueryRow>> eval_policy(const std::string& policy, std::string_view query) {
  Engine e;
  if (auto r = e.add_policy("t.rego", policy); !r) return std::unexpected(r.error());
  if (auto r = e.set_input_json(R"({"x": 1, "list": [1, 2, 3]})"); !r)
    return std::unexpected(r.error());
  return e.eval_query(query);
}

TEST(RegoLimits, LargePoliciesEvaluate) {
  // Several sizes sit exactly at a limit: 1000 operator terms and chains of 1000 rules pass here,
  // and 1001 is refused in the next test. The others are large in width, such as 20000 elements or
  // 2000 expressions, which must not count as nesting. Each result depends on the last element, as
  // with x0 = 1 and 1999 additions giving 2000, so a cut-off policy would show.
  const struct {
    std::string name;
    std::string policy;
    std::string query;
    std::string want;  // the value of the query's one expression; empty: undefined
  } kCases[] = {
      {"an operator chain of 1000 terms", "package t\np := 1" + repeat(" + 1", 999), "data.t.p",
       "1000"},
      {"an array of 20000 terms", "package t\na := [1" + repeat(", 1", 19999) + "]\np := count(a)",
       "data.t.p", "20000"},
      {"a set and an object of 20000 terms",
       "package t\ns := {0" + lines(19999, [](int i) { return ", " + num(i + 1); }) +
           "}\no := {0: 0" + lines(19999, [](int i) { return ", " + num(i + 1) + ": 0"; }) +
           "}\np := [count(s), count(o)]",
       "data.t.p", "[20000, 20000]"},
      {"a body of 2000 expressions, each binding a variable",
       "package t\np := x1999 if {\n  x0 := 1\n" +
           lines(1999, [](int i) { return "  x" + num(i + 1) + " := x" + num(i) + " + 1\n"; }) +
           "}",
       "data.t.p", "2000"},
      {"a body of 2000 conditions", "package t\np if {\n" + repeat("  input.x == 1\n", 2000) + "}",
       "data.t.p", "true"},
      {"a chain of 1000 rules", rule_chain(1000), "data.t.r999", "1000"},
      {"a chain of 1000 rules and functions", function_chain(1000), "data.t.p", "999"},
      {"a pattern of 5000 variables",
       "package t\np := x4999 if [" +
           lines(5000, [](int i) { return (i ? ", x" : "x") + num(i); }) +
           "] := numbers.range(1, 5000)",
       "data.t.p", "5000"},
      {"an object pattern of 2000 keys",
       "package t\no := {" +
           lines(2000, [](int i) { return (i ? ", \"k" : "\"k") + num(i) + "\": " + num(i); }) +
           "}\np := v1999 if o = {" +
           lines(2000, [](int i) { return (i ? ", \"k" : "\"k") + num(i) + "\": v" + num(i); }) +
           "}",
       "data.t.p", "1999"},
      {"a function of 5000 arguments",
       "package t\nf(" + lines(5000, [](int i) { return (i ? ", x" : "x") + num(i); }) +
           ") := x4999\np := f(" + lines(5000, [](int i) { return (i ? ", " : "") + num(i); }) +
           ")",
       "data.t.p", "4999"},
      {"a reference of 20000 operands", "package t\np := input" + repeat(".a", 20000), "data.t.p",
       ""},
      {"a with modifier of a 500-name path",
       "package t\nq := input" + repeat(".a", 500) + "\np := x if x := q with input" +
           repeat(".a", 500) + " as 7",
       "data.t.p", "7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rows = eval_policy(c.policy, c.query);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    // An undefined query isn't an error for eval_query: it succeeds with no rows. The row with
    // 20000 operands expects this, because the input has no key a.
    if (c.want.empty()) {
      EXPECT_TRUE(rows->empty());
      continue;
    }
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].expressions[0].to_rego(), c.want);
  }
}

TEST(RegoLimits, TooLargeIsRefusedWhenCompiled) {
  // Depth is counted over the whole term, not per chain: the row with parentheses nests 12 chains
  // of 99 additions, 1188 levels, though no chain alone has more than 100 terms. The path rows
  // count package and rule names together: a.b, p and 254 times q make 257.
  const struct {
    std::string name;
    std::string policy;
    std::string error;
  } kCases[] = {
      {"an operator chain of 1001 terms", "package t\np := 1" + repeat(" + 1", 1000),
       "rego_parse_error: term nested more than 1000 levels deep"},
      {"a chain of 3000 comparisons in a body", "package t\np if 1" + repeat(" < 2", 3000),
       "rego_parse_error: term nested more than 1000 levels deep"},
      {"operator chains nested in parentheses",
       "package t\np := " + repeat("(", 11) + "1" + repeat(" + 1", 99) +
           repeat(")" + repeat(" + 1", 99), 11),
       "rego_parse_error: term nested more than 1000 levels deep"},
      {"20000 nested arrays", "package t\np := " + repeat("[", 20000) + repeat("]", 20000),
       "rego_parse_error: nesting too deep"},
      {"a chain of 1001 rules", rule_chain(1001),
       "t.rego:1002:1: rego_compile_error: rule data.t.r1000 starts a chain of more than 1000 "
       "dependent rules"},
      {"a chain of 1001 rules and functions", function_chain(1001),
       "rego_compile_error: rule data.t.p starts a chain of more than 1000 dependent rules"},
      {"a package path of 257 names", "package " + repeat("a.", 256) + "a\np := 1",
       "rego_parse_error: rule path longer than 256 names"},
      {"a rule path of 257 names", "package a.b\np" + repeat(".q", 254) + " := 1",
       "rego_parse_error: rule path longer than 256 names"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine e;
    // The refusal must come from add_policy itself, before any query or input, so that evaluation
    // isn't handed a policy beyond these limits.
    auto r = e.add_policy("t.rego", c.policy);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // One name fewer is a place like any other.
  auto at_limit =
      eval_policy("package a.b\np" + repeat(".q", 253) + " := 1", "data.a.b.p" + repeat(".q", 253));
  // The names a.b, p and 253 times q make 256, the longest path allowed, and the rule can be
  // queried by it.
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
  EXPECT_EQ(at_limit->size(), 1u);
}

TEST(RegoLimits, RecursionIsRefusedWhenCompiled) {
  // Cycles are found from the references in the text, not by running the rules. With p :=
  // data.t[k] the key k is q when it runs, which would end, but the reference could reach any rule
  // of the package, p included, so it is refused. Conditions that are false, negation, with and
  // imports don't hide a reference either.
  const struct {
    std::string name;
    std::string policy;
    std::string error;
    std::string other = "";  // a second module, u.rego
  } kCases[] = {
      {"two rules", "package t\nallow := true\na if b\nb if a",
       "t.rego:3:1: rego_recursion_error: rule data.t.a is recursive: data.t.a -> data.t.b -> "
       "data.t.a"},
      {"a rule and itself", "package t\np := p + 1",
       "rule data.t.p is recursive: data.t.p -> data.t.p"},
      {"three rules", "package t\np := q\nq := r\nr := p",
       "rule data.t.p is recursive: data.t.p -> data.t.q -> data.t.r -> data.t.p"},
      {"two functions", "package t\nf(x) := g(x)\ng(x) := f(x)",
       "rule data.t.f is recursive: data.t.f -> data.t.g -> data.t.f"},
      {"a function and a rule", "package t\np := f(1)\nf(x) := x if p",
       "rule data.t.p is recursive: data.t.p -> data.t.f -> data.t.p"},
      {"a partial set over itself", "package t\ns contains x if some x in s",
       "rule data.t.s is recursive"},
      {"an else branch", "package t\np := 1 if false\nelse := q\nq := p",
       "rule data.t.p is recursive"},
      {"a comprehension", "package t\np := [x | some x in q]\nq := p",
       "rule data.t.p is recursive"},
      {"a negation", "package t\np if not q\nq if not p", "rule data.t.p is recursive"},
      {"a with modifier", "package t\np if q with input.x as 1\nq if p",
       "rule data.t.p is recursive"},
      {"its own package's document", "package t\np := data.t", "rule data.t.p is recursive"},
      {"a key known when it runs", "package t\np := data.t[k] if k := \"q\"\nq := 1",
       "rule data.t.p is recursive"},
      {"an import of its package", "package t\nimport data.t as me\np := me.q\nq := p",
       "rule data.t.p is recursive"},
      {"two packages", "package t\np := data.u.q\n", "rule data.t.p is recursive",
       "package u\nq := data.t.p\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine e;
    // The cycle across two packages exists only once both modules are there, so they are compiled
    // together in one add_policies call.
    auto r = c.other.empty() ? e.add_policy("t.rego", c.policy)
                             : e.add_policies({{"t.rego", c.policy}, {"u.rego", c.other}});
    ASSERT_FALSE(r.has_value()) << "compiled";
    EXPECT_EQ(r.error().code, RegoError::Code::Recursion) << r.error().text();
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // What only looks alike is no cycle: a rule using a sibling, another package, its own base
  // document, or a rule of the same name elsewhere.
  Engine e;
  // The packages refer to each other, t.p to u.p and u.t to t.q, but no rule leads back to itself:
  // cycles are judged by rule, not by package. The values are p = 1 + 1 = 2, u.t = q = r = 1, and
  // s copied from the base data.
  ASSERT_TRUE(
      e.add_policies(
           {{"t.rego",
             "package t\np := data.u.p + 1\nq := data.t.r\nr := 1\ns := [v | some v in data.base]"},
            {"u.rego", "package u\np := 1\nt := data.t.q"}})
          .has_value());
  ASSERT_TRUE(e.set_data_json(R"({"base": [1, 2]})").has_value());
  auto rows = e.eval_query("x := [data.t.p, data.u.t, data.t.s]");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_EQ((*rows)[0].binding("x")->to_rego(), "[2, 1, [1, 2]]");
}

TEST(RegoLimits, NestingOnlyEvaluationFindsEndsInAnError) {
  // These policies keep within the limits checked at compile time, so the error has to come from
  // the query. A row whose policy was refused earlier would fail too, since its message would lack
  // the expected text.
  const struct {
    std::string name;
    std::string policy;
    std::string error;
  } kCases[] = {
      {"3000 iterations nested in one body",
       "package t\np if {\n" +
           lines(3000, [](int i) { return "  some x" + num(i) + " in input.list\n"; }) + "}",
       "eval_internal_error: evaluation nested too deeply"},
      {"a chain of 1000 rules whose values nest 60 arrays deep",
       "package t\nr0 := 1\n" +
           lines(997,
                 [](int i) {
                   // Each rule wraps the value of the one before in 60 arrays. With r0 and p the
                   // chain has 999 rules, which compiles, so what runs out is the depth of
                   // evaluating a rule inside the brackets of the next.
                   return "r" + num(i + 1) + " := " + repeat("[", 60) + "r" + num(i) +
                          repeat("]", 60) + "\n";
                 }) +
           "p := r997",
       "eval_internal_error: evaluation nested too deeply"},
      {"a value nested 1080 levels deep",
       "package t\nr0 := 1\n" +
           lines(12,
                 [](int i) {
                   return "r" + num(i + 1) + " := x if { y := r" + num(i) +
                          "; x := " + repeat("[", 90) + "y" + repeat("]", 90) + " }\n";
                 }) +
           "p := r12",
       "t.rego:14:109: eval_internal_error: value nested more than 1000 levels deep"},
      {"an input made 2000 levels deep by a with modifier",
       "package t\np := 1 if input" + repeat(".a", 2000) + " with input" + repeat(".a", 2000) +
           " as 1",
       "eval_internal_error: value nested more than 1000 levels deep"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rows = eval_policy(c.policy, "data.t.p");
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().text().find(c.error), std::string::npos) << rows.error().text();
  }
  // A value 990 levels deep is no error.
  auto deep = eval_policy("package t\nr0 := 1\n" +
                              lines(11,
                                    [](int i) {
                                      return "r" + num(i + 1) + " := x if { y := r" + num(i) +
                                             "; x := " + repeat("[", 90) + "y" + repeat("]", 90) +
                                             " }\n";
                                    }) +
                              "p := r11 == r11",
                          "data.t.p");
  // Eleven rules of 90 arrays give 990 levels, just under the limit of 1000, and the == has to
  // handle that depth on both sides.
  ASSERT_TRUE(deep.has_value()) << deep.error().text();
  EXPECT_EQ((*deep)[0].expressions[0], Value(true));
}

// Evaluation measures the stack of the thread it runs on: with less of it, deep policies end in
// an error sooner, never in a crash.
TEST(RegoLimits, EvaluationFitsTheStackItHas) {
  const struct {
    std::string name;
    std::string policy;
    std::string query;
    std::string want;
  } kCases[] = {
      {"a chain of 1000 rules", rule_chain(1000), "data.t.r999", "1000"},
      {"a chain of 1000 rules and functions", function_chain(1000), "data.t.p", "999"},
      {"an operator chain of 1000 terms", "package t\np := 1" + repeat(" + 1", 999), "data.t.p",
       "1000"},
      {"an array of 20000 terms", "package t\np := count([1" + repeat(", 1", 19999) + "])",
       "data.t.p", "20000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine e;
    ASSERT_TRUE(e.add_policy("t.rego", c.policy).has_value());
    // The sizes are 2 MiB and 4 MiB. The policy was compiled on the test's own thread, so only
    // evaluation runs on the small stack here.
    for (std::size_t stack : {std::size_t{2} << 20, std::size_t{4} << 20}) {
      SCOPED_TRACE(stack);
      // The result starts as an empty list of rows, so if the query's result weren't stored, the
      // size check below would fail rather than pass unnoticed.
      RegoResult<std::vector<QueryRow>> rows;
      test_support::run_on_stack(stack, [&] { rows = e.eval_query(c.query); });
      // Two outcomes are accepted: the right value, or this one error about depth. A wrong value
      // or another error fails, and which of the two comes may depend on the stack size and the
      // build.
      if (!rows) {
        EXPECT_NE(rows.error().text().find("evaluation nested too deeply"), std::string::npos)
            << rows.error().text();
        continue;
      }
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].expressions[0].to_rego(), c.want);
    }
  }
  // Reading, compiling and freeing a policy take little stack too, however long its else
  // chains.
  std::string branches =
      "package t\np := 0 if false\n" + repeat("else := 1 if false\n", 20000) + "else := 7";
  // Starts as false, so the final check passes only if the query ran and found 7. All 20001
  // branches before the last else have a false condition, so evaluation must walk the whole chain
  // to reach it.
  RegoResult<bool> seven;
  test_support::run_on_stack(std::size_t{2} << 20, [&] {
    // The engine lives inside the function so that its destructor also runs on the 2 MiB stack;
    // declared outside, it would be freed on the test's thread and that part would go untested.
    Engine e;
    if (auto r = e.add_policy("t.rego", branches); !r) {
      seven = std::unexpected(r.error());
      return;
    }
    seven = e.eval_bool_query("data.t.p == 7");
  });
  ASSERT_TRUE(seven.has_value()) << seven.error().text();
  EXPECT_TRUE(*seven);
}

}  // namespace
}  // namespace parlanx::policy::rego
