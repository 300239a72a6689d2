#include "cli/commands/register/fabric_listener.h"

#include <cstdio>
#include <iostream>

#include "adapters/profile_adapter.h"
#include "cli/commands/output.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/executor.h"
#include "cli/commands/register/listener_requests.h"
#include "cli/commands/register/official_listener.h"
#include "cli/commands/register/stdio_agent.h"
#include "cli/commands/register/tls_material.h"
#include "korvo_a2a/fabric/presence.h"
#include "korvo_a2a/route.h"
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

// The listener's words for what is wrong with the fabric client's TLS material (its files are
// only found, never looked at: the connect reports one that is not there).
RegisterError material_failure(kfabric::ClientMaterialError e) {
  using M = kfabric::ClientMaterialError;
  if (std::holds_alternative<M::PairIncomplete>(e.kind))
    return RegisterError::FabricTlsPairIncomplete{};
  if (auto* refused = std::get_if<M::Refused>(&e.kind))
    return RegisterError::FabricTls{std::move(refused->cause)};
  return RegisterError::NoFabricCertificate{};
}

// The step of the listener's presence that the fabric refused.
RegisterError step_failure(kfabric::FabricStepError e) {
  switch (e.step) {
    case kfabric::FabricStepError::Step::CreateService:
      return RegisterError::ServiceCreation{std::move(e)};
    case kfabric::FabricStepError::Step::Connect:
      return RegisterError::Connect{std::move(e)};
    case kfabric::FabricStepError::Step::CreateApp:
      return RegisterError::CreateApp{std::move(e)};
    case kfabric::FabricStepError::Step::Subscribe:
      break;
  }
  return RegisterError::Subscribe{std::move(e)};
}

// The listener's presence on the fabric, closed after the listener: politely (its name
// withdrawn, its connection closed), or, after a drain cut short, letting the name go with the
// link, unasked.
struct FabricSession {
  std::unique_ptr<kfabric::FabricPresence> presence;
  bool drain_cut_short = false;  // the listener's drain was cut short: no more waits
};

}  // namespace

std::string fabric_name_text(std::string_view agent_id) {
  return korvo_a2a::agent_fabric_name(agent_id);
}

std::string listener_service_name(std::string_view agent_id, std::uint32_t pid) {
  return "parlanx-listener-" + std::string(agent_id) + "-" + std::to_string(pid);
}

// ---- The body -----------------------------------------------------------------------------

