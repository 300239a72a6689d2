#pragma once
// FabricA2aServer: an A2A request handler served over KOVARPC under an application's fabric
// name. start() registers every method of the A2A table (fabric/a2a_rpc) on a KOVARPC server of
// the app and runs that server as the object's own task; the object says when the server
// serves, tells how it ended, and shuts it down with a grace: drain (no new session, the calls
// going on finish) for as long as the caller allows, then abort (what is left is cancelled).
// Once drain or abort returns, nothing of the server runs.
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "a2a/request_handler.h"
#include "fabric/proto/messages.h"
#include "fabric/rpc/app.h"
#include "fabric/service/app.h"
#include "korvo_a2a/fabric/error.h"
#include "rt/channel.h"

namespace parlanx::korvo_a2a::fabric {

class FabricA2aServer {
 public:
  /// The server's end: nothing after a clean end (a drain), else why it ended.
  using End = std::expected<void, FabricServeError>;
  /// started completes with Serving once the server has subscribed its name, or with its End
  /// when it ended first.
  struct Serving {};

  /// start serves `handler` on `app` under the app's own name, over `connection` (or every
  /// link when none), reading the sessions the app announces on `notices`.
  static std::unique_ptr<FabricA2aServer> start(
      boost::asio::any_io_executor ex, std::shared_ptr<::parlanx::fabric::service::App> app,
      std::uint64_t connection, rt::Receiver<::parlanx::fabric::session::AppNotice> notices,
      std::shared_ptr<a2a::A2aRequestHandler> handler);
  /// start over any KOVARPC application, named `name` (a test's app among them).
  static std::unique_ptr<FabricA2aServer> start(
      boost::asio::any_io_executor ex, std::shared_ptr<::parlanx::fabric::rpc::RpcApp> app,
      ::parlanx::fabric::proto::Name name, std::optional<std::uint64_t> connection,
      rt::Receiver<::parlanx::fabric::session::AppNotice> notices,
      std::shared_ptr<a2a::A2aRequestHandler> handler);

  /// Joined by drain or abort before it goes; a server dropped while it runs is aborted.
  ~FabricA2aServer();
  FabricA2aServer(const FabricA2aServer&) = delete;
  FabricA2aServer& operator=(const FabricA2aServer&) = delete;

  /// started: Serving, or the End of a server that ended before it served.
  boost::asio::awaitable<std::variant<Serving, End>> started();
  /// ended completes with the server's End; one waiter at a time.
  boost::asio::awaitable<End> ended();
  /// drain stops the server taking sessions and waits until its calls and its task have ended.
  boost::asio::awaitable<void> drain();
  /// abort ends the server at once (its calls cancelled) and waits until its task has ended:
  /// what a caller does when the grace it gave drain() is over.
  boost::asio::awaitable<void> abort();

  struct State;

 private:
  explicit FabricA2aServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace parlanx::korvo_a2a::fabric
