/*
 * Decides whether a publication to one connection's queue is offered, dropped or ends a stall, and
 * limits how often its drops are logged. The free functions hold the rules over a FlowState, and
 * the OutboundFlow methods run them under the mutex and mirror the stalled flag into an atomic. A
 * full queue starts a watch, a deadline reached without progress turns the watch into a stall, and
 * a later admit ends the stall once the queue has drained enough.
 */
#include "fabric/datapath/outbound_flow.h"

namespace parlanx::fabric::datapath {

namespace {

// One line a second at most about one connection's drops.
constexpr rt::Duration kDropLineInterval = std::chrono::seconds(1);

}  // namespace

bool drained_to_half(const rt::ChannelFill& fill) {
  // Doubling the size avoids rounding the half: with capacity 5, size 2 passes (4 <= 5) and size 3
  // does not (6 > 5).
  if (fill.size * 2 > fill.capacity) return false;
  // A zero weight budget means that only the slots are judged.
  return fill.weight_budget == 0 || fill.weight * 2 <= fill.weight_budget;
}

Admission admit(const FlowState& state, const rt::ChannelFill& fill) {
  if (!state.stalled) return Admission::Offer;
  return drained_to_half(fill) ? Admission::Recover : Admission::Drop;
}

rt::TimePoint watch_full(FlowState& state, const QueueProgress& progress, rt::TimePoint now,
                         rt::Duration bound) {
  if (!state.watch || state.watch->progress != progress) state.watch = QueueWatch{now, progress};
  return rt::deadline_after(state.watch->since, bound);
}

std::optional<rt::TimePoint> judge_at_deadline(FlowState& state, const QueueProgress& progress,
                                               rt::TimePoint now, rt::Duration bound) {
  if (state.watch && state.watch->progress == progress &&
      now >= rt::deadline_after(state.watch->since, bound)) {
    state.stalled = true;
    // With the watch cleared, a queue that fills again after recovery gets a whole new bound.
    state.watch.reset();
    return std::nullopt;
  }
  if (state.stalled) return std::nullopt;  // judged by another wait meanwhile
  // This also covers a watch that another wait restarted with the same progress: it is kept, and
  // its later deadline is returned.
  return watch_full(state, progress, now, bound);
}

Admission OutboundFlow::admit(const rt::ChannelFill& fill, std::optional<DropLine>& last) {
  const std::lock_guard lock(mu_);
  const Admission a = datapath::admit(state_, fill);
  if (a == Admission::Recover) {
    state_.stalled = false;
    stalled_.store(false, std::memory_order_release);
    if (pending_ > 0) last = DropLine{pending_, total_};
    pending_ = 0;
    total_ = 0;
  }
  return a;
}

rt::TimePoint OutboundFlow::watch_full(const QueueProgress& progress, rt::TimePoint now,
                                       rt::Duration bound) {
  const std::lock_guard lock(mu_);
  return datapath::watch_full(state_, progress, now, bound);
}

std::optional<rt::TimePoint> OutboundFlow::judge_at_deadline(const QueueProgress& progress,
                                                             rt::TimePoint now, rt::Duration bound,
                                                             bool& newly_stalled) {
  const std::lock_guard lock(mu_);
  const bool was = state_.stalled;
  auto deadline = datapath::judge_at_deadline(state_, progress, now, bound);
  newly_stalled = !was && state_.stalled;
  if (newly_stalled) {
    stalled_.store(true, std::memory_order_release);
    total_ = 0;
  }
  return deadline;
}

std::optional<DropLine> OutboundFlow::dropped(rt::TimePoint now,
                                              std::optional<rt::TimePoint>& flush_at) {
  const std::lock_guard lock(mu_);
  ++pending_;
  ++total_;
  // With drops at 0, 0.3 and 0.6 s, the first returns {1, 1}, the second sets flush_at to 1 s, the
  // third is only counted, and the flush returns {2, 3}.
  if (!last_line_ || now >= rt::deadline_after(*last_line_, kDropLineInterval)) {
    last_line_ = now;
    DropLine line{pending_, total_};
    pending_ = 0;
    return line;
  }
  if (!flush_due_) {
    flush_due_ = true;
    flush_at = rt::deadline_after(*last_line_, kDropLineInterval);
  }
  return std::nullopt;
}

std::optional<DropLine> OutboundFlow::flush(rt::TimePoint now) {
  const std::lock_guard lock(mu_);
  // Cleared even when nothing is pending, so that a later drop can ask for a flush again.
  flush_due_ = false;
  if (pending_ == 0) return std::nullopt;
  last_line_ = now;
  DropLine line{pending_, total_};
  pending_ = 0;
  return line;
}

}  // namespace parlanx::fabric::datapath
