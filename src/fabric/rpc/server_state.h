#pragma once
// What the server's source files share: the state behind an RpcServer and its runs, the book of
// one session's calls with the seats and tickets that bound them (server_admission.cc), the task
// that serves one session (server_demux.cc) and the task of one call (server_handler.cc); the
// server itself and its main task are in server.cc. Not a public API.
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "fabric/rpc/server.h"
#include "fabric/rpc/session_wrapper.h"
#include "rt/cancellation.h"
#include "rt/drain.h"
#include "rt/join_set.h"

namespace parlanx::fabric::rpc {

namespace server_internal {

/// The log target of the server and its tasks.
inline constexpr std::string_view kServerTarget = "kova_rpc::server";

struct Id128Hash {
  std::size_t operator()(proto::Id128 id) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id) ^
                                      static_cast<std::uint64_t>(id >> 64) * 0x9e3779b97f4a7c15u);
  }
};

/// text_of: the text of a caught exception ("unknown failure" for one that is no
/// std::exception).
std::string text_of(const std::exception_ptr& e);
/// is_aborted: whether the exception is the operation_aborted of a cancelled wait.
bool is_aborted(const std::exception_ptr& e);

}  // namespace server_internal

struct RpcServer::Shared {
  std::shared_ptr<RpcApp> app;
  ServerOptions options;
  std::atomic<std::size_t> running_calls{0};
  rt::CancellationToken subscribed;  // cancelled: a run has subscribed its base name
  // The sessions each caller holds, by the id of its name.
  std::mutex callers_mu;
  std::unordered_map<proto::Id128, std::size_t, server_internal::Id128Hash> sessions_by_caller;
};

namespace server_internal {

// ---- admission and tickets (server_admission.cc) -----------------------------------------

/// CallBook: the calls of one session: running ones, and the rpc-ids of those that ended within
/// the replay window (oldest first), so that a request naming one of them is refused. One entry
/// per rpc-id holds both: while the call runs, who asked and how to stop it; once it ended,
/// when. The list of ended calls points at the ids in their entries, which stay put (nodes of
/// the table) until that list lets them go.
struct CallBook {
  struct Entry {
    std::optional<rt::TimePoint> ended;  // nullopt: running
    // The running call: who asked, and how to stop the call when that caller drops it (the
    // call's own token, held while it runs).
    std::optional<proto::Name> requester;
    std::optional<rt::CancellationToken> cancel;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> ids;
  std::deque<std::pair<rt::TimePoint, const std::string*>> ended;
  std::size_t running = 0;
  // The session's one peer has gone (it missed its heartbeats): nobody reads an answer.
  bool peer_gone = false;

  /// forget_old lets go of the ended calls past the replay window or past the number kept.
  void forget_old(rt::TimePoint now, const ServerOptions& o);
};

/// SessionSeat: one of the sessions a caller may hold; it frees its place when it goes.
class SessionSeat {
 public:
  /// take: a seat for `caller`, or nullopt when it holds as many sessions as it may.
  static std::optional<SessionSeat> take(std::shared_ptr<RpcServer::Shared> shared,
                                         proto::Id128 caller);
  SessionSeat(SessionSeat&& o) noexcept : shared_(std::move(o.shared_)), caller_(o.caller_) {}
  SessionSeat(const SessionSeat&) = delete;
  ~SessionSeat();

 private:
  SessionSeat(std::shared_ptr<RpcServer::Shared> shared, proto::Id128 caller)
      : shared_(std::move(shared)), caller_(caller) {}
  std::shared_ptr<RpcServer::Shared> shared_;
  proto::Id128 caller_;
};

enum class Admission { Admitted, Duplicate, Busy };

/// CallTicket: one admitted call; its end records the rpc-id as ended and frees its place.
class CallTicket {
 public:
  CallTicket(std::shared_ptr<CallBook> book, std::shared_ptr<RpcServer::Shared> shared,
             const std::string* rpc_id)
      : book_(std::move(book)), shared_(std::move(shared)), rpc_id_(rpc_id) {}
  CallTicket(CallTicket&& o) noexcept
      : book_(std::move(o.book_)), shared_(std::move(o.shared_)), rpc_id_(o.rpc_id_) {}
  CallTicket(const CallTicket&) = delete;
  ~CallTicket();
  /// requester: who asked for the call, as its entry holds it while it runs.
  proto::Name requester() const;
  /// peer_gone: the call's caller has left the session.
  bool peer_gone() const;

 private:
  std::shared_ptr<CallBook> book_;
  std::shared_ptr<RpcServer::Shared> shared_;
  const std::string* rpc_id_;  // the key of the call's entry in book_
};

/// admit records a call about to start; on Admitted, `key` is its id as the book keeps it.
Admission admit(CallBook& book, RpcServer::Shared& shared, std::string_view rpc_id,
                const proto::Name& requester, const rt::CancellationToken& cancel,
                const std::string*& key);

/// cancel_call stops the running call `rpc_id` when `source`, the sender of the cancel message,
/// is the caller that started it: another member of a group session cannot stop it. True when
/// a call was stopped.
bool cancel_call(CallBook& book, std::string_view rpc_id, const proto::Name& source);

// ---- the tasks ------------------------------------------------------------------------------

/// session_demux_task serves one session until it ends or the server drains (server_demux.cc):
/// it starts one task per admitted request and answers the refused ones itself, stops the
/// calls their callers cancel, then drains its calls and closes the session.
boost::asio::awaitable<void> session_demux_task(SessionWrapper wrapper,
                                                std::shared_ptr<const HandlerRegistry> handlers,
                                                rt::DrainSignal server_drain,
                                                rt::DrainSignal::Holder server_hold,
                                                std::shared_ptr<RpcServer::Shared> shared,
                                                SessionSeat seat);

/// refuse_session answers the first request of a session the server does not take with
/// `refusal`, then closes the session; one that sends no request within the close timeout, or
/// that the server's drain finds waiting, is closed without a word.
boost::asio::awaitable<void> refuse_session(SessionWrapper wrapper, RpcError refusal,
                                            rt::DrainSignal server_drain,
                                            rt::DrainSignal::Holder hold,
                                            std::shared_ptr<RpcServer::Shared> shared);

/// CallParts: what the task of one admitted call is given by the session's task.
struct CallParts {
  std::shared_ptr<const RpcHandler> handler;
  ReceivedMessage request;
  std::string rpc_id;
  // The method path is the key of the handler in the session's registry, which outlives every
  // call of the session (the session's task joins them).
  std::shared_ptr<const std::string> path;
  std::shared_ptr<session::SessionController> session;
  // The session's drain, and the call's hold on it until its answer is queued.
  rt::DrainSignal drain;
  rt::DrainSignal::Holder hold;
  rt::CancellationToken cancel;  // cancelled when the caller drops the call
  CallTicket ticket;
  std::shared_ptr<rt::TaskStop> stop;
  std::shared_ptr<RpcServer::Shared> shared;
};

/// rpc_handler_task runs one call's handler under the call's deadline, until the session drains
/// or the caller cancels the call, and answers a failure (server_handler.cc).
boost::asio::awaitable<void> rpc_handler_task(CallParts call);

}  // namespace server_internal

}  // namespace parlanx::fabric::rpc
