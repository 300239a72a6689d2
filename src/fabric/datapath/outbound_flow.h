#pragma once
// How a connection's outbound queue drains, as the publications sent to it see it.
//
// A publication that finds a connection's queue full waits for room: the link it came on is
// read no slower than the node forwards, and flow control pushes back to its publisher. A queue
// that stays full with nothing taken for the connection's stall bound (a reader that stopped)
// is judged stalled: from then on publications to it are dropped at once, each counted and
// logged (a line a second at most, and the last count when the drops end), until it has
// drained to half. A peer link judged stalled is closed instead (the caller's part).
//
// The rules are pure functions over FlowState and the queue's ChannelFill; OutboundFlow keeps
// one connection's state (shared by every copy of its record) under a lock of its own.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "rt/channel.h"
#include "rt/clock.h"

namespace parlanx::fabric::datapath {

/// How far a queue's reader has got: the items taken from the queue, and the bytes the far end's
/// TCP has acknowledged of the link (where the transport tells; see LinkControl). Either moving
/// is progress: behind a queue that takes nothing for a while, the kernel may hold megabytes that
/// a slow reader is still reading.
struct QueueProgress {
  std::uint64_t taken = 0;
  std::optional<std::uint64_t> acked;
  bool operator==(const QueueProgress&) const = default;
};

/// The queue under watch since `since`, when its reader had got to `progress`: it is stalled
/// once it has got no further for the stall bound.
struct QueueWatch {
  rt::TimePoint since{};
  QueueProgress progress;
};

struct FlowState {
  bool stalled = false;
  std::optional<QueueWatch> watch;
};

/// drained_to_half: the queue holds at most half its slots and half its byte budget.
bool drained_to_half(const rt::ChannelFill& fill);

/// What a publication does before it is offered to the queue.
enum class Admission {
  Offer,    // offer it (the queue may still turn out full)
  Drop,     // the connection is stalled and its queue holds more than half: drop it
  Recover,  // the stalled connection has drained to half: no longer stalled, offer it
};
Admission admit(const FlowState& state, const rt::ChannelFill& fill);

/// watch_full: a publication found the queue full at `now`, its reader at `progress`. The watch
/// starts now unless one runs with no progress since it began, which it keeps; the result is
/// the moment the queue is judged stalled if its reader gets no further before.
rt::TimePoint watch_full(FlowState& state, const QueueProgress& progress, rt::TimePoint now,
                         rt::Duration bound);

/// judge_at_deadline: a wait for room reached its deadline at `now`. Nullopt when the reader got
/// no further since the watch began: the connection is stalled (`state.stalled` set). Otherwise
/// it moved meanwhile: the watch starts again, and the result is the new deadline.
std::optional<rt::TimePoint> judge_at_deadline(FlowState& state, const QueueProgress& progress,
                                               rt::TimePoint now, rt::Duration bound);

/// A line to log about the drops of one connection: how many since the last line, and since
/// the connection was judged stalled.
struct DropLine {
  std::uint64_t dropped = 0;
  std::uint64_t dropped_total = 0;
};

class OutboundFlow {
 public:
  /// stalled: the connection is judged stalled (read without the lock, for the fast path).
  bool stalled() const { return stalled_.load(std::memory_order_acquire); }
  /// The datapath closed the connection's link for its stall (mark_aborted), so the end of
  /// its stream is no surprise.
  void mark_aborted() { aborted_.store(true, std::memory_order_release); }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

  /// admit: the admission of a publication; on Recover the connection is no longer stalled,
  /// and `last` holds the line of the drops not yet logged, if any.
  Admission admit(const rt::ChannelFill& fill, std::optional<DropLine>& last);
  rt::TimePoint watch_full(const QueueProgress& progress, rt::TimePoint now, rt::Duration bound);
  /// judge_at_deadline as the free function; `newly_stalled` is true when this call judged the
  /// connection stalled (one call does, however many waited).
  std::optional<rt::TimePoint> judge_at_deadline(const QueueProgress& progress, rt::TimePoint now,
                                                 rt::Duration bound, bool& newly_stalled);

  /// dropped counts one publication dropped at `now`. The line to log now, if one is due (the
  /// first drop, then one a second at most); otherwise `flush_at` may be set: the moment a line
  /// with the count is due, which nobody has been asked to log yet (the caller arranges it).
  std::optional<DropLine> dropped(rt::TimePoint now, std::optional<rt::TimePoint>& flush_at);
  /// flush: the line of the drops not logged yet, at the flush moment `now`; nullopt when there
  /// are none (or another line took them).
  std::optional<DropLine> flush(rt::TimePoint now);

 private:
  mutable std::mutex mu_;
  FlowState state_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> aborted_{false};
  std::optional<rt::TimePoint> last_line_;
  std::uint64_t pending_ = 0;  // drops since the last line
  std::uint64_t total_ = 0;    // drops since the connection was judged stalled
  bool flush_due_ = false;     // a flush has been asked for
};

}  // namespace parlanx::fabric::datapath
