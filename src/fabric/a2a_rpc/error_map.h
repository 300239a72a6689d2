#pragma once
// The one place where KOVARPC statuses and A2A errors meet: the client direction
// (rpc_error_to_a2a_error), the server direction (a2a_error_to_status) and the server's mapping
// of one streaming item (stream_item_to_payload). The tables are not inverses of each other;
// messages cross unchanged, data and details do not.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fabric/proto/messages.h"
#include "fabric/rpc/lib.h"

namespace lf::a2a::v1 {
class StreamResponse;
}

namespace parlanx::fabric::a2a_rpc {

/// A2aRpcError: an A2A error: a JSON-RPC style code, a message and optional data.
struct A2aRpcError {
  static constexpr std::int32_t kInternal = -32603;
  std::int32_t code = kInternal;
  std::string message;
  std::optional<std::string> data;
  std::string text() const { return message; }
};

template <class T>
using A2aRpcResult = std::expected<T, A2aRpcError>;

/// rpc_error_to_a2a_error: the client table (3 → -32602, 5 → -32001, 9 → -32002, 12 → -32004,
/// everything else -32603); MulticastSessionClosed gives -32603 "multicast session closed
/// prematurely". Never any data.
A2aRpcError rpc_error_to_a2a_error(const rpc::RpcError& error);
/// a2a_error_to_status: the server table, always the Rpc case without details.
rpc::RpcError a2a_error_to_status(const A2aRpcError& error);
/// stream_item_to_payload: an event becomes its StreamResponse's bytes, an error its status.
rpc::RpcResult<proto::Bytes> stream_item_to_payload(A2aRpcResult<lf::a2a::v1::StreamResponse> item);

}  // namespace parlanx::fabric::a2a_rpc
