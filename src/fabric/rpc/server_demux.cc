// The task that serves one session: it reads the session's messages, starts one task per
// request it admits and answers the others itself, stops the calls their callers cancel, and
// once the session ends (or the server drains) lets its calls end and closes it. Beside it, the
// task that turns away a session over its caller's limit.
#include <boost/asio/this_coro.hpp>

#include "fabric/rpc/rpc_session.h"
#include "fabric/rpc/server_state.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::rpc::server_internal {

namespace asio = boost::asio;

namespace {

// refuse answers one request with an error and waits for the send; the outcome is not examined.
asio::awaitable<void> refuse(const std::shared_ptr<session::SessionController>& session,
                             const std::string& rpc_id, const proto::Name& requester, RpcError e) {
  RpcSession reply{session, rpc_id, requester};
  auto sending = reply.send_error(e);
  (void)co_await std::move(sending);
}

// close_within closes the session, allowed the close timeout: it delivers what is queued as it
// goes.
asio::awaitable<void> close_within(const SessionWrapper& wrapper, RpcServer::Shared& shared) {
  auto closing = wrapper.close(*shared.app);
  auto limit = shared.app->clock().sleep(shared.options.close_timeout);
  auto racing = rt::select(std::move(closing), std::move(limit));
  (void)co_await std::move(racing);
}

// Refusal: a request the session's task answers itself, with the error that refuses it.
struct Refusal {
  std::string rpc_id;
  proto::Name requester;
  RpcError error;
};

// SessionDemux: the state of one session's task, one function per step.
class SessionDemux {
 public:
  SessionDemux(SessionWrapper wrapper, std::shared_ptr<const HandlerRegistry> handlers,
               rt::DrainSignal server_drain, std::shared_ptr<RpcServer::Shared> shared,
               asio::any_io_executor ex)
      : wrapper_(std::move(wrapper)),
        handlers_(std::move(handlers)),
        server_drain_(std::move(server_drain)),
        shared_(std::move(shared)),
        calls_(std::move(ex)) {}

  // serve reads the session until it ends (false) or the server drains (true).
  asio::awaitable<bool> serve() {
    rt::Clock& clock = shared_->app->clock();
    for (;;) {
      // A message already queued is taken at once, without the wait's coroutine, unless the
      // server drains.
      std::optional<session::SessionResult<ReceivedMessage>> ready;
      if (!server_drain_.is_started()) ready = wrapper_.try_recv();
      if (!ready) {
        auto receiving = wrapper_.recv_unless(clock, server_drain_);
        ready = co_await std::move(receiving);
      }
      if (!ready) {
        log::info(kServerTarget, "Session demux task: server shutdown");
        co_return true;
      }
      if (!*ready) {
        session_ended(ready->error());
        co_return false;
      }
      if (auto refused = dispatch(**ready)) {
        auto refusing = refuse(wrapper_.session(), refused->rpc_id, refused->requester,
                               std::move(refused->error));
        co_await std::move(refusing);
      }
    }
  }

  // finish lets every call end or queue its answer, then closes the session, allowed the close
  // timeout, which delivers what is queued as it goes; the calls still waiting for their answers
  // to be delivered end with it, and those left when the timeout is over are stopped. One
  // timeout covers both: a session that can deliver nothing more holds the exit no longer than
  // that.
  asio::awaitable<void> finish() {
    handler_drain_.start();
    auto draining = handler_drain_.drained();
    co_await std::move(draining);
    auto closing = close_within(wrapper_, *shared_);
    co_await std::move(closing);
    calls_.abort_all();
    auto joining = calls_.join();
    co_await std::move(joining);
  }

 private:
  void session_ended(const session::SessionError& error) {
    if (auto* left = error.get<session::SessionError::ParticipantDisconnected>()) {
      log::warn(kServerTarget, "Participant disconnected, closing session",
                {{"name", left->name.to_string()}});
      std::lock_guard lock(book_->mu);
      book_->peer_gone = true;
    } else {
      log::debug(kServerTarget, "Session closed by peer", {{"error", error.text()}});
    }
  }

