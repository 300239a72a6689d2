#pragma once
// select: wait for the first of several awaitables, cancel the rest.
//
//   auto ev = co_await rt::select(cancel_.cancelled(), drain_.started(), inbound_.recv(),
//                                 clock_.sleep(ping_every_));
//   if (std::holds_alternative<rt::Cancelled>(ev)) ...
//
// A branch is an awaitable, a FlagWait (CancellationToken::cancelled, DrainSignal::started) or a
// TimerWait (Clock::timer_to), or an awaitable or a FlagWait named by the caller with
// rt::named<Tag>(branch). The result is a
// std::variant with one alternative per branch, in branch order, and every alternative is a
// name to test with std::holds_alternative, read with std::get<Type> or std::visit:
//   - a branch of awaitable<std::optional<T>> (a channel receive) yields Received<T>;
//   - a FlagWait yields its own (Cancelled, Draining), a clock's sleep or TimerWait yields Elapsed;
//   - any other awaitable<R> yields R;
//   - rt::named<Tag>(branch) yields Tag: Tag{} for awaitable<void> and for a FlagWait, and
//     Tag{value} for an awaitable<R> (so Tag is a struct with one member, by custom `value`).
//     A branch of awaitable<void> must be named, and so must branches that would yield one
//     type: select refuses both at compile time.
//
//   struct Control { std::optional<Frame> value; };     // two receives of one type
//   struct Data { std::optional<Frame> value; };
//   auto ev = co_await rt::select(rt::named<Control>(control.recv()),
//                                 rt::named<Data>(data.recv()));
//
// Branches start in order from a branch picked at random, so that among branches that are ready
// at once none is always preferred; once one has won, the later ones never start. An awaitable
// branch runs as its own coroutine on one strand, the caller's own when it runs on one and
// otherwise one made over the caller's executor, so those branches never run at the same time
// as each other. A FlagWait branch runs no coroutine: a flag
// already set wins as it starts, and one not set yet parks in its wait list until it is set or
// its branch loses; a TimerWait runs none either: it is armed on its clock, and cancelled there
// when it loses. Beside awaitable branches, a flag or a timer claims its win on their strand, so
// that it never wins after a receive there has taken its item. The first branch to finish wins; the
// others get terminal cancellation, and select returns only once all of them have finished, so
// branches may borrow from the caller. A winner that throws makes select throw the same. The rt
// primitives take nothing from a branch that lost (a cancelled receive leaves its item in the
// channel); other awaitables are as safe as their own cancellation. Cancelling select itself
// cancels every branch and throws operation_aborted unless a branch had already won.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/clock.h"
#include "rt/detail/strand.h"
#include "rt/detail/wait_list.h"
#include "rt/flag_wait.h"

