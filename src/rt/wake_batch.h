#pragma once
// Wakes held while a thread routes a batch of items, so that a waiter it wakes for each of them
// in turn is woken once for all of them.
#include <cstddef>

namespace parlanx::rt {

/// WakeBatch holds, while it is alive, the wakes the calling thread gives to waiters on other
/// contexts than its own (a channel's receiver it sends to, a receive_until that a flag or item
/// ends), and sends them, in the order given, when it ends: by return or by exception, the
/// outermost of nested batches. At most kMaxHeld wait at once: the next sends them all. A wake
/// for a waiter on the thread's own context (a Runtime thread's) is never held.
///
/// For a stretch that does not suspend: a batch is never alive across a co_await (the thread
/// that resumes may be another). Outside a batch nothing is held.
class WakeBatch {
 public:
  static constexpr std::size_t kMaxHeld = 64;

  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

}  // namespace parlanx::rt
