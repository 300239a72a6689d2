#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, from a ring of
// the last `capacity` values. A receiver that falls further behind loses the oldest ones and is
// told how many it missed, then continues from the oldest value still kept.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_list.h"

namespace parlanx::rt {

/// Why a broadcast receive yields no value.
struct BroadcastRecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged: values skipped
  std::string text() const {
    switch (kind) {
      case Kind::Lagged:
        return "receiver lagged behind and missed " + std::to_string(missed) + " messages";
      case Kind::Closed:
        return "channel closed";
      case Kind::Empty:
        return "channel empty";
    }
    return {};
  }
};

namespace detail {
template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap) {}
  detail::SpinMutex mutex;
  const std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::size_t num_senders = 0;
  std::size_t num_receivers = 0;
  WaitList waiters{mutex};

  std::uint64_t tail() const { return head + ring.size(); }

  void wake_all() {
    Waiter* chain;
    {
      std::lock_guard lock(mutex);
      chain = waiters.take_all();
    }
    WaitList::complete_chain(chain);
  }

  // Lock held.
  std::expected<T, BroadcastRecvError> take(std::uint64_t& next) {
    using E = BroadcastRecvError;
    if (next < head) {
      const std::uint64_t missed = head - next;
      next = head;
      return std::unexpected(E{E::Kind::Lagged, missed});
    }
    if (next < tail()) return ring[static_cast<std::size_t>(next++ - head)];
    return std::unexpected(E{num_senders == 0 ? E::Kind::Closed : E::Kind::Empty});
  }
};

template <class T>
boost::asio::awaitable<std::expected<T, BroadcastRecvError>> broadcast_recv(
    std::shared_ptr<BroadcastCore<T>> c, std::uint64_t* next) {
  co_await wait_to_take(c->waiters, [&] { return *next < c->tail() || c->num_senders == 0; });
  std::lock_guard lock(c->mutex);
  co_return c->take(*next);
}
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& o) : core_(o.core_), next_(o.next_) { add(); }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(core_, o.core_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->num_receivers;
  }

  /// recv yields the next value; Lagged (then the oldest kept value on the next call) when this
  /// receiver fell behind, Closed once every sender is gone and everything was received. The
  /// receiver must outlive the wait; a cancelled wait takes nothing.
  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    return detail::broadcast_recv(core_, &next_);
  }
  std::expected<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    return core_->take(next_);
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c, std::uint64_t next)
      : core_(std::move(c)), next_(next) {
    add();
  }
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->num_receivers;
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_;
};

/// A sending handle; copies are further senders, the last one gone closes the channel.
template <class T>
class BroadcastSender {
 public:
  /// Builds a channel keeping the last `capacity` (at least 1) values.
  explicit BroadcastSender(std::size_t capacity)
      : core_(std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity)) {
    core_->num_senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->num_senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->num_senders == 0;
    }
    if (last) core_->wake_all();
  }

  /// send delivers `value` to every current receiver and returns how many there are; with none,
  /// the value comes back.
  std::expected<std::size_t, T> send(T value) {
    std::size_t receivers;
    std::optional<T> evicted;  // destroyed after unlocking
    {
      std::lock_guard lock(core_->mutex);
      receivers = core_->num_receivers;
      if (receivers == 0) return std::unexpected(std::move(value));
      core_->ring.push_back(std::move(value));
      if (core_->ring.size() > core_->capacity) {
        evicted.emplace(std::move(core_->ring.front()));
        core_->ring.pop_front();
        ++core_->head;
      }
    }
    core_->wake_all();
    return receivers;
  }
  /// subscribe makes a receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::uint64_t tail;
    {
      std::lock_guard lock(core_->mutex);
      tail = core_->tail();
    }
    return BroadcastReceiver<T>(core_, tail);
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

/// broadcast makes a sender and a first receiver over a ring of `capacity` values.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  BroadcastSender<T> tx(capacity);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace parlanx::rt
