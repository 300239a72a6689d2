#pragma once
// receive_until: one channel receive that also ends when a stop flag is set, without a select.
//
//   std::optional<Frame> frame;
//   auto receiving = rt::receive_until(inbound_, frame, cancel_.cancelled(), drain_.started());
//   auto ev = co_await std::move(receiving);
//   if (std::holds_alternative<rt::Cancelled>(ev)) ...
//   if (!std::get<rt::Taken>(ev).item) ...  // the channel has ended and is drained
//
// It yields what rt::select over the channel's recv() and the same flags yields, with the item
// moved into the caller's `out` instead of the result: Taken{true} with the item in `out`,
// Taken{false} (`out` left as it was) once the channel has ended and is drained, or the
// alternative of the flag that ended the wait. A flag already set wins before anything is taken,
// the first in order among several; otherwise an item already queued (or the channel's end) is
// taken at once. Else the one wait parks in the channel's wait list and in each flag's, with one
// shared core and no coroutine or strand of its own: whichever comes first wins. When a flag
// wins the receive takes nothing (the item stays in the channel, and a wake the receive got on
// the way is handed on to the next receiver). Cancelling the wait takes nothing and throws
// operation_aborted, unless a flag had already won.
//
// The timed form also ends at a deadline on a clock, with Elapsed (after Taken, before the
// flags' alternatives): one Alarm, armed as the wait parks and disarmed when it ends.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/detail/wait_list.h"
#include "rt/flag_wait.h"
#include "rt/race.h"

namespace parlanx::rt {

/// What receive_until yields when the channel ended its wait: `item` true when an item was moved
/// into the caller's place, false when the channel has ended and is drained.
struct Taken {
  bool item;
};

namespace detail {

struct ReceiverAccess {
  template <class T>
  static const std::shared_ptr<ChannelCore<T>>& core(const Receiver<T>& rx) {
    return rx.core_;
  }
  template <class T>
  static const std::shared_ptr<ChannelCore<T>>& core(const BoundedChannel<T>& ch) {
    return core(ch.handles_.second);
  }
};

class MultiWait;

// The hand-off of a MultiWait's delivery to the caller's executor, by post_resume; the wait is
// kept alive until it is run there or discarded.
class MultiWaitDelivery final : public Waiter {
 public:
  // Never parked in a list, so never completed; were it, it would be dropped.
  void complete(boost::system::error_code ec) override;
  void discard() override;
  void resume(boost::system::error_code ec) override;

  MultiWait* wait = nullptr;
  std::shared_ptr<MultiWait> keep;  // while handed off
};

// The place of one wait of a MultiWait in a wait list: taken, it fires the wait, or hands on a
// channel's wake that came after the wait had ended.
class MultiWaitSlot final : public ParkedSlot<MultiWait> {
 public:
  void complete(boost::system::error_code ec) override;
};

inline constexpr std::size_t kMultiWaitMax = 6;

// One wait parked in several wait lists at once: the first of them to wake it (or the caller's
// cancellation) fires it, once, which unlinks it from the others and completes the caller's
// handler with the index of the list that won.
class MultiWait : public std::enable_shared_from_this<MultiWait> {
 public:
  static constexpr std::size_t kCancelled = kMultiWaitMax;
  // The index of the deadline, which has no list.
  static constexpr std::size_t kDeadline = 1;

  virtual ~MultiWait() = default;

  // set_list names the list of wait `i`; every list is named before anything parks.
  void set_list(std::size_t i, WaitList& list) { slots_[i].list = &list; }
  // park_locked parks wait `i` in its list (the list's owner mutex held); false when the wait
  // has already ended.
  bool park_locked(std::size_t i, std::shared_ptr<void> owner, WaiterRegistry* registry);
  // fire ends the wait with `i` as the winner unless it has already ended; true when it won.
  bool fire(std::size_t i);
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  // arm_deadline arms the alarm that fires the wait with kDeadline at `at` on `clock`; it comes
  // before anything parks.
  void arm_deadline(Clock& clock, const boost::asio::any_io_executor& ex, TimePoint at);

  // When a list's wake comes after the wait has ended, `lost_wake` (if set) hands it on.
  void (*lost_wake)(void*) = nullptr;
  void* lost_wake_arg = nullptr;
  std::size_t lost_wake_index = 0;

 protected:
  // deliver completes the caller's handler with `i` (operation_aborted for kCancelled).
  virtual void deliver(std::size_t i) = 0;
  // post_delivery hands the delivery deliver has stored to `ex`, where run_delivery runs it;
  // drop_delivery drops it when the context goes without running it.
  void post_delivery(const boost::asio::any_io_executor& ex);
  virtual void run_delivery() = 0;
  virtual void drop_delivery() = 0;

