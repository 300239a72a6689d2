#pragma once
// The parking lot under every primitive of rt: an operation that cannot finish yet parks its
// completion handler in a WaitList; whoever changes the state it waits on wakes it. A woken
// operation re-checks the state after it resumes, so a cancelled waiter never consumes anything.
//
// Parked waiters do not count as outstanding work: an io_context whose tasks all wait on rt
// primitives runs out of work, as with a deadlock on plain Asio. When that context is destroyed,
// its parked waiters are destroyed with it (their coroutine frames are freed, not resumed).
#include <cassert>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "rt/detail/spin_mutex.h"

namespace parlanx::rt::detail {

class WaitList;
class WaiterRegistry;

/// One parked operation. Owned by the list it is parked in until it is completed or discarded.
class Waiter {
 public:
  /// complete hands the handler, with `ec`, to its executor (never inline); this is deleted there.
  virtual void complete(boost::system::error_code ec) = 0;
  /// discard destroys the handler without running it, then deletes this.
  virtual void discard() = 0;
  /// resume runs the handler with `ec` on the thread that calls it (its executor's) and deletes
  /// this first. Only waiters that hand themselves to post_resume are resumed so.
  virtual void resume(boost::system::error_code ec) { (void)ec; }

 protected:
  virtual ~Waiter() = default;

 private:
  friend class WaitList;
  friend class WaiterRegistry;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  Waiter* reg_prev_ = nullptr;
  Waiter* reg_next_ = nullptr;
  WaitList* list_ = nullptr;
  WaiterRegistry* registry_ = nullptr;
};

/// The per-execution-context record of parked waiters, so that they are destroyed when the
/// context shuts down instead of leaking their coroutine frames.
class WaiterRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static boost::asio::execution_context::id id;
  explicit WaiterRegistry(boost::asio::execution_context& ctx);
  ~WaiterRegistry() override;

  /// add records `w`; false when the context is shutting down (the caller discards `w`).
  bool add(Waiter* w);
  /// remove forgets `w` if recorded.
  void remove(Waiter* w);

 private:
  void shutdown() override;
  void remove_locked(Waiter* w);

  detail::SpinMutex mutex_;
  Waiter* head_ = nullptr;
  bool shut_down_ = false;
};

/// A FIFO of parked waiters guarded by the owner's mutex, which every call below expects held
/// unless it says otherwise.
class WaitList {
 public:
  template <class H>
  friend class WaiterImpl;
  explicit WaitList(detail::SpinMutex& owner) : owner_(&owner) {}
  /// Discards whatever is still parked (the owner is going away, nobody can wake them).
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

  /// park appends `w` (lock held). Returns false when `w` was discarded instead (its context is
  /// shutting down). A waiter parked without a registry is left out of every context's shutdown:
  /// only a wake or the list's end takes it.
  bool park(Waiter* w, WaiterRegistry* registry);
  /// take_one unlinks the oldest waiter (lock held); complete it after unlocking. Inline: most
  /// hand-offs find nobody waiting.
  Waiter* take_one() {
    Waiter* w = head_;
    if (w) unlink(w);
    return w;
  }
  /// take_all unlinks every waiter as a chain walked with next_of (lock held).
  Waiter* take_all() { return take_up_to(size_); }
  /// take_up_to unlinks the `n` oldest waiters (or all there are) as such a chain (lock held).
  Waiter* take_up_to(std::size_t n);
  static Waiter* next_of(Waiter* w) { return w->next_; }
  /// unlink removes `w` if still parked here (lock held); false when already taken.
  bool unlink(Waiter* w);
  /// complete_chain completes every waiter of a chain from take_all (lock NOT held).
  static void complete_chain(Waiter* chain, boost::system::error_code ec = {});

  detail::SpinMutex& owner_mutex() const { return *owner_; }

  /// unlink_cancelled unlinks `w`, which gave up waiting, if still parked here, and then runs the
  /// after-cancel hook, whose chain it leaves in `more` to be completed (lock NOT held: it takes
  /// it). False when `w` was already taken: its completion is on its way.
  bool unlink_cancelled(Waiter* w, Waiter*& more);

  /// set_after_cancel installs a hook run (lock held) after a cancelled waiter left this list,
  /// for owners whose other waiters may now proceed; it returns a chain (as take_all does) to
  /// complete once the lock is released, or null.
  void set_after_cancel(std::function<Waiter*()> hook) { after_cancel_ = std::move(hook); }

 private:
  friend class WaiterRegistry;
  detail::SpinMutex* owner_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
  std::function<Waiter*()> after_cancel_;
};

/// ParkedSlot is the place of one wait of a shared core (a wait parked in several lists at once)
/// in one wait list. It holds the core and the list's owner while parked; taken (complete, which
/// each kind of slot defines) or discarded, it lets go of both.
template <class Core>
class ParkedSlot : public Waiter {
 public:
  void discard() override {
    auto c = std::move(core);  // may be the last hold on the core, and so on this slot
    auto keep = std::move(owner);
  }

  std::shared_ptr<Core> core;   // while parked
  std::shared_ptr<void> owner;  // keeps the list alive while parked
  WaitList* list = nullptr;
  std::size_t index = 0;
};

