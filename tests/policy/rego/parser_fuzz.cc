// Fuzz harness for reading Rego: any text, taken as a policy, a query, a term or a JSON input
// document, must be read or refused with an error that says where, never crash or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "policy/rego/engine.h"
#include "policy/rego/json.h"
#include "policy/rego/parser.h"

namespace rego = parlanx::policy::rego;

namespace {

std::string_view g_input;  // the input being run, shown when a check fails

void check(bool ok) {
  if (ok) return;
  std::fprintf(stderr, "check failed on input of %zu bytes:\n", g_input.size());
  for (unsigned char c : g_input)
    std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// A policy that puts whatever the input holds through many built-ins and constructs; fuzzed
// JSON documents are evaluated against it.
constexpr std::string_view kInputPolicy = R"(package kova.auth

default allow := false

claims := object.get(input, "claims", input)

roles contains r if {
	some r in claims.roles
	is_string(r)
	regex.match(`^[a-z]+(-[a-z0-9]+)*$`, r)
}

allow if {
	"admin" in roles
	count(claims.sub) > 0
	not startswith(claims.sub, "svc-")
}

allow if every k, v in claims { is_string(k); v != null }

summary := sprintf("%v %s %d", [claims, object.keys(claims), count(claims)])
numbers := [n * 2 + 1 | some n in claims; is_number(n)]
total := sum(numbers)
words := {w | some s in claims; is_string(s); some w in split(lower(trim_space(s)), " ")}
ordered := sort([x | some x in claims])
)";

rego::Engine& input_engine() {
  static rego::Engine* engine = [] {
    auto* e = new rego::Engine;
    if (!e->add_policy("input.rego", kInputPolicy)) std::abort();
    e->set_strict_builtin_errors(false);
    return e;
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;

  rego::Engine engine;
  if (auto r = engine.add_policy("fuzz.rego", text); !r) {
    check(!r.error().message.empty());
    // Parse errors always know where they are.
    if (r.error().code == rego::RegoError::Code::ParseError) check(r.error().location.line > 0);
  }

  if (auto q = rego::parse_query(text); !q) check(q.error().location.line > 0);

  if (auto t = rego::parse_term_value(text)) {
    // A ground term reads back from its own Rego text.
    auto again = rego::parse_term_value(t->to_rego());
    check(again.has_value() && *again == *t);
  }

  if (auto j = rego::parse_json(text)) {
    auto again = rego::parse_json(j->to_json());
    check(again.has_value() && *again == *j);
    rego::Engine e = input_engine();
    e.set_input(*j);
    for (const char* q : {"data.kova.auth.allow", "data.kova.auth.summary", "data.kova.auth.total",
                          "data.kova.auth.words", "data.kova.auth.ordered"})
      (void)e.eval_query(q);
  }
  return 0;
}
