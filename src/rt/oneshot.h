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
  std::mutex mutex;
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
boost::asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotCore<T>> c) {
  co_await wait_to_take(c->waiters, [&c] { return c->sender_done; });
  std::lock_guard lock(c->mutex);
  std::optional<T> out = std::move(c->value);
  c->value.reset();
  co_return out;
}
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
