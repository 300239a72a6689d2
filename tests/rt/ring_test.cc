#include "rt/detail/ring.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parlanx::rt::detail {
namespace {

// Items that own heap memory, so that a lost, doubled or unfreed item shows under the sanitizer.
std::string item(int i) {
  return "item-" + std::to_string(i) + std::string(40, 'x');
}

// Pushes and pops in runs, checking every item against a deque: order across the array's wrap,
// across growth while wrapped, and across the array given back after a burst.
TEST(Ring, KeepsOrderAcrossWrapGrowthAndRelease) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<int> runs;  // > 0: push that many, < 0: pop that many
  };
  const Case cases[] = {
      {"one at a time", 1, {1, -1, 1, -1, 1, -1}},
      {"wraps at four", 4, {3, -2, 3, -4, 4, -3, 2, -3}},
      {"grows while wrapped", Ring<std::string>::kNoBound, {3, -2, 30, -20, 50, -61}},
      {"bound not a power of two", 5, {5, -3, 3, -5}},
      {"burst then quiet", Ring<std::string>::kNoBound, {500, -500, 2, -1, 300, -301}},
  };
  for (const auto& c : cases) {
    Ring<std::string> ring(c.bound);
    std::deque<std::string> oracle;
    int next = 0;
    for (int run : c.runs) {
      for (int k = 0; k < run; ++k) {
        ring.emplace_back(item(next));
        oracle.push_back(item(next++));
      }
      for (int k = 0; k < -run; ++k) {
        ASSERT_FALSE(ring.empty()) << c.name;
        EXPECT_EQ(ring.front(), oracle.front()) << c.name;
        ring.pop_front();
        oracle.pop_front();
      }
      ASSERT_EQ(ring.size(), oracle.size()) << c.name;
      if (c.bound != Ring<std::string>::kNoBound) {
        EXPECT_LE(ring.capacity(), std::max<std::size_t>(4, c.bound * 2)) << c.name;
      }
    }
    EXPECT_TRUE(ring.empty()) << c.name;
  }
}

// A large array stays while the queue keeps refilling it (growing again would move every item)
// and goes once the queue has stayed small for a while; a small one always stays.
TEST(Ring, KeepsALargeArrayWhileUsedAndGivesItBackOnceQuiet) {
  Ring<std::string> ring;
  auto fill_and_drain = [&ring](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ring.emplace_back(item(static_cast<int>(i)));
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(ring.front(), item(static_cast<int>(i)));
      ring.pop_front();
    }
  };
  fill_and_drain(8);
  EXPECT_EQ(ring.capacity(), 8u);

  const std::size_t big = Ring<std::string>::kKeep * 2;
  for (std::size_t round = 0; round < Ring<std::string>::kQuietDrains * 2; ++round) {
    fill_and_drain(big);
    ASSERT_EQ(ring.capacity(), big) << round;
  }
  for (std::size_t round = 1; round < Ring<std::string>::kQuietDrains; ++round) {
    fill_and_drain(3);
    ASSERT_EQ(ring.capacity(), big) << round;
  }
  fill_and_drain(3);
  EXPECT_EQ(ring.capacity(), 0u);
  fill_and_drain(3);
  EXPECT_EQ(ring.capacity(), 4u);
}

// The pace of give-backs: never an array of the first size; the first larger one at once, then
// after twice as many emptyings each time (at the 1st, 3rd, 7th, 15th...), up to one per
// 2^kMaxDoublings.
TEST(Ring, GiveBackPaceDoublesTheEmptyingsBetweenGiveBacks) {
  struct Case {
    const char* name;
    std::size_t slots;
    std::size_t emptyings;
    std::size_t given;  // give-backs due over those emptyings
  };
  const Case cases[] = {
      {"first size stays", kRingFirstSlots, 1000, 0},
      {"smaller stays", 1, 1000, 0},
      {"one burst", 16, 1, 1},
      {"at 1, 3, 7 and 15", 16, 15, 4},
      {"one short of the 31st", 16, 30, 4},
      {"a thousand fills", 16, 1000, 9},
  };
  for (const auto& c : cases) {
    GiveBackPace pace;
    std::size_t given = 0;
    for (std::size_t i = 0; i < c.emptyings; ++i) given += pace.due(c.slots) ? 1 : 0;
    EXPECT_EQ(given, c.given) << c.name;
  }
  // Past kMaxDoublings give-backs the gap stops growing.
  GiveBackPace pace;
  for (unsigned k = 0; k < GiveBackPace::kMaxDoublings; ++k)
    for (std::size_t i = 0; i < (std::size_t{1} << k); ++i) (void)pace.due(16);
  const std::size_t last_gap = std::size_t{1} << GiveBackPace::kMaxDoublings;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 1; i < last_gap; ++i) ASSERT_FALSE(pace.due(16)) << round;
    EXPECT_TRUE(pace.due(16)) << round;
  }
}

