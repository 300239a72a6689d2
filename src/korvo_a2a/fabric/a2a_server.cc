/*
 * Runs a KOVARPC server for an A2A request handler as one spawned task and passes its outcome back
 * through a oneshot. start builds the server, registers the A2A service on it and spawns
 * run_server, which sends an End when serving finishes or throws. started and ended read the same
 * oneshot receiver, so they must not wait at the same time. drain and abort both finish by joining
 * the task; drain first asks the server to shut down, while abort cancels the task.
 */
#include "korvo_a2a/fabric/a2a_server.h"

#include <exception>
#include <utility>

#include "common/error.h"
#include "fabric/a2a_rpc/server.h"
#include "fabric/rpc/server.h"
#include "fabric/service/rpc_app.h"
#include "rt/join_set.h"
#include "rt/oneshot.h"
#include "rt/select.h"

namespace parlanx::korvo_a2a::fabric {

namespace asio = boost::asio;
namespace rpc = ::parlanx::fabric::rpc;

std::string FabricServeError::text() const {
  return cause ? cause->text() : std::string("the server task ended early");
}

std::vector<std::string> FabricServeError::cause_chain() const {
  return cause ? common::chain_of(*cause) : std::vector<std::string>{};
}

struct FabricA2aServer::State {
  explicit State(asio::any_io_executor ex) : tasks(std::move(ex)) {}
  std::shared_ptr<rpc::RpcServer> server;
  // Empty until start has made the oneshot; started and ended dereference it unchecked, which
  // holds because start fills it before the object exists.
  std::optional<rt::OneshotReceiver<End>> end;
  // Declared last, so it is destroyed first, before the receiver and this state's hold on the
  // server.
  rt::JoinSet tasks;
};

namespace {

using End = FabricA2aServer::End;

// The server to its end, an exception included.
asio::awaitable<void> run_server(std::shared_ptr<rpc::RpcServer> server,
                                 rt::OneshotSender<End> tx) {
  rpc::RpcResult<void> served;
  try {
    auto serving = server->serve();
    served = co_await std::move(serving);
  } catch (const std::exception& e) {
    // An exception becomes an Internal error, so the waiter gets an End with a cause. An exception
    // saying "x" reads "server task failed: x".
    served = std::unexpected(
        rpc::RpcError::rpc(rpc::RpcCode::Internal, std::string("server task failed: ") + e.what()));
  }
  if (!served) {
    (void)tx.send(std::unexpected(FabricServeError{std::move(served.error())}));
  } else {
    (void)tx.send(End{});
  }
}

// Maps a receive that brought no End to an error without a cause, whose text is "the server task
// ended early" and whose cause chain is empty.
End end_of(std::optional<End> got) {
  if (!got) return std::unexpected(FabricServeError{});
  return std::move(*got);
}

}  // namespace

FabricA2aServer::FabricA2aServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

FabricA2aServer::~FabricA2aServer() = default;

std::unique_ptr<FabricA2aServer> FabricA2aServer::start(
    asio::any_io_executor ex, std::shared_ptr<rpc::RpcApp> app, ::parlanx::fabric::proto::Name name,
    std::optional<std::uint64_t> connection,
    rt::Receiver<::parlanx::fabric::session::AppNotice> notices,
    std::shared_ptr<a2a::A2aRequestHandler> handler) {
  auto state = std::make_unique<State>(ex);
  state->server = std::make_shared<rpc::RpcServer>(
      std::move(app), std::move(name), connection,
      std::make_shared<rpc::NotificationSource>(std::move(notices)));
  ::parlanx::fabric::a2a_rpc::register_a2a_service(std::move(handler), *state->server);
  auto [tx, rx] = rt::oneshot<End>();
  state->end.emplace(std::move(rx));
  // Spawned last, once the service is registered and the receiver stored, so the server never runs
  // without its methods. The task takes its own shared pointer to the server.
  state->tasks.spawn(run_server(state->server, std::move(tx)), "KOVARPC server");
  return std::unique_ptr<FabricA2aServer>(new FabricA2aServer(std::move(state)));
}

std::unique_ptr<FabricA2aServer> FabricA2aServer::start(
    asio::any_io_executor ex, std::shared_ptr<::parlanx::fabric::service::App> app,
    std::uint64_t connection, rt::Receiver<::parlanx::fabric::session::AppNotice> notices,
    std::shared_ptr<a2a::A2aRequestHandler> handler) {
  // Read before the call below moves `app` away. The order in which arguments are evaluated is not
  // fixed, so reading the name there could dereference an emptied pointer.
  auto name = app->name();
  return start(std::move(ex), std::make_shared<::parlanx::fabric::service::AppRpc>(std::move(app)),
               std::move(name), connection, std::move(notices), std::move(handler));
}

asio::awaitable<std::variant<FabricA2aServer::Serving, End>> FabricA2aServer::started() {
  auto serving = rt::named<Serving>(state_->server->serving());
  // The end is awaited alongside, because a server that fails before it serves might otherwise
  // leave the caller waiting for Serving.
  auto ev = co_await rt::select(std::move(serving), state_->end->recv());
  if (auto* ended = std::get_if<rt::Received<End>>(&ev)) co_return end_of(std::move(ended->value));
  co_return Serving{};
}

asio::awaitable<End> FabricA2aServer::ended() {
  auto receiving = state_->end->recv();
  co_return end_of(co_await std::move(receiving));
}

asio::awaitable<void> FabricA2aServer::drain() {
  // Shutdown must come before the join: the join waits for run_server, which goes on until serve
  // returns.
  auto draining = state_->server->shutdown();
  co_await std::move(draining);
  auto joining = state_->tasks.join();
  co_await std::move(joining);
}

asio::awaitable<void> FabricA2aServer::abort() {
  // Cancels without asking the server to shut down, so the join below does not wait for calls to
  // finish in their own time.
  state_->tasks.abort_all();
  auto joining = state_->tasks.join();
  co_await std::move(joining);
}

}  // namespace parlanx::korvo_a2a::fabric
