#pragma once
// loop_until_stopped: the loop of a long-lived task that serves one source of events until it is
// cancelled or drained.
//
//   auto end = co_await rt::loop_until_stopped(cancel_, drain_, [&] { return inbound_.recv(); },
//       [&](std::optional<Message> msg) -> asio::awaitable<rt::Flow> { ... });
//   if (std::holds_alternative<rt::Draining>(end)) log::info(kTarget, "stopped on drain");
//
// Each round it waits, through one rt::select, for the event that `next()` starts (an awaitable
// of a value) unless the drain starts or the token is cancelled first, then hands the event's
// value to `body`, which returns Flow::Continue to go round again or Flow::Break to end the loop
// (directly, or as an awaitable<Flow> when it awaits). A stop already set is seen before the
// next wait, the drain before the token, so a loop never starts a wait it would only cancel; a
// body runs to its end, and the stop is seen after it. The result says what ended the loop.
//
// loop_until_stopped_into is the same loop over a source whose own wait also ends on the stop
// flags (as rt::receive_until does), so that a wait needs no select:
//
//   using Slot = std::optional<Frame>;
//   auto end = co_await rt::loop_until_stopped_into<Slot>(cancel_, drain_,
//       [&](Slot&) { return rt::Polled::None; },
//       [&](Slot& out, auto drain, auto cancel) {
//         return rt::receive_until(inbound_, out, std::move(drain), std::move(cancel));
//       },
//       [&](Slot frame) { ... return rt::Flow::Continue; });
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/cancellation.h"
#include "rt/drain.h"
#include "rt/select.h"