// A ring whose owner gave its array back starts again from the first array (a lone item later
// takes no more memory than before), and once that is full it grows straight to the array it
// gave back: a burst moves the first array's items, not every item at each doubling. An array
// the ring let go for being too large for its use is not grown back to.
TEST(Ring, GrowsStraightBackToTheArrayGivenBack) {
  // Counts the moves the ring makes of its items (each item a string, checked for order).
  struct Counted {
    std::string s;
    std::size_t* moves;
    Counted(std::string v, std::size_t* m) : s(std::move(v)), moves(m) {}
    Counted(Counted&& o) noexcept : s(std::move(o.s)), moves(o.moves) { ++*moves; }
  };
  struct Case {
    const char* name;
    std::size_t bound;
    std::size_t first_burst;
    bool quiet_release;  // the array goes by the ring's own rule, not by give_back
    std::size_t burst;
    std::size_t capacity;  // after `burst`
    std::size_t moves;     // during `burst`
  };
  constexpr std::size_t kBig = Ring<Counted>::kKeep * 2;
  const Case cases[] = {
      {"given back", Ring<Counted>::kNoBound, 64, false, 64, 64, 4},
      {"a larger burst doubles on", Ring<Counted>::kNoBound, 16, false, 40, 64, 4 + 16 + 32},
      {"a smaller one takes the same", Ring<Counted>::kNoBound, 64, false, 5, 64, 4},
      {"under a bound", 48, 48, false, 48, 64, 4},
      {"the first size", Ring<Counted>::kNoBound, 3, false, 7, 8, 4},
      {"let go when quiet", Ring<Counted>::kNoBound, kBig, true, 16, 16, 4 + 8},
  };
  for (const auto& c : cases) {
    std::size_t moves = 0;
    Ring<Counted> ring(c.bound);
    int next = 0, expect = 0;
    auto push = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) ring.emplace_back(item(next++), &moves);
    };
    auto pop = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(ring.front().s, item(expect++)) << c.name;
        ring.pop_front();
      }
    };
    push(c.first_burst);
    pop(c.first_burst);
    if (c.quiet_release) {
      for (std::size_t round = 0; round < Ring<Counted>::kQuietDrains && ring.capacity() != 0;
           ++round) {
        push(1);
        pop(1);
      }
      ASSERT_EQ(ring.capacity(), 0u) << c.name;
    } else {
      ring.give_back();
    }
    push(1);
    EXPECT_EQ(ring.capacity(), kRingFirstSlots) << c.name;  // a lone item: the first array
    moves = 0;
    // Taken from while filling, so that the array is wrapped when it grows.
    push(2);
    pop(1);
    push(c.burst - 2);
    ASSERT_EQ(ring.size(), c.burst) << c.name;
    EXPECT_EQ(ring.capacity(), c.capacity) << c.name;
    EXPECT_EQ(moves, c.moves) << c.name;
    pop(c.burst);
    EXPECT_TRUE(ring.empty()) << c.name;
  }
}

// Items still queued are destroyed with the ring, by a swap or a move as well.
TEST(Ring, DestroysWhatIsLeft) {
  Ring<std::string> a;
  for (int i = 0; i < 5; ++i) a.emplace_back(item(i));
  a.pop_front();
  Ring<std::string> b;
  b.swap(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.front(), item(1));
  Ring<std::string> c(std::move(b));
  EXPECT_EQ(c.size(), 4u);
  a.emplace_back(item(9));
  c = std::move(a);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.front(), item(9));
}

}  // namespace
}  // namespace parlanx::rt::detail