namespace parlanx::rt {

/// What a channel-receive branch of select yields: the received item, or nullopt when the
/// channel is closed and drained.
template <class T>
struct Received {
  std::optional<T> value;
};

/// A select branch under a name of the caller's: see named.
template <class Tag, class B>
struct Named {
  B branch;
};

/// named gives `branch` (an awaitable or a FlagWait) the name `Tag`, which is what select yields
/// when it wins: Tag{} for a branch of awaitable<void> or a FlagWait, Tag{value} for the value of
/// an awaitable<R>.
template <class Tag, class B>
Named<Tag, B> named(B branch) {
  return Named<Tag, B>{std::move(branch)};
}

namespace detail {

template <class R>
struct SelectValue {
  using type = R;
};
// Refused by select (a branch of awaitable<void> must be named); the type only lets the
// refusal be the one error the compiler reports.
template <>
struct SelectValue<void> {
  using type = std::monostate;
};
template <class T>
struct SelectValue<std::optional<T>> {
  using type = Received<T>;
};

/// What a branch of each kind yields (`value`, built in place from what its awaitable returns, or
/// value-initialised for awaitable<void> and flags), whether it is a flag, and the awaitable or
/// flag it runs.
template <class B>
struct SelectBranch;
template <class R>
struct SelectBranch<boost::asio::awaitable<R>> {
  using value = typename SelectValue<R>::type;
  using result = R;
  static constexpr bool flag = false;
  static constexpr bool unnamed_void = std::is_void_v<R>;
  static boost::asio::awaitable<R>& inner(boost::asio::awaitable<R>& b) { return b; }
};
template <class R>
struct SelectBranch<FlagWait<R>> {
  using value = R;
  static constexpr bool flag = true;
  static constexpr bool unnamed_void = false;
  static const FlagWait<R>& inner(const FlagWait<R>& b) { return b; }
};
template <class Tag, class R>
struct SelectBranch<Named<Tag, boost::asio::awaitable<R>>> {
  using value = Tag;
  using result = R;
  static constexpr bool flag = false;
  static constexpr bool unnamed_void = false;
  static boost::asio::awaitable<R>& inner(Named<Tag, boost::asio::awaitable<R>>& b) {
    return b.branch;
  }
};
template <>
struct SelectBranch<TimerWait> {
  using value = Elapsed;
  static constexpr bool flag = true;  // runs no coroutine, parks as a flag does
  static constexpr bool unnamed_void = false;
};
template <class Tag, class R>
struct SelectBranch<Named<Tag, FlagWait<R>>> {
  using value = Tag;
  static constexpr bool flag = true;
  static constexpr bool unnamed_void = false;
  static const FlagWait<R>& inner(const Named<Tag, FlagWait<R>>& b) { return b.branch; }
};

/// distinct tells whether no type repeats among Ts.
template <class... Ts>
inline constexpr bool distinct = true;
template <class T, class... Ts>
inline constexpr bool distinct<T, Ts...> = (!std::is_same_v<T, Ts> && ...) && distinct<Ts...>;

/// select_start picks the branch to start from: a cheap per-thread generator, since this only
/// spreads preference between ready branches.
std::size_t select_start(std::size_t num_branches);

template <class Result, std::size_t N, std::uint64_t Flags>
struct SelectCore;

// The place of a FlagWait branch in its flag's wait list, or of a TimerWait branch on its clock
// (`armed`). Owned by the core, which outlives it in every list (a parked one is unlinked when
// the core goes).
template <class Result, std::size_t N, std::uint64_t Flags>
class FlagSlot final : public Waiter {
 public:
  using Core = SelectCore<Result, N, Flags>;
  FlagSlot(Core* core, std::size_t index, void (*win)(Core&))
      : core_(core), index_(index), win_(win) {}
  ~FlagSlot() override = default;

  // The flag was set (or, at context shutdown, nothing will come).
  void complete(boost::system::error_code ec) override { core_->flag_fired(index_, win_, ec); }
  void discard() override {}

  std::unique_ptr<ArmedTimer> armed;  // a timer branch's wait, set under the core's mutex

 private:
  Core* core_;
  std::size_t index_;
  void (*win_)(Core&);
};

// The core of one select. `Flags` has bit i set when branch i is a flag or a timer: the places
// of flag branches (their lists, owners, slots) and the cancellation signals of coroutine
// branches are kept only for branches of their kind, numbered among them (flag_at,
// coroutine_at), since a select lives as long as what it waits for.
template <class Result, std::size_t N, std::uint64_t Flags>
struct SelectCore : std::enable_shared_from_this<SelectCore<Result, N, Flags>> {
  static constexpr bool is_flag(std::size_t i) { return (Flags >> i & 1) != 0; }
  // The place of branch i among the flag branches (i a flag) or among the coroutine ones.
  static constexpr std::size_t flag_at(std::size_t i) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < i; ++k) n += is_flag(k) ? 1 : 0;
    return n;
  }
  static constexpr std::size_t coroutine_at(std::size_t i) { return i - flag_at(i); }
  static constexpr std::size_t kFlags = flag_at(N);
  static constexpr std::size_t kCoroutines = N - kFlags;

  SelectCore(const boost::asio::any_io_executor& ex, bool has_coroutines) {
    if (!has_coroutines) return;
    strand.emplace(serial_executor(ex));
    on_caller_strand = *strand == ex;
  }
  // At context shutdown a select may go while a flag branch is still parked.
  ~SelectCore() {
    for (std::size_t f = 0; f < kFlags; ++f) {
      Waiter* more = nullptr;
      if (slots[f] && lists[f]) lists[f]->unlink_cancelled(&*slots[f], more);
      WaitList::complete_chain(more);
    }
  }

