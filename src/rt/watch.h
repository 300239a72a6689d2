#pragma once
// A watch: one sender publishes a value, any number of receivers see the latest one and can
// wait for it to change. Intermediate values a receiver was too slow to see are skipped.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_list.h"

namespace parlanx::rt {

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  detail::SpinMutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;  // the sender is gone
  WaitList waiters{mutex};

  void wake_all() {
    Waiter* chain;
    {
      std::lock_guard lock(mutex);
      chain = waiters.take_all();
    }
    WaitList::complete_chain(chain);
  }
};

template <class T>
boost::asio::awaitable<bool> watch_changed(std::shared_ptr<WatchCore<T>> c, std::uint64_t* seen) {
  co_await wait_to_take(c->waiters, [&] { return c->version != *seen || c->closed; });
  std::lock_guard lock(c->mutex);
  if (c->version == *seen) co_return false;  // closed with nothing new
  *seen = c->version;
  co_return true;
}
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  /// get is a copy of the latest value; it does not count as seeing it.
  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  /// get_and_update is the latest value, now counted as seen.
  T get_and_update() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  /// changed completes when a value this receiver has not seen is there (at once if one is),
  /// marking it seen: true; or false once the sender is gone and nothing new is left. The
  /// receiver must outlive the wait. A cancelled wait marks nothing.
  boost::asio::awaitable<bool> changed() { return detail::watch_changed(core_, &seen_); }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen)
      : core_(std::move(c)), seen_(seen) {}
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

/// The single publisher. Move-only; dropping it ends every receiver's changed() loop.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  /// send replaces the value and wakes every receiver waiting in changed().
  void send(T value) {
    std::optional<T> old;  // destroyed after unlocking
    {
      std::lock_guard lock(core_->mutex);
      old.emplace(std::exchange(core_->value, std::move(value)));
      ++core_->version;
    }
    core_->wake_all();
  }
  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  /// subscribe makes a receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(core_->mutex);
    return WatchReceiver<T>(core_, core_->version);
  }

 private:
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
    }
    core_->wake_all();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

/// watch makes a sender holding `initial` and a first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace parlanx::rt
