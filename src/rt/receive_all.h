#pragma once
// Receiving everything a channel holds at once: a loop that meets a deep queue takes all of it
// under one lock, rather than one item (and one meeting with the senders on the lock) per
// receive, and handles the items outside the lock one after another:
//
//   rt::ReceivedBatch<Item> batch(rx);   // kept by the loop, for this one channel
//   while (!rt::try_receive_all(rx, batch)) {
//     for (; !batch.empty(); batch.pop_front()) handle(batch.front());
//   }
//
// The items move with the queue's own array (no item is moved), and the batch's spent array goes
// back to the channel on the next take, so that a steady stream allocates nothing.
#include <cassert>
#include <cstddef>
#include <mutex>
#include <optional>

#include "rt/channel.h"
#include "rt/receive_until.h"

namespace parlanx::rt {

/// ReceivedBatch: the items one try_receive_all took from the channel it was made for, oldest
/// first.
template <class T>
class ReceivedBatch {
 public:
  explicit ReceivedBatch(const Receiver<T>& rx)
      : items_(detail::ReceiverAccess::core(rx)->capacity) {}

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  /// front is the oldest item, handled in place; pop_front then drops it (there is one).
  T& front() { return items_.front().item; }
  void pop_front() { items_.pop_front(); }

 private:
  template <class U>
  friend std::optional<TryRecvError> try_receive_all(const Receiver<U>& rx, ReceivedBatch<U>& out);
  // Made with the channel's bound, so that it and the channel's queue swap arrays as equals.
  detail::Ring<detail::Weighed<T>> items_;
};

/// try_receive_all moves every item queued in `rx`'s channel into `out` (empty, made for this
/// channel) under one lock and wakes a waiting sender for each place freed (every one on a
/// budgeted channel, whose whole weight is free again); without an item it says why (Empty, or
/// Closed once the channel has ended and is drained), `out` left empty.
template <class T>
std::optional<TryRecvError> try_receive_all(const Receiver<T>& rx, ReceivedBatch<T>& out) {
  assert(out.empty());
  auto& c = *detail::ReceiverAccess::core(rx);
  detail::Waiter* w;
  {
    std::lock_guard lock(c.mutex);
    if (c.lent) return TryRecvError::Empty;  // the queue's array holds an item lent out
    if (c.queue.empty()) return c.recv_ended() ? TryRecvError::Closed : TryRecvError::Empty;
    c.queue.swap(out.items_);
    c.taken += out.items_.size();
    if (c.weight_budget != 0) {
      c.weight_queued = 0;
      w = c.senders.take_all();
    } else {
      w = c.senders.take_up_to(out.items_.size());
    }
  }
  detail::WaitList::complete_chain(w);
  return std::nullopt;
}

}  // namespace parlanx::rt
