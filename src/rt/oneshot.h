#pragma once
// A one-shot channel: one value, sent once, received once. A sender dropped without sending
// reads as closed.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_list.h"

namespace parlanx::rt {

template <class T>
class OneshotSender;

namespace detail {
template <class T>
struct OneshotCore {
  detail::SpinMutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  WaitList waiters{mutex};

  void finish_sender() {
    Waiter* chain;
    {
      std::lock_guard lock(mutex);
      if (sender_done) return;
      sender_done = true;
      chain = waiters.take_all();
    }
    WaitList::complete_chain(chain);
  }
};

template <class T>
std::optional<T> take_value_locked(OneshotCore<T>& c) {
  std::optional<T> out = std::move(c.value);
  c.value.reset();
  return out;
}

template <class T>
boost::asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotCore<T>> c) {
  co_await wait_to_take(c->waiters, [&c] { return c->sender_done; });
  std::lock_guard lock(c->mutex);
  co_return take_value_locked(*c);
}

// The callback of OneshotReceiver::on_ready, parked in the core's wait list. It holds the
// receiving side, so that a value sent meanwhile is kept for it.
template <class T, class F>
class OneshotCallback final : public Waiter {
 public:
  OneshotCallback(std::shared_ptr<OneshotCore<T>> core, F done)
      : core_(std::move(core)), done_(std::move(done)) {}
  // Woken by the sender, on its thread, with no lock held: the callback runs right here.
  void complete(boost::system::error_code) override {
    std::optional<T> value;
    {
      std::lock_guard lock(core_->mutex);
      value = take_value_locked(*core_);
    }
    F done = std::move(done_);
    delete this;
    done(std::move(value));
  }
  void discard() override { delete this; }

 private:
  ~OneshotCallback() override {
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
  }
  std::shared_ptr<OneshotCore<T>> core_;
  F done_;
};
}  // namespace detail

template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      if (core_) core_->finish_sender();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (core_) core_->finish_sender();
  }

  /// send delivers `value`, once; it comes back when the receiver is gone or a value was
  /// already sent.
  std::expected<void, T> send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone || core_->sender_done) return std::unexpected(std::move(value));
      core_->value.emplace(std::move(value));
    }
    core_->finish_sender();
    core_.reset();
    return {};
  }
  /// is_closed tells whether the receiver is gone (nobody would see a value).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!core_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    dropped.swap(core_->value);
  }

  /// recv yields the value, or nullopt when the sender went away without sending (or the value
  /// was already taken).
  boost::asio::awaitable<std::optional<T>> recv() { return detail::oneshot_recv(core_); }

  /// on_ready gives up the receiver and calls `done` once with what recv would yield, without a
  /// coroutine: at once when the sender has already sent or gone, otherwise on the thread that
  /// sends or drops the sender, as it does so (no lock held). `done` must neither block nor
  /// wait; it is dropped uncalled only if the sender lives on forever.
  template <class F>
  void on_ready(F done) && {
    auto core = std::move(core_);
    std::unique_lock lock(core->mutex);
    if (!core->sender_done) {
      core->waiters.park(new detail::OneshotCallback<T, F>(core, std::move(done)), nullptr);
      return;
    }
    std::optional<T> value = detail::take_value_locked(*core);
    core->receiver_gone = true;
    lock.unlock();
    done(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

/// oneshot makes a connected sender and receiver.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace parlanx::rt