namespace parlanx::rt {

/// What a loop body asks for.
enum class Flow { Continue, Break };
/// What the poll of loop_until_stopped_into found.
enum class Polled {
  Event,  // an event, in the poll's `out`: served without a wait
  None,   // nothing ready: the loop waits
  Yield,  // a bound reached: the loop lets the other tasks of its executor run, then waits
};
/// What loop_until_stopped yields when its body returned Flow::Break.
struct Exited {};
/// What ended a loop: the token, the drain, or the body.
using LoopEnd = std::variant<Cancelled, Draining, Exited>;

namespace detail {

template <class A>
struct AwaitableValue;
template <class R>
struct AwaitableValue<boost::asio::awaitable<R>> {
  using type = R;
};

template <class T>
inline constexpr bool kIsAwaitable = false;
template <class T>
inline constexpr bool kIsAwaitable<boost::asio::awaitable<T>> = true;

// The name of the event branch: distinct from Cancelled and Draining whatever the event is.
template <class R>
struct LoopEvent {
  R value;
};

struct NoPoll {};

template <class Poll, class Next, class Body>
boost::asio::awaitable<LoopEnd> run_loop(CancellationToken cancel, DrainSignal drain, Poll poll,
                                         Next next, Body body) {
  using R = typename AwaitableValue<std::invoke_result_t<Next&>>::type;
  static_assert(!std::is_void_v<R>, "the event of a loop yields a value");
  for (;;) {
    if (drain.is_started()) co_return Draining{};
    if (cancel.is_cancelled()) co_return Cancelled{};
    // The event is served where it landed (poll's slot or the select's result), not moved again.
    R* event = nullptr;
    std::optional<R> polled;
    if constexpr (!std::is_same_v<Poll, NoPoll>) {
      if (poll(polled.emplace())) event = &*polled;
    }
    std::optional<std::variant<Draining, Cancelled, LoopEvent<R>>> waited;
    if (!event) {
      auto draining = drain.started();
      auto cancelled = cancel.cancelled();
      auto waiting = named<LoopEvent<R>>(next());
      auto& ev = waited.emplace(
          co_await select(std::move(draining), std::move(cancelled), std::move(waiting)));
      if (std::holds_alternative<Draining>(ev)) co_return Draining{};
      if (std::holds_alternative<Cancelled>(ev)) co_return Cancelled{};
      event = &std::get<LoopEvent<R>>(ev).value;
    }
    Flow flow;
    if constexpr (kIsAwaitable<std::invoke_result_t<Body&, R&&>>) {
      flow = co_await body(std::move(*event));
    } else {
      flow = body(std::move(*event));
    }
    if (flow == Flow::Break) co_return Exited{};
  }
}

template <class R, class Poll, class Wait, class Body>
boost::asio::awaitable<LoopEnd> run_loop_into(CancellationToken cancel, DrainSignal drain,
                                              Poll poll, Wait wait, Body body) {
  for (;;) {
    if (drain.is_started()) co_return Draining{};
    if (cancel.is_cancelled()) co_return Cancelled{};
    // Made afresh each round: a wait that lands nothing (the source's end) leaves it so.
    R event{};
    const Polled polled = poll(event);
    if (polled != Polled::Event) {
      if (polled == Polled::Yield) {
        // The wait may find an event ready and not suspend: yield here instead.
        const auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
      }
      // The wait reads the flags before it takes anything, so a stop that came meanwhile wins.
      auto waiting = wait(event, drain.started(), cancel.cancelled());
      const auto ended = co_await std::move(waiting);
      if (std::holds_alternative<Draining>(ended)) co_return Draining{};
      if (std::holds_alternative<Cancelled>(ended)) co_return Cancelled{};
    }
    Flow flow;
    if constexpr (kIsAwaitable<std::invoke_result_t<Body&, R&&>>) {
      flow = co_await body(std::move(event));
    } else {
      flow = body(std::move(event));
    }
    if (flow == Flow::Break) co_return Exited{};
  }
}

}  // namespace detail

/// loop_until_stopped runs the loop described above. `next` and `body` live in the loop's frame,
/// so lambdas that capture the caller's locals by reference are safe while it is awaited.
template <class Next, class Body>
boost::asio::awaitable<LoopEnd> loop_until_stopped(CancellationToken cancel, DrainSignal drain,
                                                   Next next, Body body) {
  return detail::run_loop(std::move(cancel), std::move(drain), detail::NoPoll{}, std::move(next),
                          std::move(body));
}

/// The same loop for a source that can hand over an event that is ready without waiting: before
/// each wait, `poll(out)` may set `out` (of the type the event yields) and return true, and the
/// event is served without a select. What poll takes is up to it (a bound keeps one busy source
/// from starving the other tasks of its executor).
template <class Poll, class Next, class Body>
boost::asio::awaitable<LoopEnd> loop_until_stopped(CancellationToken cancel, DrainSignal drain,
                                                   Poll poll, Next next, Body body) {
  return detail::run_loop(std::move(cancel), std::move(drain), std::move(poll), std::move(next),
                          std::move(body));
}

/// loop_until_stopped_into runs the loop over events of type R (default-constructible) with no
/// select. Each round, after the stops, `poll(out)` (out an R made for the round) says what it
/// found: Polled::Event with the event in `out`, served at once; Polled::None, and the loop
/// waits; Polled::Yield, and the loop lets the other tasks of its executor run first, then waits
/// (so a poll that bounds a run of ready events keeps its source from starving them, also when
/// the wait would find one ready). The wait is `wait(out, drain.started(), cancel.cancelled())`:
/// an awaitable of a variant that holds Draining or Cancelled when a flag ended it (the loop
/// ends so), or any other alternative when the source did, its event left in `out` (an R as it
/// was made when the source has none, as at its end). The wait must read the flags, the drain
/// first, before it takes an event, as rt::receive_until does.
template <class R, class Poll, class Wait, class Body>
boost::asio::awaitable<LoopEnd> loop_until_stopped_into(CancellationToken cancel, DrainSignal drain,
                                                        Poll poll, Wait wait, Body body) {
  return detail::run_loop_into<R>(std::move(cancel), std::move(drain), std::move(poll),
                                  std::move(wait), std::move(body));
}

}  // namespace parlanx::rt
