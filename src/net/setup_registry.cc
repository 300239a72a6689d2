/*
 * Keeps each recorded connection in one of four lists, one per stage, with an index from id to
 * list position. An entry goes to the back of its new list with a fresh time, so the front is the
 * oldest and age checks look no further. Methods that change stages do so under the lock and
 * gather closers and wake-ups in an Effects, which runs after the lock is let go. Whenever a place
 * in set-up comes free, give_places hands it to the line before the lock is released.
 */
#include "net/setup_registry.h"

namespace parlanx::net {

using Stage = SetupSlot::Registry::Stage;

// Must run without mu_ held: a closer that leads back to release would otherwise lock the same
// mutex twice. A closer may be empty, when its connection was evicted before set_closer was
// called.
void SetupSlot::Registry::Effects::run() {
  for (auto& grant : grants) grant.cancel();
  for (auto& close : closers)
    if (close) close();
}

SetupSlot SetupSlot::Registry::admit(const std::shared_ptr<Registry>& self) {
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mu_);
    id = ++next_id_;
    Entries& silent = at(Stage::Silent);
    // index_ keeps list iterators, which stay valid while other entries come and go.
    index_.emplace(id, silent.insert(silent.end(), Entry{id, Stage::Silent, clock_.now(), {}, {}}));
  }
  return SetupSlot(self, id);
}

bool SetupSlot::Registry::room() const {
  return rules_.max_in_setup == 0 || at(Stage::InSetup).size() < rules_.max_in_setup;
}

// Looks at the front alone, as the oldest. The limit is inclusive: with an age of 1 s, an entry
// there since 10 s counts from 11 s on.
bool SetupSlot::Registry::old_enough(const Entries& list, rt::Duration age,
                                     rt::TimePoint now) const {
  return !list.empty() && now >= rt::deadline_after(list.front().since, age);
}

void SetupSlot::Registry::move(Entries::iterator it, Stage to) {
  Entries& from = at(it->stage);
  Entries& into = at(to);
  into.splice(into.end(), from, it);  // the iterator stays valid
  it->stage = to;
  it->since = clock_.now();
}

// Fills free places from the front of the line; the caller holds mu_. With a cap of 2, one place
// held and three waiting, one moves up and two stay.
void SetupSlot::Registry::give_places(Effects& fx) {
  Entries& waiting = at(Stage::Waiting);
  while (room() && !waiting.empty()) {
    auto first = waiting.begin();
    if (first->granted) fx.grants.push_back(*first->granted);
    first->granted.reset();
    move(first, Stage::InSetup);
  }
}

void SetupSlot::Registry::evict(Entries::iterator it, Effects& fx) {
  const bool held_a_place = it->stage == Stage::InSetup;
  // The closer is moved out before the entry is erased. With the id gone from the index, a later
  // release of it does nothing.
  fx.closers.push_back(std::move(it->close));
  index_.erase(it->id);
  at(it->stage).erase(it);
  if (held_a_place) give_places(fx);
}

std::optional<rt::CancellationToken> SetupSlot::Registry::spoke(std::uint64_t id) {
  const std::lock_guard lock(mu_);
  auto found = index_.find(id);
  if (found == index_.end() || found->second->stage != Stage::Silent) return std::nullopt;
  if (room() && at(Stage::Waiting).empty()) {
    move(found->second, Stage::InSetup);
    return std::nullopt;
  }
  const rt::CancellationToken granted;
  // The entry and the caller hold the same token, so the cancel queued by give_places wakes the
  // caller.
  found->second->granted = granted;
  move(found->second, Stage::Waiting);
  return granted;
}

std::optional<rt::TimePoint> SetupSlot::Registry::eviction_due() const {
  const std::lock_guard lock(mu_);
  const Entries& in_setup = at(Stage::InSetup);
  if (at(Stage::Waiting).empty() || in_setup.empty()) return std::nullopt;
  return rt::deadline_after(in_setup.front().since, rules_.evictable_after);
}

void SetupSlot::Registry::evict_due() {
  Effects fx;
  {
    const std::lock_guard lock(mu_);
    const rt::TimePoint now = clock_.now();
    Entries& in_setup = at(Stage::InSetup);
    // Each eviction promotes one waiting entry, which joins the back with a new time. With a 1 s
    // limit, two overdue holders and three waiting, two are replaced and the third keeps waiting,
    // since both holders are now fresh.
    while (!at(Stage::Waiting).empty() && old_enough(in_setup, rules_.evictable_after, now))
      evict(in_setup.begin(), fx);
  }
  fx.run();
}

bool SetupSlot::Registry::make_room_for_newcomer() {
  Effects fx;
  {
    const std::lock_guard lock(mu_);
    const rt::TimePoint now = clock_.now();
    // In this order: any silent one; then the first to reach its stage among those old enough.
    const struct {
      Stage stage;
      rt::Duration age;
    } kOrder[] = {{Stage::Silent, rt::Duration::zero()},
                  {Stage::AwaitingVouch, rules_.unvouched_evictable_after},
                  {Stage::Waiting, rules_.evictable_after},
                  {Stage::InSetup, rules_.evictable_after}};
    for (const auto& rule : kOrder) {
      Entries& list = at(rule.stage);
      // A front that is too young rules out its whole list, and the next stage is tried.
      if (!old_enough(list, rule.age, now)) continue;
      evict(list.begin(), fx);
      break;
    }
  }
  // Counts an evicted connection even if its closer is empty. It is read before run, while fx
  // still describes just this call.
  const bool evicted = !fx.closers.empty();
  fx.run();
  return evicted;
}

// When the id has left the record, the closer runs at once, which covers an eviction that came
// before there was a closer to call.
void SetupSlot::Registry::set_closer(std::uint64_t id, std::function<void()> close) {
  {
    const std::lock_guard lock(mu_);
    auto found = index_.find(id);
    if (found != index_.end()) {
      found->second->close = std::move(close);
      return;
    }
  }
  if (close) close();  // its place was already taken back
}

// Unlike evict, this drops the closer without running it. A second release of the same id finds
// nothing and returns.
void SetupSlot::Registry::release(std::uint64_t id) {
  Effects fx;
  {
    const std::lock_guard lock(mu_);
    auto found = index_.find(id);
    if (found == index_.end()) return;
    const bool held_a_place = found->second->stage == Stage::InSetup;
    at(found->second->stage).erase(found->second);
    index_.erase(found);
    if (held_a_place) give_places(fx);
  }
  fx.run();
}

void SetupSlot::Registry::await_vouch(std::uint64_t id) {
  Effects fx;
  {
    const std::lock_guard lock(mu_);
    auto found = index_.find(id);
    // A repeated call returns early, so it does not restart the time that decides eviction.
    if (found == index_.end() || found->second->stage == Stage::AwaitingVouch) return;
    const bool held_a_place = found->second->stage == Stage::InSetup;
    found->second->granted.reset();
    move(found->second, Stage::AwaitingVouch);
    if (held_a_place) give_places(fx);
  }
  fx.run();
}

std::optional<Stage> SetupSlot::Registry::stage_of(std::uint64_t id) const {
  const std::lock_guard lock(mu_);
  auto found = index_.find(id);
  if (found == index_.end()) return std::nullopt;
  return found->second->stage;
}

std::size_t SetupSlot::Registry::count(Stage stage) const {
  const std::lock_guard lock(mu_);
  return at(stage).size();
}

}  // namespace parlanx::net