namespace {

using kfabric::FabricA2aServer;

// Stops the server and waits for its task. Running tasks first get the grace period.
asio::awaitable<void> stop_server(FabricListenerBody& body) {
  auto stopping = body.service->tasks().shutdown(*body.clock, body.grace);
  co_await std::move(stopping);
  auto draining = body.server->drain();
  co_await std::move(draining);
}

// Ends at once what a drain left: running tasks cancelled, the server's task aborted.
asio::awaitable<void> cancel_rest(FabricListenerBody& body) {
  auto cancelling = body.service->tasks().shutdown(*body.clock, rt::Duration::zero());
  co_await std::move(cancelling);
  auto aborting = body.server->abort();
  co_await std::move(aborting);
}

CommandResult server_failure(FabricA2aServer::End ended) {
  if (ended) return {};
  return fabric_failure(RegisterError::RpcServer{std::move(ended.error())});
}

// Waits until the server serves, then prints "ready": the server's failure when it ends first.
asio::awaitable<std::optional<CommandResult>> announce_ready(FabricListenerBody& body) {
  auto delaying = body.clock->sleep_for(kReadyDelay);
  co_await std::move(delaying);
  auto starting = body.server->started();
  auto started = co_await std::move(starting);
  if (auto* ended = std::get_if<FabricA2aServer::End>(&started)) {
    auto joining = body.server->abort();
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
  co_return std::nullopt;
}

// Ctrl-C (or the caller's stop), or a server that ends by itself: what ends the listener early
// in the latter case, or when the wait for Ctrl-C fails.
asio::awaitable<std::optional<CommandResult>> wait_for_stop(FabricListenerBody& body) {
  FabricA2aServer& server = *body.server;
  if (body.stop) {
    auto stop = body.stop->cancelled();
    auto ev = co_await rt::select(stop, server.ended());
    if (auto* ended = std::get_if<FabricA2aServer::End>(&ev)) co_return server_failure(*ended);
    co_return std::nullopt;
  }
  auto interrupted = platform::async_wait_for_interrupt();
  auto ev = co_await rt::select(std::move(interrupted), server.ended());
  if (auto* ended = std::get_if<FabricA2aServer::End>(&ev)) co_return server_failure(*ended);
  if (auto& signal = std::get<platform::PlatformResult<int>>(ev); !signal)
    co_return fabric_failure(RegisterError::CtrlC{signal.error()});
  co_return std::nullopt;
}

// The drain after a stop, bounded: the grace period, or a second Ctrl-C, ends what is left at
// once.
asio::awaitable<void> drain_within_grace(FabricListenerBody& body) {
  struct Drained {};
  struct StopNow {};
  auto draining = rt::named<Drained>(stop_server(body));
  auto ev = co_await rt::select(std::move(draining), body.clock->sleep(body.grace),
                                rt::named<StopNow>(second_stop(body.stop_now, !body.stop)));
  if (std::holds_alternative<Drained>(ev)) co_return;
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
  if (auto* stdio = dynamic_cast<ListenerStdioAgent*>(body.adapter.get())) stdio->terminate();
  auto cancelling = cancel_rest(body);
  co_await std::move(cancelling);
}

}  // namespace

asio::awaitable<CommandResult> serve_fabric_listener(FabricListenerBody body) {
  // Ctrl-C during the start stays pending until the listener waits for it.
  if (!body.stop) (void)platform::install_interrupt_handler();
  auto announcing = announce_ready(body);
  if (auto failed = co_await std::move(announcing)) co_return std::move(*failed);

  auto waiting = wait_for_stop(body);
  if (auto early = co_await std::move(waiting)) {
    auto stopping = stop_server(body);
    co_await std::move(stopping);
    co_return std::move(*early);
  }
  std::cout << "\n[parlanx] shutting down...\n"
            << "[parlanx] letting running tasks finish for up to " << seconds_text(body.grace)
            << " (Ctrl-C again to stop at once)\n"
            << std::flush;
  body.adapter->cleanup();
  auto draining = drain_within_grace(body);
  co_await std::move(draining);
  co_return CommandResult{};
}

// ---- The start-up -------------------------------------------------------------------------

namespace {

// Everything from the subscribed app on: the record, the directory, the KOVARPC server and the
// listener body. The caller tears the fabric objects down after it.
asio::awaitable<CommandResult> serve_on_fabric(rt::Runtime& runtime, FabricListenerOptions& options,
                                               FabricSession& fabric,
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
    auto publishing = runtime.run_blocking([id, endpoint, a2a_listen, binding = options.binding,
                                            did = identity.did(), publish = *options.dir_publish] {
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
  body.server = fabric.presence->serve(runtime.executor(), service->handler());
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
  auto joining = fabric.presence->join(*std::move(name), *identity);
  if (auto joined = co_await std::move(joining); !joined)
    co_return fabric_failure(step_failure(std::move(joined.error())));
  auto serving = serve_on_fabric(runtime, options, fabric, *identity);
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
  auto reading = kfabric::FabricPresence::read_material(runtime, id, kfabric::ClientFileCheck::Key);
  auto tls = co_await std::move(reading);
  if (!tls) co_return fabric_failure(material_failure(std::move(tls.error())));

  kfabric::PresenceOptions presence_options{listener_service_name(id, platform::current_pid()),
                                            endpoint, kfabric::KovaConnectRetry::Bounded,
                                            std::nullopt};
  auto opening =
      kfabric::FabricPresence::open(runtime, std::move(presence_options), *std::move(tls));
  auto opened = co_await std::move(opening);
  if (!opened) co_return fabric_failure(step_failure(std::move(opened.error())));
  FabricSession fabric{*std::move(opened)};
  // The node's link is dialled again for as long as the listener runs; the user is told when
  // it goes and when it is back.
  fabric.presence->on_link_state([endpoint, name_text](bool up) {
    std::cout << (up ? "[parlanx] KOVA node " + endpoint + " is back \u2014 listening on " +
                           name_text + " again\n"
                     : "[parlanx] lost the KOVA node " + endpoint + " \u2014 reconnecting ...\n")
              << std::flush;
  });

  // From here on, every way out closes the link and shuts the service down.
  auto serving = app_and_serve(runtime, options, fabric);
  CommandResult result = co_await std::move(serving);
  auto closing =
      fabric.presence->close(fabric.drain_cut_short ? kfabric::FabricPresence::Leave::Abruptly
                                                    : kfabric::FabricPresence::Leave::Politely);
  co_await std::move(closing);
  co_return result;
}

CommandResult run_fabric_listener(rt::Runtime& runtime, FabricListenerOptions options) {
  return runtime.block_on(fabric_listener(runtime, std::move(options)));
}

}  // namespace parlanx::cli
