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
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.h"
#include "rt/drain.h"
#include "rt/select.h"

namespace parlanx::rt {

/// What a loop body asks for.
enum class Flow { Continue, Break };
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

}  // namespace parlanx::rt
