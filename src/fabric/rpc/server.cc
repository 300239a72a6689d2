/*
 * Accepts sessions from a notification source and starts one task for each, until a drain or the
 * end of the source stops the run. serve() takes the source out of the server, a snapshot of the
 * handler registry and a copy of the drain signal, and hands them to rpc_server_task, which
 * subscribes and then loops. A run and its session tasks hold the drain, which is how shutdown()
 * knows when they have ended. Registration wraps a user handler so that its answer goes out
 * through an RpcSession. After a shutdown the drain pair is replaced and the source is back, so
 * serve() can be called again.
 */
#include "fabric/rpc/server.h"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "fabric/rpc/server_state.h"
#include "fabric/rpc/session_wrapper.h"
#include "log/log.h"
#include "rt/join_set.h"
#include "rt/select.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;
using namespace server_internal;

namespace {

// receive_step takes the next notification under the source's lock; nullopt once it closed.
asio::awaitable<std::optional<session::AppNotice>> receive_step(NotificationSource& source) {
  log::debug(kServerTarget, "Waiting for incoming session notification");
  log::debug(kServerTarget, "Acquiring shared notification receiver");
  // The guard lives in the coroutine frame until co_return, so the lock covers the whole wait for
  // an item, not just the moment of taking it.
  auto locking = source.mu.lock();
  auto guard = co_await std::move(locking);
  log::debug(kServerTarget, "Receiving from shared notification receiver");
  auto receiving = source.rx.recv();
  auto item = co_await std::move(receiving);
  co_return item;
}

// Shared between a task and its run; `failure` stays empty when the task ends normally or is
// aborted.
struct TaskRecord {
  std::optional<std::string> failure;
};

// Turns an exception from a session task into text in its record, so the join sees a normal end
// and one bad session does not end the run. The record is held by value and stays valid for as
// long as the task runs.
asio::awaitable<void> record_failure(asio::awaitable<void> task,
                                     std::shared_ptr<TaskRecord> record) {
  try {
    co_await std::move(task);
  } catch (...) {
    auto e = std::current_exception();
    // An abort is a cancellation, not a failure of the session: it passes on and leaves no record.
    if (is_aborted(e)) throw;
    record->failure = text_of(e);
  }
}

// SessionTasks: the session tasks of one run, each with the record of how it ended.
struct SessionTasks {
  explicit SessionTasks(asio::any_io_executor ex) : tasks(std::move(ex)) {}
  rt::JoinSet tasks;
  // One record per task started, refusals included, kept in start order until the run ends; the
  // position is the task_index that join_sessions logs.
  std::vector<std::shared_ptr<TaskRecord>> records;
};

// start_session starts the task that serves a session the application announced, or the task
// that turns it away when its caller holds as many sessions as it may.
void start_session(SessionTasks& run, SessionWrapper wrapper,
                   const std::shared_ptr<const HandlerRegistry>& handlers,
                   const std::shared_ptr<RpcServer::Shared>& shared, const rt::DrainSignal& drain) {
  auto record = std::make_shared<TaskRecord>();
  run.records.push_back(record);
  // `caller` may refer into the session held by `wrapper`, so it is read only before the wrapper
  // moves into a task.
  const proto::Name& caller = wrapper.session()->destination();
  // id() is asked only of a destination that has a name; one without is passed as kNullId.
  auto seat = SessionSeat::take(shared, caller.name ? caller.id() : proto::kNullId);
  if (!seat) {
    const std::size_t limit = shared->options.max_sessions_per_caller;
    log::warn(kServerTarget, "Refusing a session over the per-caller session limit",
              {{"caller", caller.to_string()}, {"limit", limit}});
    auto refusal = RpcError::rpc(
        RpcCode::ResourceExhausted,
        fmt::format("Too many sessions from this caller (at most {} at once)", limit));
    // The refusal is a task of its own, so the accept loop does not wait for it, and its hold
    // makes a shutdown wait until the caller has been told.
    run.tasks.spawn(record_failure(refuse_session(std::move(wrapper), std::move(refusal), drain,
                                                  drain.hold(), shared),
                                   record),
                    "session refusal");
    return;
  }
  // The seat moves into the task together with a drain hold, so both belong to the session and not
  // to the accept loop.
  run.tasks.spawn(record_failure(session_demux_task(std::move(wrapper), handlers, drain,
                                                    drain.hold(), shared, std::move(*seat)),
                                 record),
                  "session demux");
}

// join_sessions waits for every session task of the run, and logs those that failed.
asio::awaitable<void> join_sessions(SessionTasks& run) {
  // The size counts the sessions this run has started, not those still open: with 5 started and 3
  // already ended, the log says 5.
  const auto& records = run.records;
  log::info(kServerTarget,
            fmt::format("Server received drain signal, waiting for {} tasks to complete",
                        records.size()));
  log::debug(kServerTarget,
             fmt::format("Waiting for {} session tasks to complete", records.size()));
  auto joining = run.tasks.join();
  // The records are read only after this wait, because the tasks write `failure` without a lock.
  co_await std::move(joining);
  std::size_t failed = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]->failure) continue;
    log::error(kServerTarget, "Session task panicked",
               {{"task_index", i}, {"error", *records[i]->failure}});
    ++failed;
  }
  if (failed > 0)
    log::warn(kServerTarget, fmt::format("{} session tasks panicked during shutdown", failed));
  else
    log::info(kServerTarget, "All session tasks completed successfully");
}

