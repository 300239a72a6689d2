#include "fabric/rpc/server.h"

#include <deque>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "fabric/rpc/session_wrapper.h"
#include "log/log.h"
#include "rt/join_set.h"
#include "rt/race.h"
#include "rt/select.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kServerTarget = "kova_rpc::server";
}  // namespace

struct Id128Hash {
  std::size_t operator()(proto::Id128 id) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id) ^
                                      static_cast<std::uint64_t>(id >> 64) * 0x9e3779b97f4a7c15u);
  }
};

struct RpcServer::Shared {
  std::shared_ptr<RpcApp> app;
  ServerOptions options;
  std::atomic<std::size_t> running_calls{0};
  rt::CancellationToken subscribed;  // cancelled: a run has subscribed its base name
  // The sessions each caller holds, by the id of its name.
  std::mutex callers_mu;
  std::unordered_map<proto::Id128, std::size_t, Id128Hash> sessions_by_caller;
};

namespace {

// CallBook: the calls of one session: running ones, and the rpc-ids of those that ended within
// the replay window (oldest first), so that a request naming one of them is refused. One entry
// per rpc-id holds both: while the call runs, who asked and how to stop it; once it ended, when.
// The list of ended calls points at the ids in their entries, which stay put (nodes of the
// table) until that list lets them go.
struct CallBook {
  struct Entry {
    std::optional<rt::TimePoint> ended;  // nullopt: running
    // The running call: who asked, and how to stop the call when that caller drops it.
    std::optional<proto::Name> requester;
    rt::CancellationToken cancel;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> ids;
  std::deque<std::pair<rt::TimePoint, const std::string*>> ended;
  std::size_t running = 0;
  // The session's one peer has gone (it missed its heartbeats): nobody reads an answer.
  bool peer_gone = false;

  void forget_old(rt::TimePoint now, const ServerOptions& o) {
    while (!ended.empty() &&
           (ended.front().first + o.replay_window < now || ended.size() > o.max_remembered_ids)) {
      // An ended call's entry is only ever let go here, with its place in this list.
      ids.erase(ids.find(*ended.front().second));
      ended.pop_front();
    }
  }
};

// SessionSeat: one of the sessions a caller may hold; it frees its place when it goes.
class SessionSeat {
 public:
  // take: a seat for `caller`, or nullopt when it holds as many sessions as it may.
  static std::optional<SessionSeat> take(std::shared_ptr<RpcServer::Shared> shared,
                                         proto::Id128 caller) {
    std::lock_guard lock(shared->callers_mu);
    std::size_t& held = shared->sessions_by_caller[caller];
    if (held >= shared->options.max_sessions_per_caller) {
      if (held == 0) shared->sessions_by_caller.erase(caller);
      return std::nullopt;
    }
    ++held;
    return SessionSeat(std::move(shared), caller);
  }
  SessionSeat(SessionSeat&& o) noexcept : shared_(std::move(o.shared_)), caller_(o.caller_) {}
  SessionSeat(const SessionSeat&) = delete;
  ~SessionSeat() {
    if (!shared_) return;
    std::lock_guard lock(shared_->callers_mu);
    auto it = shared_->sessions_by_caller.find(caller_);
    if (it != shared_->sessions_by_caller.end() && --it->second == 0)
      shared_->sessions_by_caller.erase(it);
  }

