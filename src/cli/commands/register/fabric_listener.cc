#include "cli/commands/register/fabric_listener.h"

#include <cstdio>
#include <iostream>

#include <boost/asio/thread_pool.hpp>

#include "adapters/profile_adapter.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/executor.h"
#include "cli/commands/register/listener_requests.h"
#include "cli/commands/register/official_listener.h"
#include "cli/commands/register/tls_material.h"
#include "fabric/a2a_rpc/server.h"
#include "fabric/service/bindings.h"
#include "fabric/service/rpc_app.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_directory/local_registry.h"
#include "korvo_directory/record_guard.h"
#include "korvo_identity/agent_name.h"
#include "korvo_identity/fabric_auth.h"
#include "korvo_identity/identity.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/interrupt_async.h"
#include "platform/signals.h"
#include "rt/join_set.h"
#include "rt/oneshot.h"
#include "rt/select.h"

namespace parlanx::cli {

namespace asio = boost::asio;
namespace kfabric = korvo_a2a::fabric;
using fabric::rpc::AppError;
using fabric::rpc::RpcServer;

namespace {

constexpr std::string_view kFabricListenerTarget = "parlanx::commands::register";
/// "ready" comes no sooner than this after the body starts.
constexpr auto kReadyDelay = std::chrono::milliseconds(300);

CommandResult fabric_failure(std::string text) {
  return std::unexpected(
      CommandError{CommandError::Register{common::MessageError{std::move(text)}}});
}

void warn_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The client certificate, key and CA of the fabric connection, or the error that ends the
// start-up.
std::expected<kfabric::KovaClientFiles, std::string> fabric_tls_material(
    const std::string& agent_id) {
  auto found = kfabric::find_kova_client_files(agent_id);
  if (!found) {
    if (found.error() == kfabric::KovaFilesMissing::PairIncomplete)
      return std::unexpected("KOVA_TLS_CERT and KOVA_TLS_KEY must both be set");
    return std::unexpected("no KOVA client certificate found; set KOVA_TLS_CERT and KOVA_TLS_KEY");
  }
  if (auto checked = kfabric::check_kova_client_files(*found); !checked)
    return std::unexpected(checked.error());
  return *found;
}

// The fabric objects of a started listener, released in reverse order of creation.
struct FabricSession {
  std::shared_ptr<fabric::service::BindingsService> service;
  std::uint64_t connection = 0;
  std::shared_ptr<fabric::service::BindingsApp> app;
  std::shared_ptr<const fabric::proto::Name> name;
  bool subscribed = false;