  // dispatch handles one message of the session: a cancel stops its call, a request starts
  // one; what is neither is skipped. The request refused, when it is.
  std::optional<Refusal> dispatch(ReceivedMessage& m) {
    // The keys are read where they lie in the message; only the id of a call that starts is
    // copied, into its task.
    auto rpc_id = metadata_value(m.metadata, kRpcIdKey);
    if (!rpc_id || rpc_id->empty()) {
      log::trace(kServerTarget, "Skipping message with missing or empty rpc-id");
      return std::nullopt;
    }
    auto dir = metadata_value(m.metadata, kDirKey);
    if (dir && *dir == kDirCancel) {
      if (cancel_call(*book_, *rpc_id, m.source))
        log::debug(kServerTarget, "Cancelling call", {{"rpc_id", *rpc_id}});
      else
        log::trace(kServerTarget, "Skipping cancel for no running call", {{"rpc_id", *rpc_id}});
      return std::nullopt;
    }
    if (!dir || *dir != kDirRequest) {
      log::trace(kServerTarget, "Skipping server response (no pending stream)");
      return std::nullopt;
    }
    auto service = metadata_value(m.metadata, kServiceKey);
    auto method = metadata_value(m.metadata, kMethodKey);
    if (!service || service->empty() || !method || method->empty()) {
      // Every call's request end-of-stream marker comes here.
      if (log::enabled(log::Level::Trace, kServerTarget))
        log::trace(kServerTarget, "Skipping message missing service or method key",
                   {{"rpc_id", *rpc_id}});
      return std::nullopt;
    }
    // The path is looked up as the text it is, made in a buffer the task keeps from call to
    // call; the call takes the registry's own copy of it.
    method_path_.assign(*service).append("/").append(*method);
    return start_call(m, std::string(*rpc_id));
  }

  // start_call admits the request `m`, call `id` of method_path_, and starts its task: the
  // refusal when it finds no handler or is not admitted.
  std::optional<Refusal> start_call(ReceivedMessage& m, std::string id) {
    if (log::enabled(log::Level::Debug, kServerTarget))
      log::debug(kServerTarget, "Dispatching new RPC call",
                 {{"method_path", method_path_}, {"rpc_id", id}});
    auto it = handlers_->find(method_path_);
    if (it == handlers_->end()) {
      log::error(kServerTarget, "No handler registered", {{"method_path", method_path_}});
      return Refusal{std::move(id), m.source,
                     RpcError::rpc(RpcCode::Unimplemented, "Method not found: " + method_path_)};
    }
    rt::CancellationToken cancel;
    const std::string* key = nullptr;
    const Admission admitted = admit(*book_, *shared_, id, m.source, cancel, key);
    if (admitted != Admission::Admitted) return refused(admitted, m, std::move(id));
    CallTicket ticket(book_, shared_, key);
    auto stop = std::make_shared<rt::TaskStop>();
    // The call's id moves into its task, with the message.
    CallParts call{it->second,
                   std::move(m),
                   std::move(id),
                   std::shared_ptr<const std::string>(handlers_, &it->first),
                   wrapper_.session(),
                   handler_drain_,
                   handler_drain_.hold(),
                   std::move(cancel),
                   std::move(ticket),
                   stop,
                   shared_};
    calls_.spawn_stoppable(stop, rpc_handler_task(std::move(call)), "rpc handler");
    return std::nullopt;
  }

  Refusal refused(Admission admitted, const ReceivedMessage& m, std::string id) {
    const bool dup = admitted == Admission::Duplicate;
    log::warn(kServerTarget,
              dup ? "Refusing request with an rpc-id already used"
                  : "Refusing request over the concurrent call limit",
              {{"method_path", method_path_}, {"rpc_id", id}});
    auto e = dup ? RpcError::rpc(RpcCode::AlreadyExists, "rpc-id already used: " + id)
                 : RpcError::rpc(RpcCode::ResourceExhausted, "Too many concurrent calls");
    return Refusal{std::move(id), m.source, std::move(e)};
  }

  SessionWrapper wrapper_;
  std::shared_ptr<const HandlerRegistry> handlers_;
  rt::DrainSignal server_drain_;
  std::shared_ptr<RpcServer::Shared> shared_;
  rt::DrainSignal handler_drain_;
  // The calls of this session: drained with it, then given the close timeout, then stopped.
  rt::JoinSet calls_;
  std::shared_ptr<CallBook> book_ = std::make_shared<CallBook>();
  std::string method_path_;
};

}  // namespace

asio::awaitable<void> session_demux_task(SessionWrapper wrapper,
                                         std::shared_ptr<const HandlerRegistry> handlers,
                                         rt::DrainSignal server_drain,
                                         rt::DrainSignal::Holder server_hold,
                                         std::shared_ptr<RpcServer::Shared> shared,
                                         SessionSeat seat) {
  asio::any_io_executor ex = shared->app->executor();
  SessionDemux demux(std::move(wrapper), std::move(handlers), std::move(server_drain),
                     std::move(shared), std::move(ex));
  auto serving = demux.serve();
  const bool by_drain = co_await std::move(serving);
  if (by_drain) server_hold.release();
  auto finishing = demux.finish();
  co_await std::move(finishing);
  (void)seat;
}

asio::awaitable<void> refuse_session(SessionWrapper wrapper, RpcError refusal,
                                     rt::DrainSignal server_drain, rt::DrainSignal::Holder hold,
                                     std::shared_ptr<RpcServer::Shared> shared) {
  rt::Clock& clock = shared->app->clock();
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
  auto closing = close_within(wrapper, *shared);
  co_await std::move(closing);
  hold.release();
}

}  // namespace parlanx::fabric::rpc::server_internal
