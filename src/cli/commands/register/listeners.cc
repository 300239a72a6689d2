/*
 * Runs two listener coroutines side by side in one task scope and ties them together with shared
 * tokens and a one-shot channel. The official listener's bound address travels through the channel
 * to the fabric listener, whose outcome lands in a shared slot and becomes the command's result;
 * an error of the official one is just printed. The parent waits for a stop request or for the end
 * of the fabric listener, cancels the common stop token, and reads the slot once the scope has
 * shut down.
 */
#include "cli/commands/register/listeners.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/interrupt_async.h"
#include "rt/cancellation.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/task_scope.h"

namespace parlanx::cli {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> official_task(rt::Runtime& runtime, OfficialListenerOptions options) {
  const std::string display(korvo_a2a::binding_upper_name(options.binding));
  auto listening = a2a_listener(runtime, std::move(options));
  auto ran = co_await std::move(listening);
  if (!ran) {
    const std::string line = "[parlanx] " + display + " listener: " + ran.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

asio::awaitable<void> fabric_task(rt::Runtime& runtime, FabricListenerOptions options,
                                  std::shared_ptr<std::optional<CommandResult>> result,
                                  rt::CancellationToken ended) {
  auto listening = fabric_listener(runtime, std::move(options));
  *result = co_await std::move(listening);
  // Comes after the result is stored, as it wakes the parent's select; the same token also ends
  // the watch for a second Ctrl-C.
  ended.cancel();
}

// Ctrl-C, or the caller's stop in its place; a wait that cannot be set up is its error.
asio::awaitable<std::optional<platform::PlatformError>> stop_requested(
    std::optional<rt::CancellationToken> stop) {
  if (stop) {
    auto stopped = stop->cancelled();
    co_await asio::awaitable<rt::Cancelled>(std::move(stopped));
    co_return std::nullopt;
  }
  auto waiting = platform::async_wait_for_interrupt();
  auto signal = co_await std::move(waiting);
  if (!signal) co_return std::move(signal.error());
  co_return std::nullopt;
}

// watch_second_interrupt: a second Ctrl-C while the fabric listener drains ends its drain at
// once (`stop_now`); the watch ends with that listener (`ended`).
asio::awaitable<void> watch_second_interrupt(rt::CancellationToken stop_now,
                                             rt::CancellationToken ended) {
  struct Ended {};
  auto ev = co_await rt::select(platform::async_wait_for_interrupt(),
                                rt::named<Ended>(ended.cancelled()));
  // The first check tells which wait finished, the second that it was a real Ctrl-C: a wait that
  // failed leaves the drain to its grace.
  if (auto* signal = std::get_if<platform::PlatformResult<int>>(&ev); signal && *signal)
    stop_now.cancel();
}

}  // namespace

asio::awaitable<CommandResult> serve_both_listeners(rt::Runtime& runtime,
                                                    OfficialListenerOptions official,
                                                    FabricListenerOptions fabric) {
  rt::TaskScope scope(runtime.executor(), runtime.clock(), "register listeners");
  rt::CancellationToken stop;
  // Saved before `fabric.stop` is replaced below by the token both listeners share.
  const std::optional<rt::CancellationToken> outer_stop = std::move(fabric.stop);
  // The official listener tells where it listens once; dropping the sender unsent (a listener
  // that ends before binding) tells the fabric one to use the address as given.
  auto [bound_tx, bound_rx] = rt::oneshot<std::string>();
  // std::function must be able to copy its callable, so the lambda holds the sender through a
  // shared pointer; the reset after the first send turns a later call into a no-op.
  auto bound = std::make_shared<std::optional<rt::OneshotSender<std::string>>>(std::move(bound_tx));
  official.stop = stop;
  official.on_bound = [bound](const std::string& address) {
    if (*bound) (void)(*bound)->send(address);
    bound->reset();
  };
  fabric.stop = stop;
  rt::CancellationToken stop_now;
  if (!outer_stop) {
    fabric.stop_now = stop_now;
    official.stop_now = stop_now;
  }
  fabric.a2a_bound = std::move(bound_rx);

  auto result = std::make_shared<std::optional<CommandResult>>();
  rt::CancellationToken fabric_ended;
  scope.spawn(official_task(runtime, std::move(official)), "official A2A listener");
  bound.reset();  // the listener's copy is the only one left
  scope.spawn(fabric_task(runtime, std::move(fabric), result, fabric_ended), "fabric A2A listener");

  struct StopRequested {
    std::optional<platform::PlatformError> failure;
  };
  auto requested = rt::named<StopRequested>(stop_requested(outer_stop));
  auto ended = fabric_ended.cancelled();
  auto ev = co_await rt::select(std::move(requested), std::move(ended));
  std::optional<platform::PlatformError> stop_failure;
  if (auto* asked = std::get_if<StopRequested>(&ev)) stop_failure = std::move(asked->failure);
  stop.cancel();
  if (!outer_stop && !stop_failure)
    scope.spawn(watch_second_interrupt(stop_now, fabric_ended), "second Ctrl-C");
  // The official listener passes its grace, 10 s by default, once to its tasks and once to its
  // server, so 10 + 10 = 20 s fits in these 30 s.
  auto stopping = scope.shutdown(kListenersStopGrace);
  co_await std::move(stopping);
  // A stop wait that could not be set up outranks whatever the fabric listener returned.
  if (stop_failure)
    co_return std::unexpected(
        CommandError{CommandError::Register{RegisterError::CtrlC{std::move(*stop_failure)}}});
  // Still empty when the fabric task was cancelled before it could store a result.
  if (!*result)
    co_return std::unexpected(
        CommandError{CommandError::Register{RegisterError::ListenerCancelled{}}});
  co_return std::move(**result);
}

}  // namespace parlanx::cli
