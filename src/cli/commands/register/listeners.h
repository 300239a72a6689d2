#pragma once
// Both listeners of `register` at once: the official A2A listener and the fabric A2A listener
// run as tasks of one scope on the program's runtime, and one Ctrl-C ends both.
#include <boost/asio/awaitable.hpp>

#include "cli/commands/register/fabric_listener.h"
#include "cli/commands/register/official_listener.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// How long the listeners have, once stopped, to finish their own shutdown (the grace of their
/// running tasks among it) before what is left of them is cancelled.
inline constexpr rt::Duration kListenersStopGrace = std::chrono::seconds(30);

/// serve_both_listeners starts the official listener and the fabric listener as tasks of one
/// scope; the official one hands the address it bound to the fabric one (for its record and
/// the directory). It serves until Ctrl-C (or `fabric.stop`, when given) or until the fabric
/// listener ends, then stops both and returns once both tasks have ended, with the fabric
/// listener's result. After Ctrl-C, a second Ctrl-C ends the fabric listener's drain at once.
/// An official listener that fails prints "[parlanx] {BINDING} listener:
/// {error}" on standard error while the fabric one goes on.
boost::asio::awaitable<CommandResult> serve_both_listeners(rt::Runtime& runtime,
                                                           OfficialListenerOptions official,
                                                           FabricListenerOptions fabric);

}  // namespace parlanx::cli
