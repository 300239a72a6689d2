// The task of one call: its context under the caller's deadline (clamped to the server's
// longest), its handler run under that deadline until the session drains or the caller cancels
// the call, and the answer to a call that failed.
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "fabric/rpc/rpc_session.h"
#include "fabric/rpc/server_state.h"
#include "log/log.h"
#include "rt/race.h"

namespace parlanx::fabric::rpc::server_internal {

namespace asio = boost::asio;

std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {

// run_handler runs the handler; one that throws (or fails to start) ends the call with
// Internal, the exception's text logged, not sent. Cancellation passes through. It borrows the
// call's parts from the call's task, which awaits it, and moves them into the handler.
asio::awaitable<RpcResult<void>> run_handler(CallParts& call, RpcContext& context) {
  const std::string& method_path = *call.path;
  try {
    auto running = (*call.handler)(std::move(call.request.payload), std::move(context),
                                   call.session, std::move(call.request.source), call.rpc_id);
    co_return co_await std::move(running);
  } catch (...) {
    auto e = std::current_exception();
    if (is_aborted(e)) throw;
    log::error(kServerTarget, "RPC handler threw",
               {{"method_path", method_path}, {"error", text_of(e)}});
  }
  co_return std::unexpected(RpcError::rpc(RpcCode::Internal, "Internal error in RPC handler"));
}

// prepare_rpc builds the call's context in `context`, under the caller's deadline clamped to the
// server's longest, and yields the time its handler may run, or the error that ends the call
// before the handler starts. The request's metadata moves into the context.
RpcResult<rt::TimePoint> prepare_rpc(CallParts& call, RpcContext& context) {
  const RpcServer::Shared& shared = *call.shared;
  rt::Clock& clock = shared.app->clock();
  // The fields are built only for a log that takes them: this runs for every call.
  if (log::enabled(log::Level::Debug, kServerTarget))
    log::debug(kServerTarget, "Processing RPC", {{"method_path", *call.path}});
  context = RpcContext::from_session(clock, *call.session)
                .with_metadata(clock, std::move(call.request.metadata));
  const auto latest = clock.wall_now() +
                      std::chrono::duration_cast<WallTime::duration>(shared.options.max_deadline);
  if (context.deadline > latest) context.deadline = latest;
  if (clock.wall_now() > context.deadline)
    return std::unexpected(RpcError::rpc(RpcCode::DeadlineExceeded, "Deadline exceeded"));
  const auto start = clock.now();
  const auto wall = clock.wall_now();
  const rt::Duration remaining =
      context.deadline > wall ? std::chrono::duration_cast<rt::Duration>(context.deadline - wall)
                              : rt::Duration::zero();
  return rt::deadline_after(start, remaining);
}

// call_failed: the outcome of a call that ended with `e`, logged; `ran` when its handler ran.
RpcResult<void> call_failed(const std::string& method_path, RpcError e, bool ran = true) {
  if (ran)
    log::error(kServerTarget, "Error handling RPC",
               {{"method_path", method_path}, {"error", e.text()}});
  log::error(kServerTarget, "Error in RPC handler",
             {{"method_path", method_path}, {"error", e.text()}});
  return std::unexpected(std::move(e));
}

using CallGuard = rt::StopGuard<rt::Draining, rt::Cancelled>;

// Outcome: how a call ended: its result, and whether the session's drain stopped it.
struct Outcome {
  RpcResult<void> result;
  bool drained = false;
};

// outcome_of: what ends a call whose handler gave `done`, or that the guard's `winner` (the
// deadline or the drain) stopped.
Outcome outcome_of(const CallParts& call, std::optional<RpcResult<void>>& done,
                   const std::optional<CallGuard::Winner>& winner) {
  const std::string& method_path = *call.path;
  if (!winner) {
    if (!*done) return Outcome{call_failed(method_path, std::move(done->error()))};
    if (log::enabled(log::Level::Debug, kServerTarget))
      log::debug(kServerTarget, "RPC completed successfully", {{"method_path", method_path}});
    return Outcome{};
  }
  if (std::holds_alternative<rt::Elapsed>(*winner)) {
    log::debug(kServerTarget, "RPC handler execution exceeded deadline");
    return Outcome{call_failed(
        method_path,
        RpcError::rpc(RpcCode::DeadlineExceeded, "Deadline exceeded during RPC execution"))};
  }
  log::debug(kServerTarget, "Session closed, aborting handler",
             {{"method_path", method_path}, {"rpc_id", call.rpc_id}});
  return Outcome{std::unexpected(RpcError::rpc(RpcCode::Cancelled, "Server shutting down")), true};
}

// answer_failure sends the error that ended the call to its caller, unless that caller has left.
// A call stopped by the drain lets the session's drain go on once its answer is queued on the
// session, which then delivers it as it closes.
asio::awaitable<void> answer_failure(CallParts& call, Outcome outcome) {
  if (outcome.drained && call.ticket.peer_gone()) {
    // The caller that left reads no answer: none is sent (its send could only fail).
    log::debug(kServerTarget, "Caller gone, no answer sent",
               {{"method_path", *call.path}, {"rpc_id", call.rpc_id}});
    call.hold.release();
    co_return;
  }
  // The requester moved into the handler: the call's entry still holds who asked.
  RpcSession reply{call.session, call.rpc_id, call.ticket.requester()};
  auto sending = reply.send_error(outcome.result.error(), [&] {
    if (outcome.drained) call.hold.release();
  });
  (void)co_await std::move(sending);
}

}  // namespace

// The handler runs in this task under a StopGuard: the deadline, the session's drain and the
// caller's cancel stop it through `stop` (the task's own, see TaskStop), whichever comes first.
asio::awaitable<void> rpc_handler_task(CallParts call) {
  RpcContext context;
  auto until = prepare_rpc(call, context);
  if (!until) {
    auto failed = call_failed(*call.path, std::move(until.error()), false);
    auto answering = answer_failure(call, Outcome{std::move(failed)});
    co_await std::move(answering);
    co_return;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  CallGuard guard(call.stop, ex, call.shared->app->clock(), *until, call.drain.started(),
                  call.cancel.cancelled());
  std::optional<RpcResult<void>> done;
  std::optional<CallGuard::Winner> winner;
  if (!guard.won_already()) {
    try {
      auto running = run_handler(call, context);
      done.emplace(co_await std::move(running));
      winner = guard.finish();
    } catch (...) {
      // Stopped by the guard, the handler is over and the winner says why; stopped by the
      // set (the session's calls aborted), so is this task.
      winner = guard.finish();
      if (!winner || call.stop->aborted()) throw;
    }
    // The handler's stop stays with the handler: what follows may await again.
    if (winner) co_await asio::this_coro::reset_cancellation_state();
  } else {
    winner = guard.finish();
  }
  if (winner && std::holds_alternative<rt::Cancelled>(*winner)) {
    // The caller dropped the call and reads no reply: the handler is stopped, the slot freed.
    log::debug(kServerTarget, "Call cancelled by the caller",
               {{"method_path", *call.path}, {"rpc_id", call.rpc_id}});
    co_return;
  }
  Outcome outcome = outcome_of(call, done, winner);
  if (outcome.result) co_return;
  auto answering = answer_failure(call, std::move(outcome));
  co_await std::move(answering);
}

}  // namespace parlanx::fabric::rpc::server_internal