  // Unsubscribe, disconnect, shut the service down; what fails here is not reported.
  void tear_down() {
    if (app && subscribed) (void)app->unsubscribe(*name, connection);
    if (service) {
      (void)service->disconnect(connection);
      (void)service->shutdown();
    }
  }
};

}  // namespace

std::string fabric_name_text(std::string_view agent_id) {
  return "vexmar/korvo/" + std::string(agent_id) + "-a2a";
}

std::string listener_service_name(std::string_view agent_id, std::uint32_t pid) {
  return "parlanx-listener-" + std::string(agent_id) + "-" + std::to_string(pid);
}

// ---- ServingApp ---------------------------------------------------------------------------

ServingApp::ServingApp(std::shared_ptr<fabric::rpc::RpcApp> inner) : inner_(std::move(inner)) {}

asio::awaitable<void> ServingApp::serving() const {
  auto waiting = subscribed_.cancelled();
  co_await asio::awaitable<rt::Cancelled>(waiting);
}

const fabric::proto::Name& ServingApp::name() const {
  return inner_->name();
}
asio::any_io_executor ServingApp::executor() const {
  return inner_->executor();
}
rt::Clock& ServingApp::clock() const {
  return inner_->clock();
}
std::shared_ptr<fabric::session::SessionLayer> ServingApp::session_layer() const {
  return inner_->session_layer();
}

asio::awaitable<std::expected<void, AppError>> ServingApp::subscribe(
    const fabric::proto::Name& name, std::optional<std::uint64_t> connection) {
  auto subscribing = inner_->subscribe(name, connection);
  auto subscribed = co_await std::move(subscribing);
  if (subscribed) subscribed_.cancel();
  co_return subscribed;
}

asio::awaitable<std::expected<void, AppError>> ServingApp::set_route(
    const fabric::proto::Name& name, std::uint64_t connection) {
  return inner_->set_route(name, connection);
}

asio::awaitable<fabric::rpc::RpcResult<fabric::session::AppSessionHandle>>
ServingApp::create_persistent_session(std::optional<std::uint64_t> connection,
                                      fabric::proto::Name remote, fabric::proto::SessionType type) {
  return inner_->create_persistent_session(connection, std::move(remote), type);
}

asio::awaitable<fabric::session::SessionResult<void>> ServingApp::invite_participant(
    std::shared_ptr<fabric::session::SessionController> session,
    const fabric::proto::Name& member) {
  return inner_->invite_participant(std::move(session), member);
}

// ---- The body -----------------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> run_rpc_server_task(
    std::shared_ptr<RpcServer> server) {
  fabric::rpc::RpcResult<void> served;
  try {
    auto serving = server->serve();
    served = co_await std::move(serving);
  } catch (const std::exception& e) {
    served = std::unexpected(fabric::rpc::RpcError::rpc(
        fabric::rpc::RpcCode::Internal, std::string("server task failed: ") + e.what()));
  }
  if (!served) co_return std::unexpected("A2A KOVARPC server error: " + served.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<CommandResult> serve_fabric_listener(FabricListenerBody body) {
  using ServerEnd = std::expected<void, std::string>;
  rt::Clock& clock = *body.clock;
  // Ctrl-C during the start stays pending until the listener waits for it.
  if (!body.stop) (void)platform::install_interrupt_handler();
  auto [ended_tx, ended_rx] = rt::oneshot<ServerEnd>();
  rt::JoinSet tasks(body.serving->executor());
  tasks.spawn(
      [](std::shared_ptr<RpcServer> server,
         rt::OneshotSender<ServerEnd> tx) -> asio::awaitable<void> {
        auto serving = run_rpc_server_task(std::move(server));
        auto ended = co_await std::move(serving);
        (void)tx.send(std::move(ended));
      }(body.server, std::move(ended_tx)),
      "KOVARPC server");

  // Stops the server and waits for its task. Running tasks first get the grace period.
  auto stop_server = [&]() -> asio::awaitable<void> {
    auto stopping = body.service->tasks().shutdown(clock, body.grace);
    co_await std::move(stopping);
    auto draining = body.server->shutdown();
    co_await std::move(draining);
    auto joining = tasks.join();
    co_await std::move(joining);
  };
  auto server_failure = [](std::optional<ServerEnd> ended) -> CommandResult {
    if (ended && *ended) return {};
    return fabric_failure(ended ? ended->error()
                                : "A2A KOVARPC server error: the server task ended early");
  };

  auto delaying = clock.sleep_for(kReadyDelay);
  co_await std::move(delaying);
  struct Serving {};
  auto serving = rt::named<Serving>(body.serving->serving());
  auto started = co_await rt::select(std::move(serving), ended_rx.recv());
  if (auto* ended = std::get_if<rt::Received<ServerEnd>>(&started)) {
    auto& got = *ended;
    auto joining = tasks.join();
    co_await std::move(joining);
    co_return server_failure(std::move(got.value));
  }
  std::cout << "[parlanx] ready \u2014 listening on " << body.fabric_name << "\n"
            << "[parlanx] Press Ctrl-C to stop.\n"
            << std::flush;
  log::info(kFabricListenerTarget, "fabric A2A listener serving", {{"name", body.fabric_name}});
  if (body.on_ready) body.on_ready();

  // Ctrl-C (or the caller's stop), or a server that ends by itself.
  std::optional<CommandResult> early;
  if (body.stop) {
    auto stop = body.stop->cancelled();
    auto ev = co_await rt::select(stop, ended_rx.recv());
    if (auto* ended = std::get_if<rt::Received<ServerEnd>>(&ev))
      early = server_failure(std::move(ended->value));
  } else {
    auto interrupted = platform::async_wait_for_interrupt();
    auto ev = co_await rt::select(std::move(interrupted), ended_rx.recv());
    if (auto* ended = std::get_if<rt::Received<ServerEnd>>(&ev)) {
      early = server_failure(std::move(ended->value));
    } else if (auto& signal = std::get<platform::PlatformResult<int>>(ev); !signal) {
      early = fabric_failure("ctrl_c error: " + signal.error().text());
    }
  }
  if (early) {
    auto stopping = stop_server();
    co_await std::move(stopping);
    co_return std::move(*early);
  }
  std::cout << "\n[parlanx] shutting down...\n" << std::flush;
  body.adapter->cleanup();
  auto stopping = stop_server();
  co_await std::move(stopping);
  co_return CommandResult{};
}

// ---- The start-up -------------------------------------------------------------------------

CommandResult run_fabric_listener(rt::Runtime& runtime, FabricListenerOptions options) {
  const std::string& id = options.agent_id;
  const std::string& endpoint = options.kova_endpoint;
  const std::string name_text = fabric_name_text(id);
  std::cout << "Starting KOVA A2A listener on " << endpoint << " as " << name_text << " ...\n"
            << std::flush;
  if (!adapters::sandbox_network_blocked()) return fabric_failure(sandbox_message(endpoint, id));
  warn_line("\u26a0\ufe0f  Incoming A2A tasks on " + name_text + " are executed by the local '" +
            id + "' CLI tool. Only expose this listener to trusted KOVA peers.\n");
  auto tls = fabric_tls_material(id);
  if (!tls) return fabric_failure(tls.error());

  FabricSession fabric;
  // Declared before the teardown guard: the record goes after the fabric objects are closed.
  korvo_directory::LocalRecordGuard record;
  auto created =
      fabric::service::create_bindings_service(listener_service_name(id, platform::current_pid()));
  if (!created) return fabric_failure("KOVA service creation failed: " + created.error().text());
  fabric.service = std::move(*created);
  auto connected = fabric.service->connect(kfabric::kova_client_config(
      endpoint, tls->cert, tls->key, tls->ca, kfabric::KovaConnectRetry::Bounded));
  if (!connected) return fabric_failure("KOVA connect failed: " + connected.error().text());
  fabric.connection = *connected;
  // From here on, every way out closes the link and shuts the service down.
  struct TearDown {
    FabricSession& fabric;
    ~TearDown() { fabric.tear_down(); }
  } tear_down{fabric};

  auto name = korvo_identity::parse_agent_name(name_text);
  if (!name) {
    return fabric_failure("invalid KOVA name '" + name_text + "': " + name.error().text() +
                          " (expected org/namespace/agent)");
  }
  auto identity = korvo_identity::AgentIdentity::require_from_env(id);
  if (!identity) return fabric_failure("KOVA auth error: " + identity.error().text());
  auto app = korvo_identity::create_fabric_app(fabric.service, *name, *identity);
  if (!app) return fabric_failure("KOVA create_app failed: " + app.error().text());
  fabric.app = std::move(*app);
  fabric.name = share_app_name(*fabric.app);
  if (auto subscribed = fabric.app->subscribe(*fabric.name, fabric.connection); !subscribed)
    return fabric_failure("KOVA subscribe failed: " + subscribed.error().text());
  fabric.subscribed = true;

  std::optional<std::string> a2a_listen = options.a2a_listen;
  if (a2a_listen && options.a2a_bound_address) a2a_listen = options.a2a_bound_address();
  const std::string a2a_url = a2a_listen ? a2a_listen_url(*a2a_listen) : "";
  if (!identity->did().empty()) {
    korvo_directory::LocalAdapterRecord r;
    r.name = id;
    r.did = identity->did();
    r.kova_endpoint = endpoint;
    r.a2a_url = a2a_url;
    r.a2a_binding = options.binding;
    r.pid = platform::current_pid();
    record = korvo_directory::LocalRecordGuard::from_registration(
        korvo_directory::register_local_adapter(korvo_directory::local_registry_dir(), r));
  }
  if (options.dir_publish) {
    auto published = publish_to_directory(id, endpoint, a2a_listen, options.binding,
                                          identity->did(), *options.dir_publish);
    if (!published) warn_line("[parlanx] " + published.error() + "\n");
  }

  // The server reads the app's notifications: it takes them over from the bindings' app.
  std::shared_ptr<fabric::rpc::NotificationSource> source;
  {
    auto [lock, notices] = fabric.app->notices();
    source = std::make_shared<fabric::rpc::NotificationSource>(std::move(*notices));
  }
  auto serving =
      std::make_shared<ServingApp>(std::make_shared<fabric::service::AppRpc>(fabric.app->app()));
  auto server = std::make_shared<RpcServer>(serving, *fabric.name, fabric.connection, source);

  asio::thread_pool pool(std::max<std::size_t>(2, max_runs_from_env() + 1));
  ListenerServiceOptions service_options;
  service_options.adapter = options.adapter;
  service_options.name = id;
  service_options.agent_did =
      identity->did().empty() ? std::nullopt : std::optional<std::string>(identity->did());
  service_options.fabric_endpoint = endpoint;
  service_options.listen_address = options.a2a_listen;
  service_options.binding = options.binding;
  service_options.verbose = options.verbose;
  // The fabric reaches every member of it: only listed agents are admitted.
  service_options.require_listed_agent = true;
  service_options.max_runs = max_runs_from_env();
  service_options.runtime = &runtime;
  auto service = build_listener_service(runtime.executor(), service_options, pool);
  fabric::a2a_rpc::register_a2a_service(service, *server);

  FabricListenerBody body;
  body.fabric_name = name_text;
  body.server = server;
  body.serving = serving;
  body.adapter = options.adapter;
  body.service = service;
  body.clock = &runtime.clock();
  body.grace = options.grace;
  body.stop = options.stop;
  body.on_ready = std::move(options.on_ready);
  CommandResult result;
  try {
    result = runtime.block_on(serve_fabric_listener(std::move(body)));
  } catch (const std::exception& e) {
    result = fabric_failure(std::string("fabric A2A listener failed: ") + e.what());
  }
  // Agent runs that were stopped waiting still return to the pool before the adapter goes.
  pool.join();
  return result;
}

}  // namespace parlanx::cli