  // Where the branches' coroutines run: the caller's strand, or a strand made over its executor.
  std::optional<boost::asio::any_io_executor> strand;
  // The strand is the caller's own, on which select starts its branches: a coroutine branch it
  // starts runs at once, so a flag found set as it starts claims at once too, keeping the order.
  bool on_caller_strand = false;
  detail::SpinMutex mutex;
  WaitList done_waiters{mutex};
  std::size_t running = 0;  // branches started and not finished
  std::optional<std::size_t> winner;
  std::exception_ptr error;
  std::optional<Result> result;
  // Coroutine branches, at coroutine_at (their cancellation is emitted on the strand only).
  std::array<boost::asio::cancellation_signal, kCoroutines> signals;
  std::array<bool, N> started{};
  std::array<bool, N> finished{};
  // Flag branches, at flag_at: the list each parks in (set under `mutex`), the flag's owner, the
  // slot.
  std::array<WaitList*, kFlags> lists{};
  std::array<std::shared_ptr<void>, kFlags> owners;
  std::array<std::optional<FlagSlot<Result, N, Flags>>, kFlags> slots;
  bool stopping = false;  // the select itself was cancelled

  // claim makes `index` the winner if nobody is yet.
  bool claim(std::size_t index) {
    std::lock_guard lock(mutex);
    if (winner) return false;
    winner = index;
    return true;
  }
  bool decided() {
    std::lock_guard lock(mutex);
    return winner || stopping;
  }

  // cancel_others cancels every unfinished branch but `except`: flags here, coroutines by
  // terminal cancellation on the strand. `on_strand` tells whether this runs there already.
  void cancel_others(std::size_t except, bool on_strand) {
    for (std::size_t i = 0; i < N; ++i)
      if (i != except) cancel_flag(i);
    if (!strand) return;
    if (on_strand) {
      cancel_coroutines(except, boost::asio::cancellation_type::terminal);
    } else {
      boost::asio::dispatch(*strand, [self = this->shared_from_this(), except] {
        self->cancel_coroutines(except, boost::asio::cancellation_type::terminal);
      });
    }
  }

  void cancel_coroutines(std::size_t except, boost::asio::cancellation_type type) {
    for (std::size_t i = 0; i < N; ++i)
      if (i != except) cancel_one(i, type);
  }

  // A coroutine branch not yet started is never signalled: co_spawn would throw the
  // cancellation past every handler. It sees `winner` or `stopping` when it starts instead.
  void cancel_one(std::size_t i, boost::asio::cancellation_type type) {
    if (is_flag(i)) return;
    bool live;
    {
      std::lock_guard lock(mutex);
      live = started[i] && !finished[i];
    }
    if (live) signals[coroutine_at(i)].emit(type);
  }

  // A parked flag branch leaves its list; one already taken finishes as its wake arrives. A
  // timer branch is cancelled on its clock, which completes it (finishing it) unless it came.
  void cancel_flag(std::size_t i) {
    if (!is_flag(i)) return;
    const std::size_t f = flag_at(i);
    WaitList* list;
    ArmedTimer* armed = nullptr;
    {
      std::lock_guard lock(mutex);
      list = lists[f];
      if (slots[f]) armed = slots[f]->armed.get();
    }
    if (armed) armed->cancel();
    if (!list) return;
    Waiter* more = nullptr;
    const bool left = list->unlink_cancelled(&*slots[f], more);
    WaitList::complete_chain(more);
    if (left) finish(i);
  }

  // A flag set on another thread claims on the strand when there are coroutine branches: a
  // receive takes its item and claims there with no wait between, so no flag can win after a
  // receive has taken an item, which would then be lost.
  void flag_fired(std::size_t i, void (*win)(SelectCore&), boost::system::error_code ec) {
    auto self = this->shared_from_this();  // finish may let the select return
    if (!ec && strand) {
      boost::asio::post(*strand, [self, i, win] { self->flag_claim(i, win); });
      return;
    }
    if (!ec && claim(i)) {
      win(*this);
      cancel_others(i, false);
    }
    finish(i);
  }

