#pragma once
// The one place where KOVARPC statuses and A2A errors meet: the client direction
// (rpc_error_to_a2a_error), the server direction (a2a_error_to_status) and the server's mapping
// of one streaming item (stream_item_to_payload). The tables are not inverses of each other;
// messages cross unchanged, details do not.
#include <cstdint>

#include "a2a/error.h"
#include "fabric/proto/messages.h"
#include "fabric/rpc/lib.h"

namespace lf::a2a::v1 {
class StreamResponse;
}

namespace parlanx::fabric::a2a_rpc {

/// rpc_error_to_a2a_error: the client table (3 → InvalidParams -32602, 5 → TaskNotFound
/// -32001, 9 → TaskNotCancelable -32002, 12 → UnsupportedOperation -32004, everything else
/// Internal -32603); MulticastSessionClosed gives Internal "multicast session closed
/// prematurely". A call that reached nobody stays unanswered.
a2a::A2aServerError rpc_error_to_a2a_error(const rpc::RpcError& error);
/// status_of_a2a_code: the server table, by the error's JSON-RPC code (-32700, -32602, -32600,
/// -32005 → 3; -32603, -32006 → 13; -32009 .. -32002 → 9; -32001 → 5; any other → 2).
rpc::RpcCode status_of_a2a_code(std::int32_t code);
/// a2a_error_to_status: the status of the error's JSON-RPC code with its message, always the
/// Rpc case without details.
rpc::RpcError a2a_error_to_status(const a2a::A2aServerError& error);
/// stream_item_to_payload: an event becomes its StreamResponse's bytes, an error its status.
rpc::RpcResult<proto::Bytes> stream_item_to_payload(
    a2a::A2aServerResult<lf::a2a::v1::StreamResponse> item);

}  // namespace parlanx::fabric::a2a_rpc
