// What g++ 12 compiles right and wrong in a coroutine, shown under the sanitizers. The forms it
// gets wrong are the ones tests/spawn/check_coroutine_forms.py refuses in the tree: a temporary
// aggregate made with braces, a lambda that captures by value, and a conditional that makes a
// class-type value, each in a full expression that holds a co_await. g++ 12 destroys such a
// temporary twice. The forms beside them, which the tree uses freely, come out right.
#include <cstddef>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/spawn.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

// Counts the objects built (copies and moves too) and destroyed. It holds no memory, so that a
// second destruction shows in the counts instead of ending the test.
struct Tally {
  static inline int built = 0;
  static inline int destroyed = 0;
  Tally() { ++built; }
  Tally(const Tally&) { ++built; }
  Tally(Tally&&) noexcept { ++built; }
  Tally& operator=(const Tally&) = default;
  ~Tally() { ++destroyed; }
  static void reset() { built = destroyed = 0; }
  static int excess() { return destroyed - built; }
};

// An aggregate whose member has a destructor.
struct Bundle {
  Tally tally;
  int n = 0;
};

// A text long enough to live on the heap, so that AddressSanitizer sees a second free.
const std::string kTail = "-a text long enough to be kept on the heap";

// g++ 12 destroys the temporaries of the faulty forms twice; other compilers once.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool kDestroysTwice = true;
#else
constexpr bool kDestroysTwice = false;
#endif

asio::awaitable<void> pass_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}
asio::awaitable<std::size_t> take_string(std::string s) {
  co_await pass_turn();
  co_return s.size();
}
asio::awaitable<int> take_tally(Tally t) {
  co_await pass_turn();
  co_return 1;
}
asio::awaitable<int> take_bundle(Bundle b) {
  co_await pass_turn();
  co_return b.n;
}
template <class F>
asio::awaitable<int> invoke_later(F f) {
  co_await pass_turn();
  co_return f();
}
asio::awaitable<Tally> make_tally() {
  co_await pass_turn();
  co_return Tally();
}
asio::awaitable<bool> yes() {
  co_await pass_turn();
  co_return true;
}
asio::awaitable<std::size_t> defaulted(std::string s = "default" + kTail, Tally t = Tally()) {
  co_await pass_turn();
  co_return s.size();
}

template <class Body>
int excess_after(Body body) {
  Tally::reset();
  asio::io_context io;
  block_on(io, body());
  return Tally::excess();
}

TEST(CoroutineForms, FormsTheTreeUsesFreely) {
  const struct {
    const char* form;
    asio::awaitable<void> (*body)();
  } kCases[] = {
      {"a co_await in an if condition",
       []() -> asio::awaitable<void> {
         if (co_await yes()) Tally t;
         if (auto made = co_await make_tally(); Tally::built > 0) Tally t;
         int rounds = 0;
         while (co_await yes() && rounds < 2) ++rounds;
       }},
      {"a coroutine with defaulted class-type arguments",
       []() -> asio::awaitable<void> {
         EXPECT_EQ(co_await defaulted(), ("default" + kTail).size());
         EXPECT_EQ(co_await defaulted("given" + kTail), ("given" + kTail).size());
       }},
      {"temporaries made by constructors and concatenation in the awaited call",
       []() -> asio::awaitable<void> {
         EXPECT_EQ(co_await take_string("x" + kTail), 1 + kTail.size());
         EXPECT_EQ(co_await take_tally(Tally()), 1);
       }},
      {"a class-type result awaited in place",
       []() -> asio::awaitable<void> {
         auto tally = co_await make_tally();
         const Tally& bound = co_await make_tally();
         (void)bound;
       }},
      {"a lambda that captures by reference, called and awaited in place",
       []() -> asio::awaitable<void> {
         Tally captured;
         EXPECT_EQ(co_await invoke_later([&captured] { return 2; }), 2);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(excess_after(c.body), 0);
  }
}

// Each faulty form, and beside it the same value built in a statement of its own.
TEST(CoroutineForms, BracedAggregateInAStatementThatAwaits) {
  EXPECT_EQ(excess_after([]() -> asio::awaitable<void> {
              const int n = co_await take_bundle(Bundle{Tally(), 3});
              EXPECT_EQ(n, 3);
            }) > 0,
            kDestroysTwice);
  EXPECT_EQ(excess_after([]() -> asio::awaitable<void> {
              Bundle bundle{Tally(), 3};
              const int n = co_await take_bundle(std::move(bundle));
              EXPECT_EQ(n, 3);
            }),
            0);
}

TEST(CoroutineForms, LambdaCapturingByValueInAStatementThatAwaits) {
  EXPECT_EQ(excess_after([]() -> asio::awaitable<void> {
              Tally captured;
              const int n = co_await invoke_later([captured] { return 2; });
              EXPECT_EQ(n, 2);
            }) > 0,
            kDestroysTwice);
  EXPECT_EQ(excess_after([]() -> asio::awaitable<void> {
              Tally captured;
              auto calling = invoke_later([captured] { return 2; });
              const int n = co_await std::move(calling);
              EXPECT_EQ(n, 2);
            }),
            0);
}

TEST(CoroutineForms, ConditionalMakingAClassValueInAStatementThatAwaits) {
  static bool pick = true;
  EXPECT_EQ(excess_after([]() -> asio::awaitable<void> {
              Tally chosen = pick ? co_await make_tally() : Tally();
            }) > 0,
            kDestroysTwice);
  EXPECT_EQ(excess_after([]() -> asio::awaitable<void> {
              Tally chosen;
              if (pick) chosen = co_await make_tally();
            }),
            0);
}

}  // namespace
}  // namespace parlanx::rt
