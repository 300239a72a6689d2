#pragma once
// The A2A service (lf.a2a.v1.A2AService) served over KOVARPC: register_a2a_service binds the
// methods of the table (a2a/methods.h) to an RpcServer. Each method decodes its protobuf
// request, hands it with the call information to the A2aRequestHandler and encodes the answer
// (a stream of StreamResponse for the streaming methods), or ends the call with the A2A error
// mapped to a status (error_map.h).
#include <memory>
#include <string_view>

#include "a2a/request_handler.h"
#include "fabric/proto/messages.h"
#include "fabric/rpc/server.h"

namespace parlanx::fabric::a2a_rpc {

/// The binding name the handler sees for calls that came over the fabric.
inline constexpr std::string_view kFabricBindingName = "KOVARPC";

/// call_info_from_metadata: binding "KOVARPC", no peer address, and the call's metadata (the
/// KOVARPC keys included) as service parameters, names in lower case, sorted by name.
a2a::A2aCallInfo call_info_from_metadata(const proto::MetadataMap& metadata);

/// register_a2a_service registers the eleven methods, in the table's order, each entry holding
/// its own reference to `handler`. Every method but GetExtendedAgentCard hands the handler the
/// call information of its metadata; the card is asked without parameters. Registering again
/// replaces the entries.
void register_a2a_service(std::shared_ptr<a2a::A2aRequestHandler> handler, rpc::RpcServer& server);

}  // namespace parlanx::fabric::a2a_rpc