/// post_resume hands `w` to `ex`, where it is resumed with `ec` (Waiter::resume), or discarded
/// when the context goes without running it. Posted on the executor underneath `ex` where that is
/// a strand or an io_context's, so that the hand-off makes no type-erased copies of `ex` (each
/// copy of a strand is an allocation); otherwise as asio::post(ex) does.
void post_resume(const boost::asio::any_io_executor& ex, Waiter* w, boost::system::error_code ec);

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  WaiterImpl(Handler&& h, WaitList& list) : handler_(std::move(h)), list_(&list) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(this);
      cancellable_ = true;
    }
  }

  // The slot is cleared on the handler's own executor, where cancellation is emitted too, never
  // on the waking thread: Asio's cancellation slots are not safe against concurrent use. Until
  // then a late cancellation finds the waiter already taken and does nothing.
  void complete(boost::system::error_code ec) override {
    auto ex = boost::asio::get_associated_executor(handler_);
    if constexpr (std::is_same_v<decltype(ex), boost::asio::any_io_executor>)
      post_resume(ex, this, ec);
    else
      boost::asio::post(ex, Resume{std::unique_ptr<WaiterImpl>(this), ec});
  }

  void discard() override { delete this; }

  void resume(boost::system::error_code ec) override {
    Resume{std::unique_ptr<WaiterImpl>(this), ec}();
  }

  ~WaiterImpl() override { clear_slot(); }

 private:
  // Runs on the handler's executor; destroyed unrun (context shutdown), it frees the waiter.
  struct Resume {
    std::unique_ptr<WaiterImpl> waiter;
    boost::system::error_code ec;
    void operator()() {
      waiter->clear_slot();
      Handler h(std::move(waiter->handler_));
      waiter.reset();
      std::move(h)(ec);
    }
  };

  struct CancelHandler {
    WaiterImpl* self;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      Waiter* more = nullptr;
      const bool taken = self->list_->unlink_cancelled(self, more);
      // When already taken, a wake is on its way and the resumed operation sees the cancellation.
      if (taken) self->complete(boost::asio::error::operation_aborted);
      WaitList::complete_chain(more);
    }
  };

  void clear_slot() {
    if (!cancellable_) return;
    cancellable_ = false;
    boost::asio::get_associated_cancellation_slot(handler_).clear();
  }

  Handler handler_;
  WaitList* list_;
  bool cancellable_ = false;
};

WaiterRegistry* registry_for(boost::asio::execution_context& ctx);

/// throw_operation_aborted throws what a cancelled Asio operation throws in a coroutine.
[[noreturn]] void throw_operation_aborted();
/// current_coroutine_cancelled tells whether cancellation was requested of the coroutine whose
/// cancellation state `cs` is (co_await this_coro::cancellation_state).
bool current_coroutine_cancelled(const boost::asio::cancellation_state& cs);

/// async_wait parks the caller in `list` until woken or cancelled, unless `ready()` holds, which
/// is checked under the owner's mutex so that no wake is lost. Completes with
/// operation_aborted when cancelled.
template <class Ready, class Token>
auto async_wait(WaitList& list, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&list, ready = std::move(ready)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto ex = boost::asio::get_associated_executor(handler);
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        WaiterRegistry* registry = registry_for(ctx);
        std::unique_lock lock(list.owner_mutex());
        if (ready()) {
          lock.unlock();
          boost::asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code{});
          });
          return;
        }
        list.park(new WaiterImpl<H>(std::move(handler), list), registry);
      },
      token);
}

/// WaitOp is async_wait as an operation a coroutine awaits directly (co_await on it), which
/// needs no coroutine frame of its own: the wait of wait_until and of the channels.
template <class Ready>
struct WaitOp {
  WaitList* list;
  Ready ready;

  // Tokens only: Asio also probes an awaited object with a pointer to the awaiting frame.
  template <class Token>
  requires(!std::is_pointer_v<std::decay_t<Token>>) auto operator()(Token&& token) {
    return async_wait(*list, std::move(ready), std::forward<Token>(token));
  }
};

template <class Ready>
WaitOp<Ready> wait_op(WaitList& list, Ready ready) {
  return WaitOp<Ready>{&list, std::move(ready)};
}

/// wait_until is async_wait for coroutines, completing without suspending when `ready()` already
/// holds. So a primitive that is ready completes at once, and in rt::select the first branch to
/// start among ready ones wins, which is what makes its random start fair.
template <class Ready>
boost::asio::awaitable<void> wait_until(WaitList& list, Ready ready) {
  {
    std::lock_guard lock(list.owner_mutex());
    if (ready()) co_return;
  }
  // Named first: g++ 12 mishandles temporaries that live across a suspension.
  auto parked = wait_op(list, std::move(ready));
  co_await std::move(parked);
}

/// wait_to_take is wait_until for an operation that takes something once woken: when the caller
/// was cancelled while its wake was on the way, it throws operation_aborted instead, so nothing
/// is taken on behalf of a caller that has gone (a select branch that lost).
template <class Ready>
boost::asio::awaitable<void> wait_to_take(WaitList& list, Ready ready) {
  co_await wait_until(list, std::move(ready));
  const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  if (current_coroutine_cancelled(cs)) throw_operation_aborted();
  co_return;
}

}  // namespace parlanx::rt::detail