 private:
  friend class MultiWaitSlot;
  friend class MultiWaitDelivery;
  MultiWaitDelivery handoff_;
  std::atomic<bool> fired_{false};
  std::array<MultiWaitSlot, kMultiWaitMax> slots_;
  Alarm alarm_;  // touched only as it is armed and by the fire that wins
};

template <class Handler>
class MultiWaitOf final : public MultiWait {
 public:
  explicit MultiWaitOf(Handler&& h) : handler_(std::move(h)) {}
  ~MultiWaitOf() override { clear_slot(); }

  // connect lets the caller's cancellation fire the wait; it comes before anything parks.
  void connect() {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<MultiWait> weak = weak_from_this();
    slot.assign([weak](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->fire(kCancelled);
    });
    cancellable_ = true;
  }

 private:
  // Runs on the handler's executor, where its cancellation slot is emitted too; destroyed unrun
  // (the context is going), it clears the slot and drops the handler.
  struct Resume {
    std::optional<Handler> handler;
    bool cancellable;
    std::size_t index;
    Resume(Handler&& h, bool c, std::size_t i) : handler(std::move(h)), cancellable(c), index(i) {}
    Resume(Resume&& o) noexcept
        : handler(std::move(o.handler)),
          cancellable(std::exchange(o.cancellable, false)),
          index(o.index) {
      o.handler.reset();
    }
    ~Resume() {
      if (cancellable && handler) boost::asio::get_associated_cancellation_slot(*handler).clear();
    }
    void operator()() {
      if (cancellable) boost::asio::get_associated_cancellation_slot(*handler).clear();
      cancellable = false;
      Handler h(std::move(*handler));
      handler.reset();
      const boost::system::error_code ec =
          index == kCancelled ? boost::asio::error::operation_aborted : boost::system::error_code{};
      std::move(h)(ec, index);
    }
  };

  void deliver(std::size_t i) override {
    auto ex = boost::asio::get_associated_executor(*handler_);
    Handler h(std::move(*handler_));
    handler_.reset();
    const bool cancellable = std::exchange(cancellable_, false);
    if constexpr (std::is_same_v<decltype(ex), boost::asio::any_io_executor>) {
      delivery_.emplace(std::move(h), cancellable, i);
      post_delivery(ex);
    } else {
      boost::asio::post(ex, Resume(std::move(h), cancellable, i));
    }
  }

  // Run where it is stored: Resume moves the handler out before it runs it.
  void run_delivery() override {
    (*delivery_)();
    delivery_.reset();
  }

  void drop_delivery() override { delivery_.reset(); }

  void clear_slot() {
    if (!cancellable_ || !handler_) return;
    cancellable_ = false;
    boost::asio::get_associated_cancellation_slot(*handler_).clear();
  }

  std::optional<Handler> handler_;
  std::optional<Resume> delivery_;  // from deliver until it runs or is dropped
  bool cancellable_ = false;
};

// The wait of receive_until: parks in each flag's list (indices 2.. in order) and in the
// channel's receivers (index 0), under the deadline (index 1) when `clock` is set, completing
// with the index that won.
template <class T, class... Rs>
struct ReceiveWaitOp {
  const std::shared_ptr<ChannelCore<T>>* channel_owner;
  std::tuple<const FlagWait<Rs>*...> flags;
  Clock* clock;
  TimePoint deadline;

  static void pass_on(void* c) {
    auto* core = static_cast<ChannelCore<T>*>(c);
    core->pass_on(core->receivers, &ChannelCore<T>::recv_due);
  }

