#pragma once
// The waits of subscriptions forwarded over a named forward connection, without a task each:
// the processor keeps one table of the subscriptions whose acknowledgement it still waits for,
// each with the end of its current wait. The acknowledgement settles its entry as it arrives;
// one task for the whole table sleeps until the earliest end, re-sends what fell silent and
// fails what ran out of attempts, with the timing, errors and log lines of the forwarder task.
#include <memory>

#include "fabric/datapath/forwarding.h"

namespace parlanx::fabric::datapath {

class ForwardWaits;
/// make_forward_waits: an empty table (each processor's Forwarder holds one).
std::shared_ptr<ForwardWaits> make_forward_waits();
/// num_forward_waits: the subscriptions whose acknowledgement the table still waits for.
std::size_t num_forward_waits(const ForwardWaits& waits);

/// forward_without_task carries a subscription whose only leg is its forward connection (no
/// peer to reach): it is sent to that connection's queue at once and its wait goes into the
/// processor's table. False, with nothing sent, when the subscription has a peers' leg or the
/// queue has no room now (or the connection is gone): the forwarder task then takes it.
bool forward_without_task(const std::shared_ptr<MessageProcessor>& processor,
                          const std::shared_ptr<PeerForwarder>& peers, const DrainHandles& drain,
                          ForwarderTaskInputs& inputs);

}  // namespace parlanx::fabric::datapath
