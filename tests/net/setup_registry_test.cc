// The accept loop's record of the connections that have not proven themselves, on the virtual
// clock: the places in set-up and the line for them, and which connection makes room for a
// newcomer when descriptors run short.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "net/setup_registry.h"

namespace parlanx::net {
namespace {

using namespace std::chrono_literals;
using Stage = SetupSlot::Registry::Stage;

// A record and the connections put in it, each with the number of times it was closed.
class Record {
 public:
  explicit Record(SetupRules rules)
      : registry_(std::make_shared<SetupSlot::Registry>(rules, clock_)) {}

  enum class To { Silent, Spoke, AwaitingVouch, Released };

  // add admits a connection and takes it as far as `to`; its index.
  std::size_t add(To to) {
    slots_.push_back(registry_->admit(registry_));
    closes_.push_back(std::make_shared<int>(0));
    slots_.back().on_evict([n = closes_.back()] { ++*n; });
    grants_.emplace_back();
    if (to != To::Silent) grants_.back() = registry_->spoke(id(slots_.size() - 1));
    if (to == To::AwaitingVouch) slots_.back().await_vouch();
    if (to == To::Released) slots_.back().release();
    return slots_.size() - 1;
  }
  std::optional<Stage> stage(std::size_t i) const { return registry_->stage_of(id(i)); }
  int closes(std::size_t i) const { return *closes_[i]; }
  // given: whether connection `i` was given a place (at once, or from the line).
  bool given(std::size_t i) const { return !grants_[i] || grants_[i]->is_cancelled(); }
  SetupSlot& slot(std::size_t i) { return slots_[i]; }
  SetupSlot::Registry& registry() { return *registry_; }
  rt::VirtualClock& clock() { return clock_; }

 private:
  std::uint64_t id(std::size_t i) const { return SetupSlot::Registry::id_of(slots_[i]); }

  rt::VirtualClock clock_;
  std::shared_ptr<SetupSlot::Registry> registry_;
  std::vector<SetupSlot> slots_;
  std::vector<std::shared_ptr<int>> closes_;
  std::vector<std::optional<rt::CancellationToken>> grants_;
};

TEST(SetupRegistry, PlacesInSetUpAndTheLineForThem) {
  Record r(SetupRules{.max_in_setup = 2, .evictable_after = 1s});
  // Silent connections hold no place, however many there are.
  for (int i = 0; i < 5; ++i) r.add(Record::To::Silent);
  const std::size_t a = r.add(Record::To::Spoke);
  r.clock().advance(100ms);
  const std::size_t b = r.add(Record::To::Spoke);
  EXPECT_EQ(r.stage(a), Stage::InSetup);
  EXPECT_EQ(r.stage(b), Stage::InSetup);
  EXPECT_FALSE(r.registry().eviction_due().has_value()) << "nobody waits";

  // Both places held: the next to speak waits in line, and the oldest holder may go for it
  // once it has held its place a second.
  const std::size_t c = r.add(Record::To::Spoke);
  EXPECT_EQ(r.stage(c), Stage::Waiting);
  EXPECT_FALSE(r.given(c));
  const rt::TimePoint due = *r.registry().eviction_due();
  r.clock().advance(899ms);
  r.registry().evict_due();
  EXPECT_EQ(r.closes(a), 0);
  EXPECT_EQ(r.clock().now() + 1ms, due);
  r.clock().advance(1ms);
  r.registry().evict_due();
  EXPECT_EQ(r.closes(a), 1);
  EXPECT_EQ(r.stage(a), std::nullopt);
  EXPECT_TRUE(r.given(c));
  EXPECT_EQ(r.stage(c), Stage::InSetup);
  EXPECT_EQ(r.closes(b), 0);

  // A place given up goes to the first in line: by release, and by leaving for a vouch.
  const std::size_t d = r.add(Record::To::Spoke);
  const std::size_t e = r.add(Record::To::Spoke);
  EXPECT_FALSE(r.given(d) || r.given(e));
  r.slot(b).release();
  EXPECT_TRUE(r.given(d));
  EXPECT_FALSE(r.given(e));
  r.slot(c).await_vouch();
  EXPECT_EQ(r.stage(c), Stage::AwaitingVouch);
  EXPECT_TRUE(r.given(e));
  // A vouch from anywhere, after the slot has gone too, releases it once.
  auto vouched = r.slot(c).releaser();
  vouched();
  EXPECT_EQ(r.stage(c), std::nullopt);
  vouched();
  EXPECT_EQ(r.registry().count(Stage::InSetup), 2u);
  EXPECT_EQ(r.registry().count(Stage::Silent), 5u);
}

TEST(SetupRegistry, WhoMakesRoomForANewcomer) {
  using To = Record::To;
  struct Entry {
    To to;
    rt::Duration age;  // at its stage
  };
  const struct {
    const char* name;
    std::size_t cap;
    std::vector<Entry> entries;
    std::optional<std::size_t> closed;  // the index of the one closed, if any
  } kCases[] = {
      {"a silent one first, however young",
       0,
       {{To::AwaitingVouch, 10s}, {To::Spoke, 10s}, {To::Silent, 0s}},
       2},
      {"of the silent, the oldest", 0, {{To::Silent, 1s}, {To::Silent, 3s}}, 1},
      {"then one awaiting a vouch, once a second old",
       0,
       {{To::Spoke, 10s}, {To::AwaitingVouch, 1s}},
       1},
      {"one awaiting a vouch too young: one in set-up long enough",
       0,
       {{To::AwaitingVouch, 999ms}, {To::Spoke, 5s}},
       1},
      {"one waiting in line long enough goes before its holder",
       1,
       {{To::Spoke, 6s}, {To::Spoke, 5s}},
       1},
      {"none old enough", 0, {{To::AwaitingVouch, 999ms}, {To::Spoke, 4999ms}}, std::nullopt},
      {"a connection released never", 0, {{To::Released, 10s}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Record r(
        SetupRules{.max_in_setup = c.cap, .evictable_after = 5s, .unvouched_evictable_after = 1s});
    // Made oldest first, so that each has its age when the newcomer comes.
    std::vector<std::size_t> order(c.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return c.entries[x].age > c.entries[y].age;
    });
    std::vector<std::size_t> index(c.entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      index[order[k]] = r.add(c.entries[order[k]].to);
      const rt::Duration next = k + 1 < order.size() ? c.entries[order[k + 1]].age : 0s;
      r.clock().advance(c.entries[order[k]].age - next);
    }
    EXPECT_EQ(r.registry().make_room_for_newcomer(), c.closed.has_value());
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_EQ(r.closes(index[i]), c.closed == i ? 1 : 0) << "entry " << i;
  }
}

}  // namespace
}  // namespace parlanx::net
