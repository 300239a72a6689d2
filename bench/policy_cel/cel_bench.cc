// Decisions per second of typical CEL authorisation policies over a small claims map: the
// evaluation alone, and the whole per-request cost (claims JSON to CEL map, activation,
// evaluation), as the policy middleware pays it.
//
//   policy_cel_bench [seconds per measurement, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/json/document.h"
#include "policy/cel/program.h"

namespace cel = parlanx::policy::cel;
using Clock = std::chrono::steady_clock;

namespace {

// Runs op in batches of 1000 and reads the clock only between batches, so the clock's own cost is
// spread thin. At least one batch runs even when seconds is 0. Dividing by the time really elapsed
// keeps the overshoot of the last batch from skewing the rate: with 3 ms batches and 0.01 s asked,
// 4000 calls over 12 ms give about 333333/s.
template <class Op>
double rate(double seconds, Op op) {
  std::size_t n = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 1000; ++i) op();
    n += 1000;
    now = Clock::now();
  } while (now < until);
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

// A volatile write must be kept by the compiler, so the result each op stores here counts as used.
volatile bool sink;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const nlohmann::json claims = nlohmann::json::parse(R"({
    "sub": "alice", "iss": "https://id.example", "aud": "kova", "exp": 1900000000, "iat": 1700000000,
    "admin": false, "roles": ["reader", "writer"], "org": {"name": "acme", "teams": ["red", "blue"]}})");
  // The compile measurement takes index 2 by number, so a policy added at the end needs that index
  // changed too. With these claims the third policy finds no 'admin' role and is decided by its
  // right-hand side, as "acme" starts with "ac".
  const char* kPolicies[] = {
      "claims.sub == 'alice'",
      "claims.iss == 'https://id.example' && 'writer' in claims.roles",
      "claims.roles.exists(r, r == 'admin') || (has(claims.org.name) && "
      "claims.org.name.startsWith('ac'))",
  };
  std::printf("%-100s %14s %14s\n", "policy", "eval/s", "request/s");
  for (const char* text : kPolicies) {
    auto program = cel::compile(text, {.variables = {"claims"}});
    if (!program) {
      std::fprintf(stderr, "%s\n", program.error().text().c_str());
      return 1;
    }
    cel::Activation vars;
    vars.set("claims", *cel::from_json(claims));
    const double eval_only = rate(seconds, [&] { sink = (*program)->evaluate(vars)->as_bool(); });
    // The activation is rebuilt inside the timed op, but claims is already parsed, so reading the
    // JSON text is not counted.
    const double per_request = rate(seconds, [&] {
      cel::Activation fresh;
      fresh.set("claims", *cel::from_json(claims));
      sink = (*program)->evaluate(fresh)->as_bool();
    });
    std::printf("%-100s %14.0f %14.0f\n", text, eval_only, per_request);
  }
  const double compiles = rate(
      seconds, [&] { sink = cel::compile(kPolicies[2], {.variables = {"claims"}}).has_value(); });
  std::printf("compile of the last policy: %.0f/s\n", compiles);
  return 0;
}
