#include "fabric/a2a_rpc/error_map.h"

#include <array>

#include "korvo_a2a/proto/a2a.pb.h"

namespace parlanx::fabric::a2a_rpc {

namespace {
// Indexed by status - 3, for the statuses 3 to 12.
constexpr std::array<std::int32_t, 10> kClientTable = {
    -32602, -32603, -32001, -32603, -32603, -32603, -32002, -32603, -32603, -32004};
}  // namespace

A2aRpcError rpc_error_to_a2a_error(const rpc::RpcError& error) {
  if (std::holds_alternative<rpc::RpcError::MulticastSessionClosed>(error.kind))
    return A2aRpcError{A2aRpcError::kInternal, "multicast session closed prematurely", std::nullopt};
  const int status = static_cast<int>(error.code());
  const std::int32_t code =
      status >= 3 && status <= 12 ? kClientTable[std::size_t(status - 3)] : A2aRpcError::kInternal;
  return A2aRpcError{code, error.message(), std::nullopt};
}

rpc::RpcError a2a_error_to_status(const A2aRpcError& error) {
  rpc::RpcCode code = rpc::RpcCode::Unknown;
  switch (error.code) {
    case -32700: case -32602: case -32600: case -32005:
      code = rpc::RpcCode::InvalidArgument;
      break;
    case -32603: case -32006:
      code = rpc::RpcCode::Internal;
      break;
    case -32009: case -32008: case -32007: case -32004: case -32003: case -32002:
      code = rpc::RpcCode::FailedPrecondition;
      break;
    case -32001:
      code = rpc::RpcCode::NotFound;
      break;
    default:
      break;
  }
  return rpc::RpcError::rpc(code, error.message);
}

rpc::RpcResult<proto::Bytes> stream_item_to_payload(A2aRpcResult<lf::a2a::v1::StreamResponse> item) {
  if (!item) return std::unexpected(a2a_error_to_status(item.error()));
  proto::Bytes out(item->ByteSizeLong());
  item->SerializeToArray(out.data(), int(out.size()));
  return out;
}

}  // namespace parlanx::fabric::a2a_rpc
