#include "cli/commands/register/fabric_listener.h"

#include <cstdio>
#include <iostream>

#include "adapters/generic_stdio.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/output.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/executor.h"
#include "cli/commands/register/listener_requests.h"
#include "cli/commands/register/official_listener.h"
#include "cli/commands/register/tls_material.h"
#include "fabric/config/bindings.h"
#include "fabric/service/bindings.h"
#include "fabric/service/service.h"
#include "korvo_a2a/fabric/fabric_app.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_directory/local_registry.h"
#include "korvo_directory/record_guard.h"
#include "korvo_identity/agent_name.h"
#include "korvo_identity/identity.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/interrupt_async.h"
#include "platform/signals.h"
#include "rt/select.h"

namespace parlanx::cli {

namespace asio = boost::asio;
namespace kfabric = korvo_a2a::fabric;

namespace {

constexpr std::string_view kFabricListenerTarget = "parlanx::commands::register";
/// "ready" comes no sooner than this after the body starts.
constexpr auto kReadyDelay = std::chrono::milliseconds(300);

CommandResult fabric_failure(RegisterError error) {
  return std::unexpected(CommandError{CommandError::Register{std::move(error)}});
}

// The client certificate, key and CA of the fabric connection, or the error that ends the
// start-up.
std::expected<kfabric::KovaClientFiles, RegisterError> fabric_tls_material(
    const std::string& agent_id) {
  auto found = kfabric::find_kova_client_files(agent_id);
  if (!found) {
    if (found.error() == kfabric::KovaFilesMissing::PairIncomplete)
      return std::unexpected(RegisterError::FabricTlsPairIncomplete{});
    return std::unexpected(RegisterError::NoFabricCertificate{});
  }
  if (auto checked = kfabric::check_kova_client_files(*found); !checked)
    return std::unexpected(RegisterError::FabricTls{std::move(checked.error())});
  return *found;
}

// The fabric objects of a started listener, released in reverse order of creation.
struct FabricSession {
  std::shared_ptr<fabric::service::Service> service;
  std::uint64_t connection = 0;
  std::shared_ptr<fabric::service::App> app;
  std::shared_ptr<const fabric::proto::Name> name;
  bool subscribed = false;
  bool drain_cut_short = false;  // the listener's drain was cut short: no more waits
};

// Unsubscribe, disconnect, shut the service down; what fails here is not reported. After a
// drain cut short the name goes with the link, unasked.
asio::awaitable<void> tear_down(FabricSession& fabric) {
  if (fabric.app && fabric.subscribed && !fabric.drain_cut_short) {
    auto unsubscribing = fabric.app->unsubscribe(*fabric.name, fabric.connection);
    (void)co_await std::move(unsubscribing);
  }
  (void)fabric.service->disconnect(fabric.connection);
  auto stopping = fabric.service->shutdown();
  (void)co_await std::move(stopping);
}

}  // namespace

std::string fabric_name_text(std::string_view agent_id) {
  return "vexmar/korvo/" + std::string(agent_id) + "-a2a";
}

std::string listener_service_name(std::string_view agent_id, std::uint32_t pid) {
  return "parlanx-listener-" + std::string(agent_id) + "-" + std::to_string(pid);
}

// ---- The body -----------------------------------------------------------------------------

namespace {

// seconds_text: "10 s", "1.5 s".
std::string seconds_text(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " s";
}

// second_stop completes on the stop that ends a drain at once: `stop_now` when given, else the
// next Ctrl-C when Ctrl-C stopped the listener (`by_interrupt`), else never. A wait for Ctrl-C
// that cannot be set up never completes either: the grace still ends the drain.
asio::awaitable<void> second_stop(std::optional<rt::CancellationToken> stop_now,
                                  bool by_interrupt) {
  if (!stop_now && by_interrupt) {
    auto interrupted = platform::async_wait_for_interrupt();
    if (co_await std::move(interrupted)) co_return;
  }
  if (!stop_now) stop_now.emplace();  // never cancelled: only the grace ends the drain
  auto stopped = stop_now->cancelled();
  co_await asio::awaitable<rt::Cancelled>(std::move(stopped));
}

}  // namespace

asio::awaitable<CommandResult> serve_fabric_listener(FabricListenerBody body) {
  using kfabric::FabricA2aServer;
  rt::Clock& clock = *body.clock;
  FabricA2aServer& server = *body.server;
  // Ctrl-C during the start stays pending until the listener waits for it.
  if (!body.stop) (void)platform::install_interrupt_handler();

  // Stops the server and waits for its task. Running tasks first get the grace period.
  auto stop_server = [&]() -> asio::awaitable<void> {
    auto stopping = body.service->tasks().shutdown(clock, body.grace);
    co_await std::move(stopping);
    auto draining = server.drain();
    co_await std::move(draining);
  };
  // Ends at once what a drain left: running tasks cancelled, the server's task aborted.
  auto cancel_rest = [&]() -> asio::awaitable<void> {
    auto cancelling = body.service->tasks().shutdown(clock, rt::Duration::zero());
    co_await std::move(cancelling);
    auto aborting = server.abort();
    co_await std::move(aborting);
  };
  auto server_failure = [](FabricA2aServer::End ended) -> CommandResult {
    if (ended) return {};
    return fabric_failure(RegisterError::RpcServer{std::move(ended.error())});
  };

  auto delaying = clock.sleep_for(kReadyDelay);
  co_await std::move(delaying);
  auto starting = server.started();
  auto started = co_await std::move(starting);
  if (auto* ended = std::get_if<FabricA2aServer::End>(&started)) {
    auto joining = server.abort();
    co_await std::move(joining);
    co_return server_failure(std::move(*ended));
  }
  // From here on the console is written from the io thread: calls are served now, their agent
  // runs may fill the blocking pool, and the listener must see a stop whatever they do.
  std::cout << "[parlanx] ready \u2014 listening on " << body.fabric_name << "\n"
            << "[parlanx] Press Ctrl-C to stop.\n"
            << std::flush;
  log::info(kFabricListenerTarget, "fabric A2A listener serving", {{"name", body.fabric_name}});
  if (body.on_ready) body.on_ready();

  // Ctrl-C (or the caller's stop), or a server that ends by itself.
  std::optional<CommandResult> early;
  if (body.stop) {
    auto stop = body.stop->cancelled();
    auto ev = co_await rt::select(stop, server.ended());
    if (auto* ended = std::get_if<FabricA2aServer::End>(&ev)) early = server_failure(*ended);
  } else {
    auto interrupted = platform::async_wait_for_interrupt();
    auto ev = co_await rt::select(std::move(interrupted), server.ended());
    if (auto* ended = std::get_if<FabricA2aServer::End>(&ev)) {
      early = server_failure(*ended);
    } else if (auto& signal = std::get<platform::PlatformResult<int>>(ev); !signal) {
      early = fabric_failure(RegisterError::CtrlC{signal.error()});
    }
  }
  if (early) {
    auto stopping = stop_server();
    co_await std::move(stopping);
    co_return std::move(*early);
  }
  std::cout << "\n[parlanx] shutting down...\n"
            << "[parlanx] letting running tasks finish for up to " << seconds_text(body.grace)
            << " (Ctrl-C again to stop at once)\n"
            << std::flush;
  body.adapter->cleanup();
  // The drain is bounded: the grace period, or a second Ctrl-C, ends what is left at once.
  struct Drained {};
  struct StopNow {};
  auto draining = rt::named<Drained>(stop_server());
  auto ev = co_await rt::select(std::move(draining), clock.sleep(body.grace),
                                rt::named<StopNow>(second_stop(body.stop_now, !body.stop)));
  if (!std::holds_alternative<Drained>(ev)) {
    std::cout << (std::holds_alternative<StopNow>(ev)
                      ? "[parlanx] second Ctrl-C \u2014 stopping now\n"
                      : "[parlanx] grace period over \u2014 cancelling what is left\n")
              << std::flush;
    log::info(kFabricListenerTarget, "listener drain cut short",
              {{"name", body.fabric_name},
               {"by", std::holds_alternative<StopNow>(ev) ? "second interrupt" : "grace"}});
    if (body.drain_cut_short) *body.drain_cut_short = true;
    // A stdio agent's run holds a thread of the blocking pool, and with it the program's end,
    // until the agent answers: the agent goes with the runs it was given.
    if (auto* stdio = dynamic_cast<adapters::GenericStdio*>(body.adapter.get())) stdio->terminate();
    auto cancelling = cancel_rest();
    co_await std::move(cancelling);
  }
  co_return CommandResult{};
}

// ---- The start-up -------------------------------------------------------------------------

namespace {

// Everything from the subscribed app on: the record, the directory, the KOVARPC server and the
// listener body. The caller tears the fabric objects down after it.
asio::awaitable<CommandResult> serve_on_fabric(rt::Runtime& runtime, FabricListenerOptions& options,
                                               FabricSession& fabric,
                                               fabric::service::App::Created& created,
                                               const korvo_identity::AgentIdentity& identity) {
  const std::string& id = options.agent_id;
  const std::string& endpoint = options.kova_endpoint;
  std::optional<std::string> a2a_listen = options.a2a_listen;
  if (a2a_listen && options.a2a_bound) {
    auto waiting = options.a2a_bound->recv();
    if (auto bound = co_await std::move(waiting)) a2a_listen = std::move(*bound);
  }
  const std::string a2a_url = a2a_listen ? a2a_listen_url(*a2a_listen) : "";
  // Declared before the body runs: the record goes after the listener has stopped.
  korvo_directory::LocalRecordGuard record;
  if (!identity.did().empty()) {
    korvo_directory::LocalAdapterRecord r;
    r.name = id;
    r.did = identity.did();
    r.kova_endpoint = endpoint;
    r.a2a_url = a2a_url;
    r.a2a_binding = options.binding;
    r.pid = platform::current_pid();
    auto writing = write_local_record(runtime, std::move(r));
    record = co_await std::move(writing);
  }
  if (options.dir_publish) {
    auto publishing = runtime.run_blocking(
        [id, endpoint, a2a_listen, binding = options.binding, did = identity.did(),
         publish = *options.dir_publish] {
          return publish_to_directory(id, endpoint, a2a_listen, binding, did, publish);
        });
    auto published = co_await std::move(publishing);
    if (!published) {
      auto warning = print_stderr_off_io(runtime.blocking_pool(),
                                         "[parlanx] " + published.error().text() + "\n");
      co_await std::move(warning);
    }
  }

  ListenerServiceOptions service_options;
  service_options.adapter = options.adapter;
  service_options.name = id;
  service_options.agent_did =
      identity.did().empty() ? std::nullopt : std::optional<std::string>(identity.did());
  service_options.fabric_endpoint = endpoint;
  service_options.listen_address = options.a2a_listen;
  service_options.binding = options.binding;
  service_options.verbose = options.verbose;
  // The fabric reaches every member of it: only listed agents are admitted.
  service_options.require_listed_agent = true;
  service_options.max_runs = max_runs_from_env();
  service_options.runtime = &runtime;
  auto service =
      build_listener_service(runtime.executor(), service_options, runtime.blocking_pool());

  FabricListenerBody body;
  body.fabric_name = fabric_name_text(id);
  // The server reads the app's notifications.
  body.server = kfabric::FabricA2aServer::start(runtime.executor(), fabric.app, fabric.connection,
                                                std::move(created.notices), service->handler());
  body.adapter = options.adapter;
  body.service = service;
  body.clock = &runtime.clock();
  body.grace = options.grace;
  body.stop = options.stop;
  body.stop_now = options.stop_now;
  body.on_ready = std::move(options.on_ready);
  body.drain_cut_short = &fabric.drain_cut_short;
  auto serving_body = serve_fabric_listener(std::move(body));
  co_return co_await std::move(serving_body);
}

// The agent's app, its subscription, then serve_on_fabric.
asio::awaitable<CommandResult> app_and_serve(rt::Runtime& runtime, FabricListenerOptions& options,
                                             FabricSession& fabric) {
  const std::string& id = options.agent_id;
  const std::string name_text = fabric_name_text(id);
  auto name = korvo_identity::parse_agent_name(name_text);
  if (!name) {
    co_return fabric_failure(RegisterError::InvalidName{name_text, name.error().text()});
  }
  auto identity = korvo_identity::AgentIdentity::require_from_env(id);
  if (!identity) co_return fabric_failure(RegisterError::FabricIdentity{identity.error()});
  auto creating = kfabric::create_fabric_app(fabric.service, *name, *identity);
  auto app = co_await std::move(creating);
  if (!app) co_return fabric_failure(RegisterError::CreateApp{app.error()});
  fabric.app = app->app;
  fabric.name = share_app_name(*fabric.app);
  auto subscribing = fabric.app->subscribe(*fabric.name, fabric.connection);
  if (auto subscribed = co_await std::move(subscribing); !subscribed)
    co_return fabric_failure(RegisterError::Subscribe{subscribed.error()});
  fabric.subscribed = true;
  auto serving = serve_on_fabric(runtime, options, fabric, *app, *identity);
  co_return co_await std::move(serving);
}

}  // namespace

asio::awaitable<CommandResult> fabric_listener(rt::Runtime& runtime,
                                               FabricListenerOptions options) {
  const std::string& id = options.agent_id;
  const std::string& endpoint = options.kova_endpoint;
  const std::string name_text = fabric_name_text(id);
  rt::BlockingPool& pool = runtime.blocking_pool();
  auto starting = print_stdout_off_io(
      pool, "Starting KOVA A2A listener on " + endpoint + " as " + name_text + " ...\n");
  co_await std::move(starting);
  if (!adapters::sandbox_network_blocked())
    co_return fabric_failure(RegisterError::Sandbox{endpoint, id});
  auto warning = print_stderr_off_io(
      pool, "\u26a0\ufe0f  Incoming A2A tasks on " + name_text + " are executed by the local '" +
                id + "' CLI tool. Only expose this listener to trusted KOVA peers.\n");
  co_await std::move(warning);
  auto reading = runtime.run_blocking([id] { return fabric_tls_material(id); });
  auto tls = co_await std::move(reading);
  if (!tls) co_return fabric_failure(std::move(tls.error()));

  FabricSession fabric;
  fabric::service::ServiceOptions service_options;
  service_options.clock = &runtime.clock();
  auto created = fabric::service::Service::create(
      runtime.executor(), listener_service_name(id, platform::current_pid()),
      fabric::service::ServiceConfiguration::default_config(), std::move(service_options));
  if (!created)
    co_return fabric_failure(RegisterError::ServiceCreation{created.error()});
  fabric.service = std::move(*created);
  // Kept in the frame: the connect borrows it.
  const auto client = fabric::config::to_client_config(kfabric::kova_client_config(
      endpoint, tls->cert, tls->key, tls->ca, kfabric::KovaConnectRetry::Bounded));
  auto connecting = fabric.service->connect(client);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    auto stopping = fabric.service->shutdown();
    (void)co_await std::move(stopping);
    co_return fabric_failure(RegisterError::Connect{connected.error()});
  }
  fabric.connection = *connected;
  // The node's link is dialled again for as long as the listener runs; the user is told when
  // it goes and when it is back.
  fabric.service->set_link_state_observer(
      [conn = fabric.connection, endpoint, name_text](std::uint64_t link, bool up) {
        if (link != conn) return;
        std::cout << (up ? "[parlanx] KOVA node " + endpoint + " is back \u2014 listening on " +
                               name_text + " again\n"
                         : "[parlanx] lost the KOVA node " + endpoint + " \u2014 reconnecting ...\n")
                  << std::flush;
      });

  // From here on, every way out closes the link and shuts the service down.
  auto serving = app_and_serve(runtime, options, fabric);
  CommandResult result = co_await std::move(serving);
  auto closing = tear_down(fabric);
  co_await std::move(closing);
  co_return result;
}

CommandResult run_fabric_listener(rt::Runtime& runtime, FabricListenerOptions options) {
  return runtime.block_on(fabric_listener(runtime, std::move(options)));
}

}  // namespace parlanx::cli
