#include "rt/receive_until.h"

namespace parlanx::rt::detail {

void MultiWaitSlot::complete(boost::system::error_code ec) {
  auto c = std::move(core);
  auto keep = std::move(owner);  // the list's owner, alive until the wake is handed on
  if (!c || ec) return;          // the context is going: nothing will run
  if (!c->fire(index) && index == c->lost_wake_index && c->lost_wake)
    c->lost_wake(c->lost_wake_arg);
}

void MultiWaitDelivery::complete(boost::system::error_code ec) {
  (void)ec;
  discard();
}

void MultiWaitDelivery::discard() {
  auto self = std::move(keep);  // may be the last hold on the wait, and so on this
  wait->drop_delivery();
}

void MultiWaitDelivery::resume(boost::system::error_code ec) {
  (void)ec;
  auto self = std::move(keep);
  wait->run_delivery();
}

void MultiWait::post_delivery(const boost::asio::any_io_executor& ex) {
  handoff_.wait = this;
  handoff_.keep = shared_from_this();
  post_resume(ex, &handoff_, {});
}

bool MultiWait::park_locked(std::size_t i, std::shared_ptr<void> owner, WaiterRegistry* registry) {
  if (fired_.load(std::memory_order_acquire)) return false;
  MultiWaitSlot& slot = slots_[i];
  slot.core = shared_from_this();
  slot.owner = std::move(owner);
  slot.index = i;
  // Refused while the context shuts down: the slot is discarded, and a later unlink finds it in
  // no list.
  (void)slot.list->park(&slot, registry);
  return true;
}

void MultiWait::arm_deadline(Clock& clock, const boost::asio::any_io_executor& ex, TimePoint at) {
  std::weak_ptr<MultiWait> weak = weak_from_this();
  alarm_ = Alarm(clock, ex, at, [weak] {
    if (auto self = weak.lock()) self->fire(kDeadline);
  });
}

bool MultiWait::fire(std::size_t i) {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return false;
  auto self = shared_from_this();
  // The alarm is disarmed by any other winner; when it won itself, it may still be being stored
  // by the thread that armed it, and needs nothing.
  if (i != kDeadline) alarm_.cancel();
  for (std::size_t j = 0; j < kMultiWaitMax; ++j) {
    MultiWaitSlot& slot = slots_[j];
    if (j == i || !slot.list) continue;
    std::shared_ptr<MultiWait> held;
    std::shared_ptr<void> keep;
    {
      std::lock_guard lock(slot.list->owner_mutex());
      // Not parked, or taken already (its wake, on its way, finds the wait ended).
      if (!slot.list->unlink(&slot)) continue;
      held = std::move(slot.core);
      keep = std::move(slot.owner);
    }
  }
  deliver(i);
  return true;
}

}  // namespace parlanx::rt::detail
