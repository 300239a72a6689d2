#pragma once
// Notify: a wake-up for coroutines that wait for a condition to change (a queue filled, a writer
// done). The waiter re-checks its condition in a loop; the notifier changes it, then notifies:
//
//   while (!ready_) co_await wake_.wait();      // the waiter
//   ready_ = true; wake_.notify();              // the notifier
//
// A notify with nobody waiting is kept for the next wait, so a wake-up is never lost; one notify
// wakes every current waiter. Thread-safe; the Notify must outlive its waiters.
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/wait_list.h"

namespace parlanx::rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  /// wait completes at the next notify, at once when one came since the last wait ended. A
  /// cancelled wait throws operation_aborted, as Asio operations do; a wake it had already been
  /// given goes to the other waiters, or to the next wait.
  boost::asio::awaitable<void> wait();
  /// notify wakes every current waiter; with none, the next wait completes at once.
  void notify();

 private:
  detail::SpinMutex mutex_;
  bool pending_ = false;
  detail::WaitList waiters_{mutex_};
};

}  // namespace parlanx::rt