 private:
  SessionSeat(std::shared_ptr<RpcServer::Shared> shared, proto::Id128 caller)
      : shared_(std::move(shared)), caller_(caller) {}
  std::shared_ptr<RpcServer::Shared> shared_;
  proto::Id128 caller_;
};

enum class Admission { Admitted, Duplicate, Busy };

// CallTicket: one admitted call; its end records the rpc-id as ended and frees its place.
class CallTicket {
 public:
  CallTicket(std::shared_ptr<CallBook> book, std::shared_ptr<RpcServer::Shared> shared,
             const std::string* rpc_id)
      : book_(std::move(book)), shared_(std::move(shared)), rpc_id_(rpc_id) {}
  CallTicket(CallTicket&& o) noexcept
      : book_(std::move(o.book_)), shared_(std::move(o.shared_)), rpc_id_(o.rpc_id_) {}
  CallTicket(const CallTicket&) = delete;
  // requester: who asked for the call, as its entry holds it while it runs.
  proto::Name requester() const {
    std::lock_guard lock(book_->mu);
    return *book_->ids.find(*rpc_id_)->second.requester;
  }
  // peer_gone: the call's caller has left the session.
  bool peer_gone() const {
    std::lock_guard lock(book_->mu);
    return book_->peer_gone;
  }
  ~CallTicket() {
    if (!book_) return;
    const auto now = shared_->app->clock().now();
    // What the running call held goes once the lock is released.
    std::optional<proto::Name> requester;
    rt::CancellationToken cancel;
    std::lock_guard lock(book_->mu);
    // The entry stays while its call runs: its id is the ticket's.
    CallBook::Entry& e = book_->ids.find(*rpc_id_)->second;
    e.ended = now;
    requester.swap(e.requester);
    std::swap(cancel, e.cancel);
    book_->ended.emplace_back(now, rpc_id_);
    --book_->running;
    shared_->running_calls.fetch_sub(1);
    book_->forget_old(now, shared_->options);
  }

