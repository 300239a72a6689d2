// Boxed: the heap-kept optional that names keep their string form in.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fabric/proto/codec.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::proto {
namespace {

const StringName kStrings{"org", "a namespace long enough to live on the heap", "agent"};

TEST(Boxed, CopiesAreDeepAndMovesTakeTheValue) {
  Boxed<StringName> a = kStrings;
  Boxed<StringName> copy = a;
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(&*copy, &*a);  // a copy of its own: changing it leaves the original as it was
  copy->str_component_2 = "other";
  EXPECT_EQ(a->str_component_2, "agent");
  EXPECT_FALSE(copy == a);

  const StringName* held = &*a;
  Boxed<StringName> moved = std::move(a);
  EXPECT_EQ(&*moved, held);     // the same value, not a copy of it
  EXPECT_FALSE(a.has_value());  // NOLINT(bugprone-use-after-move): a moved box is empty
  EXPECT_TRUE(moved == Boxed<StringName>(kStrings));

  // Assigning a copy over a value, and over itself, keeps the value.
  copy = moved;
  EXPECT_TRUE(copy == moved);
  auto& same = copy;
  copy = same;
  EXPECT_EQ(*copy, kStrings);
}

TEST(Boxed, CopiesShareTheirValueUntilOneChangesIt) {
  Boxed<StringName> a = kStrings;
  const Boxed<StringName> copy = a;
  const Boxed<StringName>& read_a = a;
  EXPECT_EQ(&*copy, &*read_a);  // read through either: one value, not a copy of it
  const StringName* shared = &*copy;

  // A change through one holder takes a value of its own; the other keeps the one they shared.
  a->str_component_0 = "changed";
  EXPECT_NE(&*read_a, shared);
  EXPECT_EQ(&*copy, shared);
  EXPECT_EQ(*copy, kStrings);
  EXPECT_EQ(a->str_component_0, "changed");

  // The holder left alone changes the value where it is.
  Boxed<StringName> alone = kStrings;
  const StringName* own = &*std::as_const(alone);
  { const Boxed<StringName> brief = alone; }
  alone->str_component_1 = "ns";
  EXPECT_EQ(&*std::as_const(alone), own);
  alone = copy;
  alone.emplace(kStrings);  // emplace makes a value of its own, whoever held the old one
  EXPECT_EQ(*copy, kStrings);
  Boxed<StringName> again = copy;
  again = StringName{"x", "y", "z"};  // assigning over a shared value leaves it to the others
  EXPECT_EQ(*copy, kStrings);
  EXPECT_EQ(again->str_component_2, "z");
}

// Copies of one name live on many threads, as the copies of a publication do: each thread
// copies, changes and drops its own, and the value they started from stays whole.
TEST(Boxed, CopiesOnManyThreadsKeepTheValueTheyShare) {
  const Boxed<StringName> original = kStrings;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original, t] {
      for (int i = 0; i < 2000; ++i) {
        Boxed<StringName> mine = original;
        Boxed<StringName> more = mine;
        if ((i + t) % 3 == 0) more->str_component_2 = "changed";
        EXPECT_EQ(*mine, kStrings);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*original, kStrings);
}

TEST(Boxed, ActsAsAnOptional) {
  Boxed<StringName> b;
  EXPECT_FALSE(b);
  EXPECT_TRUE(b == std::nullopt);
  EXPECT_TRUE(b == Boxed<StringName>(std::nullopt));
  EXPECT_EQ(std::optional<StringName>(b), std::nullopt);

  b = std::optional<StringName>(kStrings);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::optional<StringName>(b), kStrings);
  b = StringName{"x", "y", "z"};
  EXPECT_EQ(b->str_component_0, "x");
  b = std::optional<StringName>();
  EXPECT_FALSE(b);
  b.emplace().str_component_1 = "ns";
  EXPECT_EQ(*b, (StringName{"", "ns", ""}));
  b = std::nullopt;
  EXPECT_FALSE(b.has_value());
  b = kStrings;
  b.reset();
  EXPECT_FALSE(b);
}

TEST(Boxed, NamesMoveAndCopyWithTheirStringForm) {
  Name n = Name::from_strings("org", "ns", "agent");
  Name copy = n;
  EXPECT_EQ(copy, n);
  Name moved = std::move(n);
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(moved.to_string(), copy.to_string());
  Name without = copy;
  without.str_name.reset();
  EXPECT_NE(without, copy);
  EXPECT_EQ(copy.str_name->str_component_1, "ns");  // resetting a copy left the original
}

}  // namespace
}  // namespace parlanx::fabric::proto
