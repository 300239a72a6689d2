#pragma once
// The accept loop's record of the connections it has not seen proven yet (see SetupSlot): the
// stage each one is at, since when, and what closes it. A connection goes through up to four
// stages, and leaves the record when its holder releases its slot (or it is closed):
//
//   silent          accepted, nothing received yet; holds no place in set-up
//   waiting         it has spoken, and waits in line for a place in set-up
//   in set-up       it holds a place (a TLS handshake, a first request on its way)
//   awaiting vouch  its server has it, and waits for a call to vouch for it
//
// When every place in set-up is held and some wait, the oldest holder may be closed once it has
// held its place `evictable_after`, and its place goes to the first in line. When descriptors
// run short, one connection may be closed to make room for a newcomer: the oldest silent one at
// any age; else the oldest awaiting a vouch, once `unvouched_evictable_after` old; else the
// oldest waiting, then the oldest in set-up, once `evictable_after` old at its stage. Nothing
// else is ever closed to make room. Thread-safe; closers and wake-ups run outside its lock.
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/acceptor.h"
#include "rt/cancellation.h"
#include "rt/clock.h"

namespace parlanx::net {

struct SetupRules {
  std::size_t max_in_setup = 0;  // 0: no cap
  rt::Duration evictable_after = std::chrono::seconds(1);
  rt::Duration unvouched_evictable_after = std::chrono::seconds(1);
};

struct SetupSlot::Registry {
  enum class Stage { Silent, Waiting, InSetup, AwaitingVouch };

  Registry(SetupRules rules, rt::Clock& clock) : rules_(rules), clock_(clock) {}

  /// admit records a connection just accepted, silent.
  SetupSlot admit(const std::shared_ptr<Registry>& self);
  static std::uint64_t id_of(const SetupSlot& slot) { return slot.id_; }

  /// spoke moves a silent connection up: to set-up when a place is free and nobody waits for
  /// one (nullopt), else into the line, with a token cancelled once it is given a place. A
  /// connection no longer recorded (closed to make room) gets nullopt too.
  std::optional<rt::CancellationToken> spoke(std::uint64_t id);
  /// eviction_due: while some wait in line, when the oldest in set-up may be closed for them.
  std::optional<rt::TimePoint> eviction_due() const;
  /// evict_due closes those in set-up whose time is due while some wait, and gives their places
  /// to the first in line.
  void evict_due();
  /// make_room_for_newcomer closes one connection that may go to make room (see above); false
  /// when none may.
  bool make_room_for_newcomer();

  void set_closer(std::uint64_t id, std::function<void()> close);
  void release(std::uint64_t id);
  void await_vouch(std::uint64_t id);

  /// stage_of: the stage of a recorded connection; nullopt once it has left the record.
  std::optional<Stage> stage_of(std::uint64_t id) const;
  std::size_t count(Stage stage) const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    Stage stage = Stage::Silent;
    rt::TimePoint since{};  // when it reached its stage
    std::function<void()> close;
    std::optional<rt::CancellationToken> granted;  // while it waits in line
  };
  using Entries = std::list<Entry>;
  // What a change under the lock leads to, done once the lock is let go.
  struct Effects {
    std::vector<std::function<void()>> closers;
    std::vector<rt::CancellationToken> grants;
    void run();
  };

  Entries& at(Stage s) { return stages_[static_cast<std::size_t>(s)]; }
  const Entries& at(Stage s) const { return stages_[static_cast<std::size_t>(s)]; }
  bool room() const;
  bool old_enough(const Entries& list, rt::Duration age, rt::TimePoint now) const;
  void move(Entries::iterator it, Stage to);
  void give_places(Effects& fx);
  void evict(Entries::iterator it, Effects& fx);

  const SetupRules rules_;
  rt::Clock& clock_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::array<Entries, 4> stages_;  // each oldest first
  std::unordered_map<std::uint64_t, Entries::iterator> index_;
};

}  // namespace parlanx::net
