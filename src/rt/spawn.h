#pragma once
// Bridges between coroutines and the code around them: block_on runs a coroutine to its end from
// synchronous code, log_failure is the completion handler for tasks nobody awaits.
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlanx::rt {

/// block_on runs `task` on `ctx`, driving `ctx` on the calling thread until the task ends (other
/// tasks on `ctx` run meanwhile and stay where they are afterwards). Returns the task's result;
/// an exception escaping the task is rethrown here. For a context that nobody else runs; never
/// call it from a coroutine. A task that waits for something nothing will provide waits forever.
template <class T>
T block_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  bool done = false;
  auto guard = boost::asio::make_work_guard(ctx);  // keeps run_one waiting, not returning
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
  }
  ctx.restart();
  while (!done) ctx.run_one();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// block_on_executor runs `task` on `ex`, whose context other threads run (the shared pool), and
/// waits for it. Never call it from one of those threads: it would wait on itself.
template <class T>
T block_on_executor(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value();
    });
  } else {
    boost::asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e, T value) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value(std::move(value));
    });
  }
  return future.get();
}

namespace detail {

/// The cancellation of one run_on hop: a signal the hop owns, shared by every cancellation still
/// on its way, and emitted only while the hop's operation runs.
struct Hop {
  boost::asio::cancellation_signal signal;
  std::atomic<bool> ended{false};
};

/// hop_operation runs `op` and marks the hop ended before its frame goes.
template <class T>
boost::asio::awaitable<T> hop_operation(std::shared_ptr<Hop> hop, boost::asio::awaitable<T> op) {
  struct Ended {
    Hop& hop;
    ~Ended() { hop.ended = true; }
  } ended{*hop};
  co_return co_await std::move(op);
}

}  // namespace detail

/// run_on runs `op` on `ex` (a strand, say) and resumes the awaiting coroutine with its result
/// or exception. The caller owns the run: it waits for it, and its cancellation reaches `op` on
/// `ex`, as long as `op` runs: a cancellation that reaches `ex` after `op` has ended (the caller
/// and its owner may be gone by then) is dropped. The result type must be default-constructible
/// (wrap it in std::optional otherwise).
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  auto hop = std::make_shared<detail::Hop>();
  // The caller's cancellation goes through the hop's own signal, which lives as long as any
  // cancellation on its way to `ex` needs it.
  if (outer.is_connected())
    outer.assign([hop, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [hop, type] {
        if (!hop->ended) hop->signal.emit(type);
      });
    });
  struct Disconnect {
    asio::cancellation_slot slot;
    ~Disconnect() {
      if (slot.is_connected()) slot.clear();
    }
  } disconnect{outer};
  co_return co_await asio::co_spawn(
      ex, detail::hop_operation(hop, std::move(op)),
      asio::bind_cancellation_slot(hop->signal.slot(), asio::use_awaitable));
}

/// start_operation is the initiation of an Asio asynchronous operation written as a coroutine:
/// it runs `op` on `ex` and completes `handler` with (std::exception_ptr, result). The
/// operation belongs to whoever awaits the handler; a cancellation slot bound to `handler`
/// reaches `op`.
template <class T, class Executor, class Handler>
void start_operation(const Executor& ex, boost::asio::awaitable<T> op, Handler&& handler) {
  boost::asio::co_spawn(ex, std::move(op), std::forward<Handler>(handler));
}

/// report_task_failure reports a task that ended with an exception: an error event "task failed"
/// (target parlanx::rt, fields task and error) when the log would write it, otherwise the line
/// "task `what` failed: <reason>" on standard error. operation_aborted is not reported.
void report_task_failure(const std::string& what, std::exception_ptr error);

/// log_failure is a co_spawn completion handler for a detached task: it reports any exception
/// that ends the task, naming the task as `what`, instead of swallowing it. A task ended by
/// cancellation (operation_aborted) is not a failure.
struct LogFailure {
  std::string what;
  void operator()(std::exception_ptr error) const {
    if (error) report_task_failure(what, error);
  }
  template <class T>
  void operator()(std::exception_ptr error, const T&) const {
    if (error) report_task_failure(what, error);
  }
};

inline LogFailure log_failure(std::string what) {
  return LogFailure{std::move(what)};
}

}  // namespace parlanx::rt
