#pragma once
// The fabric A2A listener of `register`: one coding agent served over KOVARPC under the fabric
// name "vexmar/korvo/{agent id}-a2a" until Ctrl-C.
//
// The start-up connects a fabric service of its own ("parlanx-listener-{agent id}-{pid}") to the
// node with mutual TLS, creates the agent's app with its DID identity, subscribes the fabric
// name, writes the local adapter record, publishes to the directory when asked, and serves the
// listener's A2A service (the handler of a ListenerA2aService, which the official listener
// serves too) over the fabric (korvo_a2a::fabric::FabricA2aServer). The start-up's reads and
// writes of files and its console lines run on the blocking pool. The fabric reaches every
// member of it, so the listener admits only agents that KOVA_MEMBER_DIDS lists, as the official
// listener does off loopback. "ready" is printed once the server serves. On Ctrl-C the adapter is cleaned up, running tasks get a
// grace period and are cancelled past it, the server is drained, and the start-up unsubscribes,
// disconnects, shuts the service down and removes the record. The drain as a whole is bounded
// by the grace period: past it, or on a second Ctrl-C, what is left is cancelled at once and the
// start-up lets the link go without unsubscribing (the node forgets a dropped link's names).
//
// A name the node already serves for another listener is refused by the node's acknowledgement
// of the subscription: the start-up ends with that error and the first listener keeps it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/tool_adapter.h"
#include "cli/commands/register.h"
#include "cli/commands/register/error.h"
#include "cli/commands/result.h"
#include "korvo_a2a/fabric/a2a_server.h"
#include "korvo_a2a/locator.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"

namespace parlanx::cli {

class ListenerA2aService;

/// The default bound of the listener's drain after Ctrl-C (FabricListenerOptions::grace).
inline constexpr rt::Duration kListenerDrainGrace = std::chrono::seconds(10);

struct FabricListenerOptions {
  std::string agent_id;
  std::shared_ptr<adapters::ToolAdapter> adapter;
  std::string kova_endpoint;              // the --kova-endpoint text as given
  std::optional<std::string> a2a_listen;  // the official listener's address, when it runs too
  /// Where the official listener tells the address it is bound to, for the record and the
  /// directory (it differs from `a2a_listen` when that asks for port 0); `a2a_listen` itself
  /// when absent, or when the official listener ends without binding.
  std::optional<rt::OneshotReceiver<std::string>> a2a_bound;
  korvo_a2a::A2aBinding binding = korvo_a2a::A2aBinding::Grpc;
  std::optional<DirPublishOptions> dir_publish;
  bool verbose = false;
  /// How long the drain after Ctrl-C may take (running tasks finishing, the server draining)
  /// before what is left is cancelled. 10 s: a reply under way reaches its caller and a short
  /// agent run ends, while a user who pressed Ctrl-C is not kept waiting; a run that needs
  /// longer is cancelled, and its caller gets an error, as when the listener goes away.
  rt::Duration grace = kListenerDrainGrace;
  /// What stops the listener: Ctrl-C when none is given.
  std::optional<rt::CancellationToken> stop;
  /// What ends the drain at once: a second Ctrl-C when none is given and Ctrl-C stops the
  /// listener; nothing else when `stop` is given.
  std::optional<rt::CancellationToken> stop_now;
  /// Called once, right after the ready lines are printed.
  std::function<void()> on_ready;
};

/// fabric_name_text is "vexmar/korvo/{agent id}-a2a".
std::string fabric_name_text(std::string_view agent_id);
/// listener_service_name is "parlanx-listener-{agent id}-{pid}".
std::string listener_service_name(std::string_view agent_id, std::uint32_t pid);

/// fabric_listener runs the start-up, the listener body and the teardown on `runtime`, the
/// fabric service among them.
boost::asio::awaitable<CommandResult> fabric_listener(rt::Runtime& runtime,
                                                      FabricListenerOptions options);
/// run_fabric_listener is fabric_listener for a caller that is not a coroutine, blocking the
/// calling thread (which must not be one of the runtime's).
CommandResult run_fabric_listener(rt::Runtime& runtime, FabricListenerOptions options);

/// What the listener body works with; the start-up owns all of it.
struct FabricListenerBody {
  std::string fabric_name;
  std::unique_ptr<korvo_a2a::fabric::FabricA2aServer> server;  // started, not yet drained
  std::shared_ptr<adapters::ToolAdapter> adapter;
  std::shared_ptr<ListenerA2aService> service;  // its running tasks are stopped at shutdown
  rt::Clock* clock = nullptr;
  rt::Duration grace = kListenerDrainGrace;
  std::optional<rt::CancellationToken> stop;
  std::optional<rt::CancellationToken> stop_now;
  std::function<void()> on_ready;
  /// Set when the drain was cut short (by the grace or a second stop).
  bool* drain_cut_short = nullptr;
};

/// serve_fabric_listener serves until Ctrl-C (or `stop`): the server runs as a task of the
/// listener; "ready" is printed no sooner than 300 ms after the start and only once
/// the server serves. A server that ends before that, or while the listener waits, ends the
/// listener with "A2A KOVARPC server error: {}". After Ctrl-C: the shutting-down lines, the
/// adapter's cleanup, running tasks stopped within the grace period, the server drained; the
/// whole drain ends with the grace period, or at once on a second Ctrl-C (`stop_now`), by
/// cancelling the tasks and the server's task that are left, each announced on the console.
boost::asio::awaitable<CommandResult> serve_fabric_listener(FabricListenerBody body);

}  // namespace parlanx::cli
