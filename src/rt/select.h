#pragma once
// select: wait for the first of several awaitables, cancel the rest.
//
//   auto ev = co_await rt::select(cancel_.cancelled(), drain_.started(), inbound_.recv(),
//                                 clock_.sleep(ping_every_));
//   if (std::holds_alternative<rt::Cancelled>(ev)) ...
//
// The result is a std::variant with one alternative per branch, in branch order: a branch of
// awaitable<void> yields std::monostate, a branch of awaitable<std::optional<T>> (a channel
// receive) yields Received<T>, any other branch its own result type. When two branches share a
// type, tell them apart with variant::index().
//
// Every branch runs as its own coroutine on one strand made over the caller's executor, so the
// branches never run at the same time as each other. They start in order from a branch picked
// at random, so that among branches that are ready at once none is always preferred. The first
// branch to finish wins; the others get terminal cancellation, and select returns only once all
// of them have finished, so branches may borrow from the caller. A winner that throws makes
// select throw the same. The rt primitives take nothing from a branch that lost (a cancelled
// receive leaves its item in the channel); other awaitables are as safe as their own
// cancellation. Cancelling select itself cancels every branch and throws operation_aborted
// unless a branch had already won.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/detail/wait_list.h"

namespace parlanx::rt {

/// What a channel-receive branch of select yields: the received item, or nullopt when the
/// channel is closed and drained.
template <class T>
struct Received {
  std::optional<T> value;
};

namespace detail {

template <class R>
struct SelectValue {
  using type = R;
};
template <>
struct SelectValue<void> {
  using type = std::monostate;
};
template <class T>
struct SelectValue<std::optional<T>> {
  using type = Received<T>;
};

/// select_start picks the branch to start from: a cheap per-thread generator, since this only
/// spreads preference between ready branches.
std::size_t select_start(std::size_t num_branches);

template <class Result, std::size_t N>
struct SelectCore {
  explicit SelectCore(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::mutex mutex;
  WaitList done_waiters{mutex};
  std::size_t running = N;
  std::optional<std::size_t> winner;
  std::exception_ptr error;
  std::optional<Result> result;
  std::array<boost::asio::cancellation_signal, N> signals;
  std::array<bool, N> started{};
  std::array<bool, N> finished{};
  bool stopping = false;  // the select itself was cancelled

  // claim makes `index` the winner if nobody is yet. Runs on the strand.
  bool claim(std::size_t index) {
    std::lock_guard lock(mutex);
    if (winner) return false;
    winner = index;
    return true;
  }

  // cancel_others emits terminal cancellation to every unfinished branch but `except`. Runs on
  // the strand, as every emit and every branch does.
  void cancel_others(std::size_t except) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i != except) cancel_one(i, boost::asio::cancellation_type::terminal);
    }
  }

  // A branch not yet started is never signalled: co_spawn would throw the cancellation past
  // every handler. It sees `winner` or `stopping` when it starts instead.
  void cancel_one(std::size_t i, boost::asio::cancellation_type type) {
    bool live;
    {
      std::lock_guard lock(mutex);
      live = started[i] && !finished[i];
    }
    if (live) signals[i].emit(type);
  }

  // begin marks branch `index` started; false when it should not run at all.
  bool begin(std::size_t index) {
    std::lock_guard lock(mutex);
    started[index] = true;
    return !winner && !stopping;
  }

  void finish(std::size_t index) {
    Waiter* chain = nullptr;
    {
      std::lock_guard lock(mutex);
      finished[index] = true;
      if (--running == 0) chain = done_waiters.take_all();
    }
    WaitList::complete_chain(chain);
  }
};

// A branch's coroutine: runs one awaitable, and if it is the first to end, records the outcome
// and cancels the others. It ends with throw_if_cancelled(false) because co_spawn's entry point
// awaits once more after the body, which would throw (past every handler) in a branch that was
// cancelled and ended without suspending.
template <std::size_t I, class Result, std::size_t N, class R>
boost::asio::awaitable<void> select_branch(std::shared_ptr<SelectCore<Result, N>> core,
                                           boost::asio::awaitable<R> branch) {
  if (!core->begin(I)) {
    if (core->claim(I))
      core->error = std::make_exception_ptr(
          boost::system::system_error(boost::asio::error::operation_aborted));
    co_return;
  }
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(branch);
      if (core->claim(I)) {
        core->result.emplace(std::in_place_index<I>);
        core->cancel_others(I);
      }
    } else if constexpr (std::is_same_v<typename SelectValue<R>::type, R>) {
      R value = co_await std::move(branch);
      if (core->claim(I)) {
        core->result.emplace(std::in_place_index<I>, std::move(value));
        core->cancel_others(I);
      }
    } else {
      R value = co_await std::move(branch);
      if (core->claim(I)) {
        core->result.emplace(std::in_place_index<I>,
                             typename SelectValue<R>::type{std::move(value)});
        core->cancel_others(I);
      }
    }
  } catch (...) {
    if (core->claim(I)) {
      core->error = std::current_exception();
      core->cancel_others(I);
    }
    // else: a loser's cancellation, or a failure after the win.
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

}  // namespace detail

template <class... Rs>
boost::asio::awaitable<std::variant<typename detail::SelectValue<Rs>::type...>> select(
    boost::asio::awaitable<Rs>... branches) {
  namespace asio = boost::asio;
  using Result = std::variant<typename detail::SelectValue<Rs>::type...>;
  constexpr std::size_t N = sizeof...(Rs);
  static_assert(N >= 1, "select needs at least one branch");
  using Core = detail::SelectCore<Result, N>;

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();

  auto core = std::make_shared<Core>(asio::make_strand(ex));
  std::tuple<asio::awaitable<Rs>...> pending(std::move(branches)...);
  auto launch = [&]<std::size_t I>() {
    asio::co_spawn(core->strand,
                   detail::select_branch<I, Result, N>(core, std::move(std::get<I>(pending))),
                   asio::bind_cancellation_slot(core->signals[I].slot(),
                                                [core](std::exception_ptr) { core->finish(I); }));
  };
  auto launch_at = [&]<std::size_t... Is>(std::size_t i, std::index_sequence<Is...>) {
    ((i == Is ? launch.template operator()<Is>() : void()), ...);
  };
  // co_spawn runs a branch at once or queues it on the strand, in call order either way, so the
  // order of these calls is the order in which the branches first run.
  const std::size_t start = detail::select_start(N);
  for (std::size_t k = 0; k < N; ++k) launch_at((start + k) % N, std::index_sequence_for<Rs...>{});

  // Cancelling the select cancels every branch; the wait below then ends as they finish.
  asio::cancellation_slot outer = cs.slot();
  if (outer.is_connected())
    outer.assign([core](asio::cancellation_type type) {
      asio::dispatch(core->strand, [core, type] {
        {
          std::lock_guard lock(core->mutex);
          core->stopping = true;
        }
        for (std::size_t i = 0; i < N; ++i) core->cancel_one(i, type);
      });
    });
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await detail::async_wait(
      core->done_waiters, [&core] { return core->running == 0; },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (outer.is_connected()) outer.clear();
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);

  if (core->error) std::rethrow_exception(core->error);
  if (!core->result) detail::throw_operation_aborted();
  co_return std::move(*core->result);
}

}  // namespace parlanx::rt