// One run of the server. A drain ends it with success after its sessions are joined; a failed
// subscription or a closed source ends it with an error.
asio::awaitable<RpcResult<void>> rpc_server_task(std::shared_ptr<NotificationSource> source,
                                                 std::optional<std::uint64_t> connection,
                                                 proto::Name base_name,
                                                 std::shared_ptr<const HandlerRegistry> handlers,
                                                 std::shared_ptr<RpcServer::Shared> shared,
                                                 rt::DrainSignal drain) {
  RpcApp& app = *shared->app;
  const std::string name_text = base_name.to_string();
  log::info(kServerTarget, "KovaRPC server starting", {{"base_name", name_text}});
  log::info(kServerTarget, "Subscribing", {{"base_name", name_text}});
  auto subscribing = app.subscribe(base_name, connection);
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed)
    co_return std::unexpected(RpcError::rpc(
        RpcCode::Internal,
        fmt::format("Failed to subscribe to {}: {}", name_text, subscribed.error().text())));
  // Wakes those waiting in serving(); it comes after the subscription has succeeded, so a failed
  // one does not report the server as serving.
  shared->subscribed.cancel();
  SessionTasks run(app.executor());
  for (;;) {
    auto stepping = receive_step(*source);
    auto racing = rt::select(drain.started(), std::move(stepping));
    auto ev = co_await std::move(racing);
    if (std::holds_alternative<rt::Draining>(ev)) {
      auto joining = join_sessions(run);
      co_await std::move(joining);
      co_return RpcResult<void>{};
    }
    // Two layers to unpack: an empty `value` means the source has closed and ends the run, a value
    // holding an error is logged and skipped, and a value holding a notification leads to a
    // session.
    auto& got = std::get<rt::Received<session::AppNotice>>(ev);
    log::debug(kServerTarget, "Received session notification");
    if (!got.value) {
      auto e = RpcError::rpc(RpcCode::Internal, "notification channel closed");
      log::error(kServerTarget, "Error receiving session: " + e.text());
      // Session tasks still running keep their watch of this run's drain pair: the next
      // shutdown waits for them.
      co_return std::unexpected(std::move(e));
    }
    if (!got.value->has_value()) {
      // An error the session layer reports is not the server's end.
      log::warn(kServerTarget,
                "Error receiving session: Session error: " + got.value->error().text());
      continue;
    }
    log::debug(kServerTarget, "Received new session — starting per-session demux task");
    auto wrapper = SessionWrapper::create(std::move(**got.value));
    if (!wrapper) {
      log::debug(kServerTarget, "Session gone before it was accepted");
      continue;
    }
    start_session(run, std::move(*wrapper), handlers, shared, drain);
  }
}

}  // namespace

RpcServer::RpcServer(std::shared_ptr<RpcApp> app, proto::Name base_name,
                     std::optional<std::uint64_t> connection,
                     std::shared_ptr<NotificationSource> source, ServerOptions options)
    : app_(app),
      base_name_(std::move(base_name)),
      connection_(connection),
      shared_(std::make_shared<Shared>()),
      handlers_(std::make_shared<const HandlerRegistry>()),
      source_(std::move(source)) {
  // `app` is moved only here, after the initializer list has copied it into app_.
  shared_->app = std::move(app);
  shared_->options = options;
  drain_signal_.emplace();
  // The server holds its own signal as well; while this watch is set, serve() may start.
  drain_watch_.emplace(drain_signal_->hold());
}

asio::awaitable<void> RpcServer::serving() const {
  auto waiting = shared_->subscribed.cancelled();
  co_await asio::awaitable<rt::Cancelled>(std::move(waiting));
}

// Copies the registry, changes the copy and swaps it in, so a map already handed out never
// changes. If a run started with 2 handlers and a third is added, that run keeps its 2 and the
// next serve() sees 3. The same service and method replace the earlier handler.
void RpcServer::insert(const std::string& service, const std::string& method, RpcHandler handler) {
  auto entry = std::make_shared<const RpcHandler>(std::move(handler));
  std::lock_guard lock(handlers_mu_);
  auto next = std::make_shared<HandlerRegistry>(*handlers_);
  next->insert_or_assign(service + "/" + method, std::move(entry));
  handlers_ = std::move(next);
}

void RpcServer::register_unary(const std::string& service, const std::string& method,
                               UnaryHandler handler) {
  // The coroutine reads `h` from the closure, not from its own frame, so the stored RpcHandler
  // must outlive the call.
  insert(service, method,
         [h = std::move(handler)](proto::Bytes payload, RpcContext context,
                                  std::shared_ptr<session::SessionController> session,
                                  proto::Name requester,
                                  std::string rpc_id) -> asio::awaitable<RpcResult<void>> {
           auto answering = h(std::move(payload), std::move(context));
           auto answer = co_await std::move(answering);
           // A handler's error is returned to whoever runs the call; nothing has been published at
           // this point.
           if (!answer) co_return std::unexpected(std::move(answer.error()));
           RpcSession reply{std::move(session), std::move(rpc_id), std::move(requester)};
           auto sending = reply.send_unary_response(std::move(*answer));
           co_return co_await std::move(sending);
         });
}