  template <class Token>
  requires(!std::is_pointer_v<std::decay_t<Token>>) auto operator()(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [channel_owner = channel_owner, flag_ptrs = flags, clock = clock,
         deadline = deadline](auto handler) {
          // What the wait uses is copied onto this stack first: once one list has the wait, its
          // wake may resume the caller on another thread, whose frame the captures point into.
          const std::shared_ptr<ChannelCore<T>> channel = *channel_owner;
          const auto flags =
              std::apply([](const auto*... f) { return std::make_tuple(*f...); }, flag_ptrs);
          using H = std::decay_t<decltype(handler)>;
          auto ex = boost::asio::get_associated_executor(handler);
          WaiterRegistry* registry =
              registry_for(boost::asio::query(ex, boost::asio::execution::context));
          auto core = std::make_shared<MultiWaitOf<H>>(std::move(handler));
          core->lost_wake = &pass_on;
          core->lost_wake_arg = channel.get();
          core->lost_wake_index = 0;
          core->set_list(0, channel->receivers);
          std::apply(
              [&](const auto&... f) {
                std::size_t i = 2;
                (core->set_list(i++, f.list()), ...);
              },
              flags);
          core->connect();
          if (clock) core->arm_deadline(*clock, ex, deadline);
          // Flags first, in order, then the channel: each is read under its list's mutex as it
          // parks, so that no wake is lost; one found ready fires the wait at once.
          bool ready = false;
          std::apply(
              [&](const auto&... f) {
                std::size_t i = 2;
                (
                    [&](const auto& flag) {
                      const std::size_t index = i++;
                      if (ready) return;
                      {
                        std::lock_guard lock(flag.list().owner_mutex());
                        ready = flag.set_locked();
                        if (!ready && !core->park_locked(index, flag.owner(), registry))
                          ready = true;  // it has ended meanwhile
                      }
                      if (ready) core->fire(index);
                    }(f),
                    ...);
              },
              flags);
          if (!ready) {
            {
              std::lock_guard lock(channel->mutex);
              ready = channel->recv_due();
              if (!ready && !core->park_locked(0, channel, registry)) ready = true;
            }
            if (ready) core->fire(0);
          }
        },
        token);
  }
};

template <bool kTimed, class... Rs>
using ReceiveUntilResult =
    std::conditional_t<kTimed, std::variant<Taken, Elapsed, Rs...>, std::variant<Taken, Rs...>>;

// `out` is where a taken item lands, by `out = std::move(item)`: an optional of T, or a place of
// the caller's kind (see receive_into.h).
template <bool kTimed, class T, class Out, class... Rs>
boost::asio::awaitable<ReceiveUntilResult<kTimed, Rs...>> receive_until(
    std::shared_ptr<ChannelCore<T>> c, Out& out, Clock* clock, TimePoint deadline,
    FlagWait<Rs>... flags) {
  namespace asio = boost::asio;
  using Result = ReceiveUntilResult<kTimed, Rs...>;
  constexpr std::size_t kFirstFlag = kTimed ? 2 : 1;  // in Result
  static_assert(sizeof...(Rs) + 2 <= kMultiWaitMax, "receive_until takes at most four flags");
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (current_coroutine_cancelled(cs)) throw_operation_aborted();
  // `k`: the flag's place among the flags, from 0.
  auto flag_result = [&](std::size_t k) {
    std::optional<Result> r;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      ((k == Is ? (void)r.emplace(std::in_place_index<kFirstFlag + Is>) : void()), ...);
    }
    (std::index_sequence_for<Rs...>{});
    return std::move(*r);
  };
  // After a wake from the channel the item is taken before the flags are read again, as a
  // select's receive that woke takes its item before a flag's later claim.
  bool woken = false;
  for (;;) {
    if (!woken) {
      std::size_t set_first = 0;
      std::size_t i = 0;
      ((++i, set_first == 0 && flags.is_set() ? (void)(set_first = i) : void()), ...);
      if (set_first != 0) co_return flag_result(set_first - 1);
    }
    const auto why = c->take_into(out);
    if (!why) co_return Result(std::in_place_index<0>, Taken{true});
    if (*why == TryRecvError::Closed) co_return Result(std::in_place_index<0>, Taken{false});
    if constexpr (kTimed) {
      if (clock->now() >= deadline) co_return Result(std::in_place_index<1>, Elapsed{});
    }
    ReceiveWaitOp<T, Rs...> waiting{&c, {&flags...}, clock, deadline};
    const std::size_t won = co_await std::move(waiting);
    if constexpr (kTimed) {
      if (won == MultiWait::kDeadline) co_return Result(std::in_place_index<1>, Elapsed{});
    }
    if (won != 0) co_return flag_result(won - 2);
    // The channel woke it: take at once, unless the caller has gone meanwhile.
    const asio::cancellation_state now = co_await asio::this_coro::cancellation_state;
    if (current_coroutine_cancelled(now)) {
      c->pass_on(c->receivers, &ChannelCore<T>::recv_due);
      throw_operation_aborted();
    }
    woken = true;
  }
}

}  // namespace detail

/// receive_until on a receiving handle: see above. `rx` and `out` must outlive the await.
template <class T, class... Rs>
boost::asio::awaitable<std::variant<Taken, Rs...>> receive_until(const Receiver<T>& rx,
                                                                 std::optional<T>& out,
                                                                 FlagWait<Rs>... flags) {
  return detail::receive_until<false, T, std::optional<T>, Rs...>(
      detail::ReceiverAccess::core(rx), out, nullptr, TimePoint{}, std::move(flags)...);
}

/// receive_until on an owner's channel.
template <class T, class... Rs>
boost::asio::awaitable<std::variant<Taken, Rs...>> receive_until(const BoundedChannel<T>& ch,
                                                                 std::optional<T>& out,
                                                                 FlagWait<Rs>... flags) {
  return detail::receive_until<false, T, std::optional<T>, Rs...>(
      detail::ReceiverAccess::core(ch), out, nullptr, TimePoint{}, std::move(flags)...);
}

/// The timed form: it also ends with Elapsed once `deadline` has passed on `clock` (which must
/// outlive the await).
template <class T, class... Rs>
boost::asio::awaitable<std::variant<Taken, Elapsed, Rs...>> receive_until(const Receiver<T>& rx,
                                                                          std::optional<T>& out,
                                                                          Clock& clock,
                                                                          TimePoint deadline,
                                                                          FlagWait<Rs>... flags) {
  return detail::receive_until<true, T, std::optional<T>, Rs...>(
      detail::ReceiverAccess::core(rx), out, &clock, deadline, std::move(flags)...);
}

}  // namespace parlanx::rt
