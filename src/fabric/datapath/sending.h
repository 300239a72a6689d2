#pragma once
// What every send of the datapath does to a message before its hand-over. Internal to the
// datapath.
#include <cstdint>

#include "fabric/datapath/connection.h"
#include "fabric/datapath/error.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::datapath {

/// prepare_send readies `msg` for connection `conn` (record `c`): routing hints cleared, the
/// header signed on a keyed Remote or Edge link (refused on a strict one without a key), the
/// MAC removed before a local application. Link and acknowledgement messages pass unchanged.
DataPathResult<void> prepare_send(proto::Message& msg, const DataplaneConnection& c,
                                  std::uint64_t conn);
/// prepare_cleared is the rest of prepare_send for a Subscribe, Unsubscribe or Publish whose
/// routing hints are cleared already: a fan-out clears them once for all its targets.
DataPathResult<void> prepare_cleared(proto::Message& msg, const DataplaneConnection& c,
                                     std::uint64_t conn);

/// subscription_ack: the acknowledgement of subscription `sub_id`, a failure carrying `error`'s
/// text when one is given.
proto::Message subscription_ack(std::uint64_t sub_id, const DataPathError* error);

}  // namespace parlanx::fabric::datapath