void RpcServer::register_unary_stream(const std::string& service, const std::string& method,
                                      StreamHandler handler) {
  insert(service, method,
         [h = std::move(handler)](proto::Bytes payload, RpcContext context,
                                  std::shared_ptr<session::SessionController> session,
                                  proto::Name requester,
                                  std::string rpc_id) -> asio::awaitable<RpcResult<void>> {
           auto opening = h(std::move(payload), std::move(context));
           auto stream = co_await std::move(opening);
           if (!stream) co_return std::unexpected(std::move(stream.error()));
           RpcSession reply{std::move(session), std::move(rpc_id), std::move(requester)};
           // send_response_stream takes the stream by reference; `stream` in this frame owns it
           // until the reply has ended.
           auto sending = reply.send_response_stream(**stream);
           co_return co_await std::move(sending);
         });
}

// Searches the current registry, which may be newer than the one a run holds. The returned pointer
// keeps the handler alive even if it is replaced meanwhile.
std::shared_ptr<const RpcHandler> RpcServer::lookup(const std::string& method_path) const {
  std::lock_guard lock(handlers_mu_);
  auto it = handlers_->find(method_path);
  return it == handlers_->end() ? nullptr : it->second;
}

std::size_t RpcServer::num_handlers() const {
  std::lock_guard lock(handlers_mu_);
  return handlers_->size();
}

std::size_t RpcServer::num_running_calls() const {
  return shared_->running_calls.load();
}

asio::awaitable<RpcResult<void>> RpcServer::serve() {
  std::shared_ptr<NotificationSource> source;
  {
    std::lock_guard lock(source_mu_);
    // Taking the source marks the server as running: a second serve() finds it null and is
    // refused.
    source = std::move(source_);
  }
  if (!source)
    co_return std::unexpected(RpcError::rpc(RpcCode::Internal, "server already running"));
  // Must run on each way out once the source is taken, or later calls would be refused as already
  // running.
  auto give_back = [&] {
    std::lock_guard lock(source_mu_);
    source_ = source;
  };
  std::shared_ptr<const HandlerRegistry> handlers;
  {
    std::lock_guard lock(handlers_mu_);
    handlers = handlers_;
  }
  std::optional<rt::DrainSignal> drain;
  {
    std::lock_guard lock(drain_mu_);
    // The watch is missing from the moment shutdown() takes it until it arms a new pair; a serve()
    // in that gap is refused and returns the source.
    if (drain_watch_) drain = drain_signal_;
  }
  if (!drain) {
    give_back();
    co_return std::unexpected(RpcError::rpc(RpcCode::Internal, "drain_watch not available"));
  }
  // The run's own watch of the drain: a shutdown returns only once the run has ended and its
  // source is back.
  auto hold = drain->hold();
  RpcResult<void> result;
  try {
    auto running =
        rpc_server_task(source, connection_, base_name_, std::move(handlers), shared_, *drain);
    result = co_await std::move(running);
  } catch (...) {
    auto e = std::current_exception();
    // The source goes back before the abort is rethrown, so a cancelled run can be started again.
    give_back();
    if (is_aborted(e)) throw;
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Server task panicked: " + text_of(e)));
  }
  give_back();
  // The caller sees the code Internal whatever the run failed with; the original error survives as
  // text.
  if (!result) co_return std::unexpected(RpcError::rpc(RpcCode::Internal, result.error().text()));
  co_return RpcResult<void>{};
}

asio::awaitable<void> RpcServer::shutdown() {
  log::info(kServerTarget, "Shutting down KovaRPC server");
  std::optional<rt::DrainSignal> signal;
  std::optional<rt::DrainSignal::Holder> watch;
  {
    // The pair is taken out under the lock, but the wait below runs without it, so serve() can
    // still get the lock and be refused.
    std::lock_guard lock(drain_mu_);
    signal = std::move(drain_signal_);
    drain_signal_.reset();
    watch = std::move(drain_watch_);
    drain_watch_.reset();
  }
  // The server's own watch has to go first: drained() waits for the holders, and this one would
  // keep it waiting forever.
  watch.reset();
  if (signal) {
    // Wakes the select in rpc_server_task, which then joins its sessions; drained() returns once
    // the run and the session tasks have let go of their holds.
    signal->start();
    auto draining = signal->drained();
    co_await std::move(draining);
  }
  {
    std::lock_guard lock(drain_mu_);
    // A started signal cannot serve another run, so a fresh pair is armed.
    drain_signal_.emplace();
    drain_watch_.emplace(drain_signal_->hold());
  }
  log::debug(kServerTarget, "Server shutdown complete, ready to restart");
}

}  // namespace parlanx::fabric::rpc