  // flag_claim runs on the strand: the flag wins unless a branch has already.
  void flag_claim(std::size_t i, void (*win)(SelectCore&)) {
    if (claim(i)) {
      win(*this);
      cancel_others(i, true);
    }
    finish(i);
  }

  // begin marks coroutine branch `index` started; false when it should not run at all.
  bool begin(std::size_t index) {
    std::lock_guard lock(mutex);
    started[index] = true;
    return !winner && !stopping;
  }

  void launched() {
    std::lock_guard lock(mutex);
    ++running;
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

// A coroutine branch: runs one awaitable, and if it is the first to end, records the outcome
// and cancels the others. It ends with throw_if_cancelled(false) because co_spawn's entry point
// awaits once more after the body, which would throw (past every handler) in a branch that was
// cancelled and ended without suspending.
template <std::size_t I, class Core, class B>
boost::asio::awaitable<void> select_branch(std::shared_ptr<Core> core, B branch) {
  using S = SelectBranch<B>;
  using R = typename S::result;
  if (!core->begin(I)) {
    if (core->claim(I))
      core->error = std::make_exception_ptr(
          boost::system::system_error(boost::asio::error::operation_aborted));
    co_return;
  }
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(S::inner(branch));
      if (core->claim(I)) {
        core->result.emplace(std::in_place_index<I>);
        core->cancel_others(I, true);
      }
    } else {
      R value = co_await std::move(S::inner(branch));
      // A clock's sleep yields its cancellation instead of throwing it: it ends as the handler
      // below ends a cancelled branch.
      bool cut = false;
      if constexpr (std::is_same_v<R, Elapsed>) cut = value.cancelled;
      if (cut) {
        if (core->claim(I)) {
          core->error = std::make_exception_ptr(
              boost::system::system_error(boost::asio::error::operation_aborted));
          core->cancel_others(I, true);
        }
      } else if (core->claim(I)) {
        // The branch's alternative (R itself, Received<T> or the caller's Tag) is built in place
        // from the value: one move of it, however large.
        core->result.emplace(std::in_place_index<I>, std::move(value));
        core->cancel_others(I, true);
      }
    }
  } catch (...) {
    if (core->claim(I)) {
      core->error = std::current_exception();
      core->cancel_others(I, true);
    }
    // else: a loser's cancellation, or a failure after the win.
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

// claim_ready makes branch I, ready as it starts, the winner: on the strand when there are
// coroutine branches not started on the caller's strand, behind any queued there before it.
template <std::size_t I, class Core>
void claim_ready(const std::shared_ptr<Core>& core, void (*win)(Core&)) {
  if (core->strand && !core->on_caller_strand) {
    core->launched();
    boost::asio::post(*core->strand, [core, win] { core->flag_claim(I, win); });
  } else if (core->claim(I)) {
    win(*core);
    core->cancel_others(I, core->on_caller_strand);
  }
}

// start_branch starts branch I: a coroutine on the strand, a flag read and, when not set, parked
// in its list, or a timer armed on its clock unless its deadline has passed.
template <std::size_t I, class Core, class B>
void start_branch(const std::shared_ptr<Core>& core, B& branch,
                  const boost::asio::any_io_executor& ex, WaiterRegistry* registry) {
  namespace asio = boost::asio;
  constexpr std::size_t F = Core::flag_at(I);
  if constexpr (std::is_same_v<B, TimerWait>) {
    auto win = [](Core& c) { c.result.emplace(std::in_place_index<I>); };
    bool due = false;
    {
      // Armed under the core's mutex, so a winner on another thread either cancels it or is
      // seen here first.
      std::lock_guard core_lock(core->mutex);
      if (core->winner || core->stopping) return;
      auto& slot = core->slots[F].emplace(core.get(), I, +win);
      slot.armed = branch.clock->arm(branch.deadline, ex, slot, core, registry, due);
      if (slot.armed) {
        ++core->running;
        return;
      }
    }
    if (due) claim_ready<I>(core, +win);
  } else if constexpr (SelectBranch<B>::flag) {
    auto win = [](Core& c) { c.result.emplace(std::in_place_index<I>); };
    const auto& flag = SelectBranch<B>::inner(branch);
    WaitList& list = flag.list();
    {
      std::lock_guard lock(list.owner_mutex());
      if (!flag.set_locked()) {
        {
          // A winner on another thread may have cancelled the others already.
          std::lock_guard core_lock(core->mutex);
          if (core->winner || core->stopping) return;
          ++core->running;
          core->owners[F] = flag.owner();
          core->slots[F].emplace(core.get(), I, +win);
          core->lists[F] = &list;
        }
        if (list.park(&*core->slots[F], registry)) return;
        // The context is shutting down: nothing will wake it.
        std::lock_guard core_lock(core->mutex);
        core->lists[F] = nullptr;
        --core->running;
        return;
      }
    }
    claim_ready<I>(core, +win);  // set already
  } else {
    core->launched();
    asio::co_spawn(*core->strand, select_branch<I>(core, std::move(branch)),
                   asio::bind_cancellation_slot(core->signals[Core::coroutine_at(I)].slot(),
                                                [core](std::exception_ptr) { core->finish(I); }));
  }
}

}  // namespace detail

template <class... Bs>
boost::asio::awaitable<std::variant<typename detail::SelectBranch<Bs>::value...>> select(
    Bs... branches) {
  namespace asio = boost::asio;
  using Result = std::variant<typename detail::SelectBranch<Bs>::value...>;
  constexpr std::size_t N = sizeof...(Bs);
  static_assert(N >= 1, "select needs at least one branch");
  static_assert((!detail::SelectBranch<Bs>::unnamed_void && ...),
                "a branch of awaitable<void> yields nothing to tell it by: name it with "
                "rt::named<Tag>(branch)");
  static_assert(detail::distinct<typename detail::SelectBranch<Bs>::value...>,
                "two branches yield one type: name them apart with rt::named<Tag>(branch)");
  static_assert(N <= 64, "select takes at most 64 branches");
  constexpr bool kCoroutines = (!detail::SelectBranch<Bs>::flag || ...);
  constexpr std::uint64_t kFlags = [] {
    constexpr bool is_flag[] = {detail::SelectBranch<Bs>::flag...};
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < N; ++i)
      if (is_flag[i]) mask |= std::uint64_t{1} << i;
    return mask;
  }();
  using Core = detail::SelectCore<Result, N, kFlags>;

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();

