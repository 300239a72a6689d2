// Boxed: the heap-kept optional that names keep their string form in.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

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
