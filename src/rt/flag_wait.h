#pragma once
// FlagWait: the wait for a flag that is set once and never cleared (a drain started, a token
// cancelled), as DrainSignal::started and CancellationToken::cancelled return it.
//
//   co_await drain.started();                            // an Asio operation
//   auto ev = co_await rt::select(rx.recv(), token.cancelled());
//   asio::awaitable<Cancelled> a = token.cancelled();    // or an awaitable, when one is needed
//
// co_await completes once the flag is set and throws operation_aborted when cancelled first. In
// rt::select a FlagWait needs no coroutine of its own: select reads the flag, and if it is not
// set yet parks directly in the flag's wait list, from which a losing branch leaves without any
// exception.
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "rt/detail/wait_list.h"

namespace parlanx::rt {

template <class R>
class FlagWait {
  // Parks the handler until the flag is set; `owner` stays alive with it.
  struct Initiate {
    template <class Handler>
    void operator()(Handler handler, std::shared_ptr<void> owner, detail::WaitList* list,
                    const std::atomic<bool>* flag) const {
      detail::async_wait(
          *list, [flag] { return flag->load(std::memory_order_relaxed); },
          boost::asio::consign(boost::asio::append(std::move(handler), R{}), std::move(owner)));
    }
  };

 public:
  /// `owner` keeps `list` and `flag` alive. The flag is set (release) with the list's owner mutex
  /// held, so a waiter that reads it under that mutex before parking is never left unwoken.
  FlagWait(std::shared_ptr<void> owner, detail::WaitList& list, const std::atomic<bool>& flag)
      : owner_(std::move(owner)), list_(&list), flag_(&flag) {}

  /// is_set tells whether the flag is set now.
  bool is_set() const { return flag_->load(std::memory_order_acquire); }

  /// The Asio operation: completes with (error_code, R).
  template <class Token>
  auto operator()(Token&& token) const
      -> decltype(boost::asio::async_initiate<Token, void(boost::system::error_code, R)>(
          std::declval<Initiate>(), token, std::declval<const std::shared_ptr<void>&>(),
          std::declval<detail::WaitList*>(), std::declval<const std::atomic<bool>*>())) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, R)>(
        Initiate{}, token, owner_, list_, flag_);
  }

  /// The same wait as a coroutine, for code that needs an awaitable.
  operator boost::asio::awaitable<R>() const { return as_awaitable(*this); }

  // What rt::select uses.
  detail::WaitList& list() const { return *list_; }
  // The list's owner mutex held: it orders this read after any set.
  bool set_locked() const { return flag_->load(std::memory_order_relaxed); }
  const std::shared_ptr<void>& owner() const { return owner_; }

 private:
  static boost::asio::awaitable<R> as_awaitable(FlagWait w) {
    co_return co_await w(boost::asio::use_awaitable);
  }

  std::shared_ptr<void> owner_;
  detail::WaitList* list_;
  const std::atomic<bool>* flag_;
};

}  // namespace parlanx::rt