  auto core = std::make_shared<Core>(ex, kCoroutines);
  detail::WaiterRegistry* registry =
      detail::registry_for(asio::query(ex, asio::execution::context));
  // The branches are started from the parameters themselves: a copy of them here would take its
  // room in the frame for as long as the select waits.
  std::tuple<Bs&...> pending(branches...);
  auto start_at = [&]<std::size_t... Is>(std::size_t i, std::index_sequence<Is...>) {
    ((i == Is ? detail::start_branch<Is>(core, std::get<Is>(pending), ex, registry) : void()), ...);
  };
  // co_spawn runs a branch at once or queues it on the strand, in call order either way, so the
  // order of these calls is the order in which the branches first run.
  const std::size_t start = detail::select_start(N);
  for (std::size_t k = 0; k < N && !core->decided(); ++k)
    start_at((start + k) % N, std::index_sequence_for<Bs...>{});

  // Cancelling the select cancels every branch; the wait below then ends as they finish.
  asio::cancellation_slot outer = cs.slot();
  if (outer.is_connected())
    outer.assign([core](asio::cancellation_type type) {
      {
        std::lock_guard lock(core->mutex);
        core->stopping = true;
      }
      for (std::size_t i = 0; i < N; ++i) core->cancel_flag(i);
      if (core->strand)
        asio::dispatch(*core->strand, [core, type] { core->cancel_coroutines(N, type); });
    });
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool done;
  {
    std::lock_guard lock(core->mutex);
    done = core->running == 0;
  }
  if (!done)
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
