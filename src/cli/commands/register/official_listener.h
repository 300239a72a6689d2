#pragma once
// The official A2A listener of `register`: one coding agent served over gRPC, JSON-RPC or
// HTTP+JSON on one address until Ctrl-C, plaintext on loopback and TLS 1.3 elsewhere.
//
// A listener off loopback starts only when KORVO_MEMBER_HUMAN_DIDS or KOVA_MEMBER_DIDS lists
// who may call, and then admits only agents that KOVA_MEMBER_DIDS lists. "ready" is printed once
// the address is bound. On Ctrl-C it stops accepting, lets running tasks finish for a grace
// period, cancels what is left and waits for it, then cleans the adapter up.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/tool_adapter.h"
#include "cli/commands/register.h"
#include "cli/commands/result.h"
#include "korvo_a2a/locator.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace parlanx::cli {

struct OfficialListenerOptions {
  std::string tool_name;
  std::shared_ptr<adapters::ToolAdapter> adapter;
  std::string listen;
  korvo_a2a::A2aBinding binding = korvo_a2a::A2aBinding::Grpc;
  std::optional<DirPublishOptions> dir_publish;
  bool write_record = true;
  bool verbose = false;
  /// How long running tasks may take to finish after Ctrl-C before they are cancelled.
  rt::Duration grace = std::chrono::seconds(10);
  /// What stops the listener: Ctrl-C when none is given.
  std::optional<rt::CancellationToken> stop;
  /// With `stop`, what ends the grace at once (the second Ctrl-C when Ctrl-C stops the
  /// listener itself).
  std::optional<rt::CancellationToken> stop_now;
  /// Called once the socket is bound, with the address it listens on (the port the system
  /// chose in place of port 0).
  std::function<void(const std::string&)> on_bound;
};

/// a2a_listener runs the listener on `runtime` until it ends.
boost::asio::awaitable<CommandResult> a2a_listener(rt::Runtime& runtime,
                                                   OfficialListenerOptions options);
/// run_a2a_listener is a2a_listener for a caller that is not a coroutine, blocking the calling
/// thread (which must not be one of the runtime's).
CommandResult run_a2a_listener(rt::Runtime& runtime, OfficialListenerOptions options);

/// sandbox_message: the error of a listener started outside the sandbox; `address` is the
/// listen address (or the fabric endpoint), `tool` the agent id.
std::string sandbox_message(std::string_view address, std::string_view tool);

/// The error text of a listener off loopback with no allow-list configured.
std::string deny_by_default_message(std::string_view address);

}  // namespace parlanx::cli
