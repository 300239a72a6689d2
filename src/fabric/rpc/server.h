#pragma once
// RpcServer: the KOVARPC server of one fabric application. It keeps handlers by method path
// ("service/method"), subscribes its base name, and for every session the application announces
// runs one demultiplexing task: that task reads the session, starts one task per request under
// the call's deadline and answers failures with their status. shutdown() drains it; serve() may
// then be called again with the same handlers.
//
// Bounds against what callers can make the server hold: sessions per caller (the id its name
// carries, which its identity gives it), concurrent calls per session and in total
// (ResourceExhausted past them), the deadline a caller may ask for (clamped), and the rpc-ids a
// session remembers to refuse a request that would start a call again (AlreadyExists) while it
// runs or for a while after it ended.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/rpc/app.h"
#include "fabric/rpc/lib.h"
#include "fabric/rpc/rpc_session.h"
#include "fabric/session/session_layer.h"
#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/drain.h"
#include "rt/mutex.h"

namespace parlanx::fabric::rpc {

/// RpcHandler: one call's work: request payload, context, session, requester, rpc-id. Success
/// means the handler has sent its reply; an error is sent to the requester by the server.
using RpcHandler = std::function<boost::asio::awaitable<RpcResult<void>>(
    proto::Bytes payload, RpcContext context, std::shared_ptr<session::SessionController> session,
    proto::Name requester, std::string rpc_id)>;
/// A handler answering with one response.
using UnaryHandler =
    std::function<boost::asio::awaitable<RpcResult<proto::Bytes>>(proto::Bytes, RpcContext)>;
/// A handler answering with a stream of responses (or failing before the first).
using StreamHandler =
    std::function<boost::asio::awaitable<RpcResult<std::unique_ptr<ResponseStream>>>(proto::Bytes,
                                                                                     RpcContext)>;

/// HandlerRegistry: handlers by method path; shared, never copied. A path is found from any
/// text that holds it, without a std::string of its own.
struct MethodPathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const {
    return std::hash<std::string_view>{}(path);
  }
};
using HandlerRegistry = std::unordered_map<std::string, std::shared_ptr<const RpcHandler>,
                                           MethodPathHash, std::equal_to<>>;

/// The app's notification receiver, shared by whoever reads it, one receive at a time.
struct NotificationSource {
  explicit NotificationSource(rt::Receiver<session::AppNotice> r) : rx(std::move(r)) {}
  rt::Mutex mu;
  rt::Receiver<session::AppNotice> rx;
};

/// The sessions one caller may hold at a server at once, by default (each costs the server about
/// 177 KiB). A session past them has its first request answered ResourceExhausted "Too many
/// sessions from this caller (at most {n} at once)" and is closed.
inline constexpr std::size_t kDefaultMaxSessionsPerCaller = 128;

struct ServerOptions {
  std::size_t max_sessions_per_caller = kDefaultMaxSessionsPerCaller;
  std::size_t max_calls_per_session = 64;
  std::size_t max_calls_total = 1024;
  /// The latest deadline a caller may ask for, from now.
  rt::Duration max_deadline = kDefaultCallTimeout;
  /// How long an ended call's rpc-id stays refused on its session, and how many are kept.
  rt::Duration replay_window = std::chrono::minutes(5);
  std::size_t max_remembered_ids = 4096;
  rt::Duration close_timeout = std::chrono::seconds(10);
};

class RpcServer {
 public:
  RpcServer(std::shared_ptr<RpcApp> app, proto::Name base_name,
            std::optional<std::uint64_t> connection, std::shared_ptr<NotificationSource> source,
            ServerOptions options = {});
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  /// register_unary and register_unary_stream store a handler under "service/method",
  /// replacing one stored there. A run uses the handlers registered when it started.
  void register_unary(const std::string& service, const std::string& method, UnaryHandler handler);
  void register_unary_stream(const std::string& service, const std::string& method,
                             StreamHandler handler);
  /// lookup: the handler under `method_path`, or null.
  std::shared_ptr<const RpcHandler> lookup(const std::string& method_path) const;
  std::size_t num_handlers() const;
  /// num_running_calls: the calls admitted and not yet ended, over every session.
  std::size_t num_running_calls() const;

  /// serve runs the server until it is drained (success) or its notification channel closes
  /// (Internal "notification channel closed"). "server already running" while a run is active.
  /// Whatever the ending, the notification source is kept for the next run.
  boost::asio::awaitable<RpcResult<void>> serve();
  /// serving completes once a run has subscribed its base name: from then on the server
  /// serves. It stays complete for the server's life.
  boost::asio::awaitable<void> serving() const;
  /// shutdown drains the current run (every session task, and through them every call) and
  /// installs a fresh drain pair.
  boost::asio::awaitable<void> shutdown();

  const proto::Name& base_name() const { return base_name_; }

  struct Shared;

 private:
  void insert(const std::string& service, const std::string& method, RpcHandler handler);

  std::shared_ptr<RpcApp> app_;
  proto::Name base_name_;
  std::optional<std::uint64_t> connection_;
  std::shared_ptr<Shared> shared_;

  mutable std::mutex handlers_mu_;
  std::shared_ptr<const HandlerRegistry> handlers_;
  std::mutex source_mu_;
  std::shared_ptr<NotificationSource> source_;
  std::mutex drain_mu_;
  std::optional<rt::DrainSignal> drain_signal_;
  std::optional<rt::DrainSignal::Holder> drain_watch_;
};

}  // namespace parlanx::fabric::rpc