 private:
  std::shared_ptr<CallBook> book_;
  std::shared_ptr<RpcServer::Shared> shared_;
  const std::string* rpc_id_;  // the key of the call's entry in book_
};

// admit records a call about to start; on Admitted, `key` is its id as the book keeps it.
Admission admit(CallBook& book, RpcServer::Shared& shared, std::string_view rpc_id,
                const proto::Name& requester, const rt::CancellationToken& cancel,
                const std::string*& key) {
  const auto now = shared.app->clock().now();
  std::lock_guard lock(book.mu);
  book.forget_old(now, shared.options);
  auto [it, inserted] = book.ids.try_emplace(std::string(rpc_id));
  if (!inserted) return Admission::Duplicate;
  if (book.running >= shared.options.max_calls_per_session) {
    book.ids.erase(it);
    return Admission::Busy;
  }
  if (shared.running_calls.fetch_add(1) >= shared.options.max_calls_total) {
    shared.running_calls.fetch_sub(1);
    book.ids.erase(it);
    return Admission::Busy;
  }
  ++book.running;
  it->second.requester.emplace(requester);
  it->second.cancel = cancel;
  key = &it->first;
  return Admission::Admitted;
}

// cancel_call stops the running call `rpc_id` when `source`, the sender of the cancel message,
// is the caller that started it: another member of a group session cannot stop it. True when a
// call was stopped.
bool cancel_call(CallBook& book, std::string_view rpc_id, const proto::Name& source) {
  std::lock_guard lock(book.mu);
  auto it = book.ids.find(std::string(rpc_id));
  if (it == book.ids.end() || it->second.ended || !(*it->second.requester == source)) return false;
  it->second.cancel.cancel();
  return true;
}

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

// run_handler runs the handler; one that throws (or fails to start) ends the call with
// Internal, the exception's text logged, not sent. Cancellation passes through. It borrows the
// call's parts from the call's task, which awaits it, and moves them into the handler.
asio::awaitable<RpcResult<void>> run_handler(
    const RpcHandler& handler, proto::Bytes& payload, RpcContext& context,
    const std::shared_ptr<session::SessionController>& session, proto::Name& requester,
    const std::string& rpc_id, const std::string& method_path) {
  try {
    auto running =
        handler(std::move(payload), std::move(context), session, std::move(requester), rpc_id);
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
RpcResult<rt::TimePoint> prepare_rpc(ReceivedMessage& request, const std::string& method_path,
                                     const session::SessionController& session,
                                     RpcServer::Shared& shared, RpcContext& context) {
  rt::Clock& clock = shared.app->clock();
  // The fields are built only for a log that takes them: this runs for every call.
  if (log::enabled(log::Level::Debug, kServerTarget))
    log::debug(kServerTarget, "Processing RPC", {{"method_path", method_path}});
  context =
      RpcContext::from_session(clock, session).with_metadata(clock, std::move(request.metadata));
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

// rpc_handler_task runs one call's handler under the call's deadline, until the session drains
// or the caller cancels the call. The handler runs in this task under a StopGuard: the deadline
// and the two flags stop it through `stop` (the task's own, see TaskStop), whichever comes
// first.
// The method path is the key of the handler in the session's registry, which outlives every
// call of the session (the session's task joins them).
asio::awaitable<void> rpc_handler_task(std::shared_ptr<const RpcHandler> handler,
                                       ReceivedMessage request, std::string rpc_id,
                                       std::shared_ptr<const std::string> path,
                                       std::shared_ptr<session::SessionController> session,
                                       rt::DrainSignal drain, rt::DrainSignal::Holder hold,
                                       rt::CancellationToken cancel, CallTicket ticket,
                                       std::shared_ptr<rt::TaskStop> stop,
                                       std::shared_ptr<RpcServer::Shared> shared) {
  const std::string& method_path = *path;
  RpcResult<void> outcome;
  bool drained = false;
  RpcContext context;
  auto until = prepare_rpc(request, method_path, *session, *shared, context);
  if (!until) {
    outcome = call_failed(method_path, std::move(until.error()), false);
  } else {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    rt::StopGuard<rt::Draining, rt::Cancelled> guard(stop, ex, shared->app->clock(), *until,
                                                     drain.started(), cancel.cancelled());
    std::optional<RpcResult<void>> done;
    std::optional<rt::StopGuard<rt::Draining, rt::Cancelled>::Winner> winner;
    if (!guard.won_already()) {
      try {
        auto running = run_handler(*handler, request.payload, context, session, request.source,
                                   rpc_id, method_path);
        done.emplace(co_await std::move(running));
        winner = guard.finish();
      } catch (...) {
        // Stopped by the guard, the handler is over and the winner says why; stopped by the
        // set (the session's calls aborted), so is this task.
        winner = guard.finish();
        if (!winner || stop->aborted()) throw;
      }
      if (winner) {
        // The handler's stop stays with the handler: what follows may await again.
        co_await asio::this_coro::reset_cancellation_state();
      }
    } else {
      winner = guard.finish();
    }
    if (winner && std::holds_alternative<rt::Cancelled>(*winner)) {
      // The caller dropped the call and reads no reply: the handler is stopped, the slot freed.
      log::debug(kServerTarget, "Call cancelled by the caller",
                 {{"method_path", method_path}, {"rpc_id", rpc_id}});
      co_return;
    }
    if (!winner) {
      if (*done) {
        if (log::enabled(log::Level::Debug, kServerTarget))
          log::debug(kServerTarget, "RPC completed successfully", {{"method_path", method_path}});
      } else {
        outcome = call_failed(method_path, std::move(done->error()));
      }
    } else if (std::holds_alternative<rt::Elapsed>(*winner)) {
      log::debug(kServerTarget, "RPC handler execution exceeded deadline");
      outcome = call_failed(method_path, RpcError::rpc(RpcCode::DeadlineExceeded,
                                                       "Deadline exceeded during RPC execution"));
    } else {
      log::debug(kServerTarget, "Session closed, aborting handler",
                 {{"method_path", method_path}, {"rpc_id", rpc_id}});
      outcome = std::unexpected(RpcError::rpc(RpcCode::Cancelled, "Server shutting down"));
      drained = true;
    }
  }
  if (!outcome && drained && ticket.peer_gone()) {
    // The caller that left reads no answer: none is sent (its send could only fail).
    log::debug(kServerTarget, "Caller gone, no answer sent",
               {{"method_path", method_path}, {"rpc_id", rpc_id}});
    hold.release();
  } else if (!outcome) {
    // The requester moved into the handler: the call's entry still holds who asked. A call
    // stopped by the drain lets the session's drain go on once its answer is queued on the
    // session, which then delivers it as it closes.
    RpcSession reply{session, rpc_id, ticket.requester()};
    auto sending = reply.send_error(outcome.error(), [&] {
      if (drained) hold.release();
    });
    (void)co_await std::move(sending);
  }
  (void)ticket;
}

// refuse answers one request with an error and waits for the send; the outcome is not examined.
asio::awaitable<void> refuse(const std::shared_ptr<session::SessionController>& session,
                             const std::string& rpc_id, const proto::Name& requester, RpcError e) {
  RpcSession reply{session, rpc_id, requester};
  auto sending = reply.send_error(e);
  (void)co_await std::move(sending);
}

// refuse_session answers the first request of a session the server does not take with
// `refusal`, then closes the session; one that sends no request within the close timeout, or
// that the server's drain finds waiting, is closed without a word.
asio::awaitable<void> refuse_session(SessionWrapper wrapper, RpcError refusal,
                                     rt::DrainSignal server_drain, rt::DrainSignal::Holder hold,
                                     std::shared_ptr<RpcServer::Shared> shared) {
  RpcApp& app = *shared->app;
  rt::Clock& clock = app.clock();
  const rt::TimePoint until = rt::deadline_after(clock.now(), shared->options.close_timeout);
  while (!server_drain.is_started() && clock.now() < until) {
    auto receiving = wrapper.recv(clock, until - clock.now());
    auto got = co_await std::move(receiving);
    if (!got) break;  // the session ended, or nothing came in time
    auto rpc_id = metadata_value(got->metadata, kRpcIdKey);
    auto dir = metadata_value(got->metadata, kDirKey);
    if (!rpc_id || rpc_id->empty() || !dir || *dir != kDirRequest) continue;
    const std::string id(*rpc_id);  // lent to the answer awaited next
    auto refusing = refuse(wrapper.session(), id, got->source, refusal);
    co_await std::move(refusing);
    break;
  }
  auto closing = wrapper.close(app);
  auto limit = clock.sleep(shared->options.close_timeout);
  auto racing = rt::select(std::move(closing), std::move(limit));
  (void)co_await std::move(racing);
  hold.release();
}

asio::awaitable<void> session_demux_task(SessionWrapper wrapper,
                                         std::shared_ptr<const HandlerRegistry> handlers,
                                         rt::DrainSignal server_drain,
                                         rt::DrainSignal::Holder server_hold,
                                         std::shared_ptr<RpcServer::Shared> shared,
                                         SessionSeat seat) {
  RpcApp& app = *shared->app;
  rt::Clock& clock = app.clock();
  rt::DrainSignal handler_drain;
  // The calls of this session: drained with it, then given the close timeout, then stopped.
  rt::JoinSet calls(app.executor());
  auto book = std::make_shared<CallBook>();
  bool by_drain = false;
  std::string method_path;
  for (;;) {
    // A message already queued is taken at once, without the wait's coroutine, unless the
    // server drains.
    std::optional<session::SessionResult<ReceivedMessage>> ready;
    if (!server_drain.is_started()) ready = wrapper.try_recv();
    if (!ready) {
      auto receiving = wrapper.recv_unless(clock, server_drain);
      ready = co_await std::move(receiving);
    }
    if (!ready) {
      log::info(kServerTarget, "Session demux task: server shutdown");
      by_drain = true;
      break;
    }
    auto& got = *ready;
    if (!got) {
      if (auto* left = got.error().get<session::SessionError::ParticipantDisconnected>()) {
        log::warn(kServerTarget, "Participant disconnected, closing session",
                  {{"name", left->name.to_string()}});
        std::lock_guard lock(book->mu);
        book->peer_gone = true;
      } else
        log::debug(kServerTarget, "Session closed by peer", {{"error", got.error().text()}});
      break;
    }
    ReceivedMessage& m = *got;
    // The keys are read where they lie in the message; only the id of a call that starts is
    // copied, into its task.
    auto rpc_id = metadata_value(m.metadata, kRpcIdKey);
    if (!rpc_id || rpc_id->empty()) {
      log::trace(kServerTarget, "Skipping message with missing or empty rpc-id");
      continue;
    }
    auto dir = metadata_value(m.metadata, kDirKey);
    if (dir && *dir == kDirCancel) {
      if (cancel_call(*book, *rpc_id, m.source))
        log::debug(kServerTarget, "Cancelling call", {{"rpc_id", *rpc_id}});
      else
        log::trace(kServerTarget, "Skipping cancel for no running call", {{"rpc_id", *rpc_id}});
      continue;
    }
    if (!dir || *dir != kDirRequest) {
      log::trace(kServerTarget, "Skipping server response (no pending stream)");
      continue;
    }
    auto service = metadata_value(m.metadata, kServiceKey);
    auto method = metadata_value(m.metadata, kMethodKey);
    if (!service || service->empty() || !method || method->empty()) {
      // Every call's request end-of-stream marker comes here.
      if (log::enabled(log::Level::Trace, kServerTarget))
        log::trace(kServerTarget, "Skipping message missing service or method key",
                   {{"rpc_id", *rpc_id}});
      continue;
    }
    // The path is looked up as the text it is, made in a buffer the loop keeps from call to
    // call; the call takes the registry's own copy of it.
    method_path.assign(*service).append("/").append(*method);
    // The id of a call that starts: lent to the answers awaited below, then moved into its task.
    std::string id(*rpc_id);
    if (log::enabled(log::Level::Debug, kServerTarget))
      log::debug(kServerTarget, "Dispatching new RPC call",
                 {{"method_path", method_path}, {"rpc_id", *rpc_id}});
    auto it = handlers->find(method_path);
    if (it == handlers->end()) {
      log::error(kServerTarget, "No handler registered", {{"method_path", method_path}});
      auto refusing =
          refuse(wrapper.session(), id, m.source,
                 RpcError::rpc(RpcCode::Unimplemented, "Method not found: " + method_path));
      co_await std::move(refusing);
      continue;
    }
    rt::CancellationToken cancel;
    const std::string* key = nullptr;
    const Admission admitted = admit(*book, *shared, id, m.source, cancel, key);
    if (admitted != Admission::Admitted) {
      const bool dup = admitted == Admission::Duplicate;
      log::warn(kServerTarget,
                dup ? "Refusing request with an rpc-id already used"
                    : "Refusing request over the concurrent call limit",
                {{"method_path", method_path}, {"rpc_id", id}});
      auto e = dup ? RpcError::rpc(RpcCode::AlreadyExists, "rpc-id already used: " + id)
                   : RpcError::rpc(RpcCode::ResourceExhausted, "Too many concurrent calls");
      auto refusing = refuse(wrapper.session(), id, m.source, std::move(e));
      co_await std::move(refusing);
      continue;
    }
    CallTicket ticket(book, shared, key);
    auto stop = std::make_shared<rt::TaskStop>();
    // The call's id moves into its task, with the message (`rpc_id` reads it no more).
    calls.spawn_stoppable(stop,
                          rpc_handler_task(it->second, std::move(m), std::move(id),
                                           std::shared_ptr<const std::string>(handlers, &it->first),
                                           wrapper.session(), handler_drain, handler_drain.hold(),
                                           std::move(cancel), std::move(ticket), stop, shared),
                          "rpc handler");
  }
  if (by_drain) server_hold.release();
  handler_drain.start();
  auto draining = handler_drain.drained();
  co_await std::move(draining);
  // Every call has ended or queued its answer. The session closes, allowed the close timeout,
  // and delivers what is queued as it goes; the calls still waiting for their answers to be
  // delivered end with it, and those left when the timeout is over are stopped. One timeout
  // covers both: a session that can deliver nothing more holds the exit no longer than that.
  auto closing = wrapper.close(app);
  auto limit = clock.sleep(shared->options.close_timeout);
  auto racing = rt::select(std::move(closing), std::move(limit));
  (void)co_await std::move(racing);
  calls.abort_all();
  auto joining = calls.join();
  co_await std::move(joining);
  (void)seat;
}

// receive_step takes the next notification under the source's lock; nullopt once it closed.
asio::awaitable<std::optional<session::AppNotice>> receive_step(NotificationSource& source) {
  log::debug(kServerTarget, "Waiting for incoming session notification");
  log::debug(kServerTarget, "Acquiring shared notification receiver");
  auto locking = source.mu.lock();
  auto guard = co_await std::move(locking);
  log::debug(kServerTarget, "Receiving from shared notification receiver");
  auto receiving = source.rx.recv();
  auto item = co_await std::move(receiving);
  co_return item;
}

struct TaskRecord {
  std::optional<std::string> failure;
};

asio::awaitable<void> record_failure(asio::awaitable<void> task,
                                     std::shared_ptr<TaskRecord> record) {
  try {
    co_await std::move(task);
  } catch (...) {
    auto e = std::current_exception();
    if (is_aborted(e)) throw;
    record->failure = text_of(e);
  }
}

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
  shared->subscribed.cancel();
  rt::JoinSet tasks(app.executor());
  std::vector<std::shared_ptr<TaskRecord>> records;
  for (;;) {
    auto stepping = receive_step(*source);
    auto racing = rt::select(drain.started(), std::move(stepping));
    auto ev = co_await std::move(racing);
    if (std::holds_alternative<rt::Draining>(ev)) {
      log::info(kServerTarget,
                fmt::format("Server received drain signal, waiting for {} tasks to complete",
                            records.size()));
      log::debug(kServerTarget,
                 fmt::format("Waiting for {} session tasks to complete", records.size()));
      auto joining = tasks.join();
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
      co_return RpcResult<void>{};
    }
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
    auto record = std::make_shared<TaskRecord>();
    records.push_back(record);
    const proto::Name& caller = wrapper->session()->destination();
    auto seat = SessionSeat::take(shared, caller.name ? caller.id() : proto::kNullId);
    if (!seat) {
      const std::size_t limit = shared->options.max_sessions_per_caller;
      log::warn(kServerTarget, "Refusing a session over the per-caller session limit",
                {{"caller", caller.to_string()}, {"limit", limit}});
      auto refusal = RpcError::rpc(
          RpcCode::ResourceExhausted,
          fmt::format("Too many sessions from this caller (at most {} at once)", limit));
      tasks.spawn(record_failure(refuse_session(std::move(*wrapper), std::move(refusal), drain,
                                                drain.hold(), shared),
                                 record),
                  "session refusal");
      continue;
    }
    tasks.spawn(record_failure(session_demux_task(std::move(*wrapper), handlers, drain,
                                                  drain.hold(), shared, std::move(*seat)),
                               record),
                "session demux");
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
  shared_->app = std::move(app);
  shared_->options = options;
  drain_signal_.emplace();
  drain_watch_.emplace(drain_signal_->hold());
}

asio::awaitable<void> RpcServer::serving() const {
  auto waiting = shared_->subscribed.cancelled();
  co_await asio::awaitable<rt::Cancelled>(std::move(waiting));
}

void RpcServer::insert(const std::string& service, const std::string& method, RpcHandler handler) {
  auto entry = std::make_shared<const RpcHandler>(std::move(handler));
  std::lock_guard lock(handlers_mu_);
  auto next = std::make_shared<HandlerRegistry>(*handlers_);
  next->insert_or_assign(service + "/" + method, std::move(entry));
  handlers_ = std::move(next);
}

void RpcServer::register_unary(const std::string& service, const std::string& method,
                               UnaryHandler handler) {
  insert(service, method,
         [h = std::move(handler)](proto::Bytes payload, RpcContext context,
                                  std::shared_ptr<session::SessionController> session,
                                  proto::Name requester,
                                  std::string rpc_id) -> asio::awaitable<RpcResult<void>> {
           auto answering = h(std::move(payload), std::move(context));
           auto answer = co_await std::move(answering);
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
           auto sending = reply.send_response_stream(**stream);
           co_return co_await std::move(sending);
         });
}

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
    source = std::move(source_);
  }
  if (!source)
    co_return std::unexpected(RpcError::rpc(RpcCode::Internal, "server already running"));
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
    give_back();
    if (is_aborted(e)) throw;
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Server task panicked: " + text_of(e)));
  }
  give_back();
  if (!result) co_return std::unexpected(RpcError::rpc(RpcCode::Internal, result.error().text()));
  co_return RpcResult<void>{};
}

asio::awaitable<void> RpcServer::shutdown() {
  log::info(kServerTarget, "Shutting down KovaRPC server");
  std::optional<rt::DrainSignal> signal;
  std::optional<rt::DrainSignal::Holder> watch;
  {
    std::lock_guard lock(drain_mu_);
    signal = std::move(drain_signal_);
    drain_signal_.reset();
    watch = std::move(drain_watch_);
    drain_watch_.reset();
  }
  watch.reset();
  if (signal) {
    signal->start();
    auto draining = signal->drained();
    co_await std::move(draining);
  }
  {
    std::lock_guard lock(drain_mu_);
    drain_signal_.emplace();
    drain_watch_.emplace(drain_signal_->hold());
  }
  log::debug(kServerTarget, "Server shutdown complete, ready to restart");
}

}  // namespace parlanx::fabric::rpc
