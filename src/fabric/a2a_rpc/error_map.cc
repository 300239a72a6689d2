/*
 * Translates failures between KOVARPC statuses and A2A errors. The client direction looks the
 * status up in a small array, and the server direction switches on the error's JSON-RPC code. A
 * failed streaming item takes the same route as a failed call, through a2a_error_to_status. A
 * round trip can change the kind: UnsupportedOperation (-32004) leaves as status 9 and comes back
 * as TaskNotCancelable.
 */
#include "fabric/a2a_rpc/error_map.h"

#include <array>

#include "a2a/proto/a2a.pb.h"

namespace parlanx::fabric::a2a_rpc {

using a2a::A2aErrorKind;
using a2a::A2aServerError;

namespace {
// Indexed by status - 3, for the statuses 3 to 12.
constexpr std::array<A2aErrorKind, 10> kClientTable = {
    A2aErrorKind::InvalidParams,     A2aErrorKind::Internal,
    A2aErrorKind::TaskNotFound,      A2aErrorKind::Internal,
    A2aErrorKind::Internal,          A2aErrorKind::Internal,
    A2aErrorKind::TaskNotCancelable, A2aErrorKind::Internal,
    A2aErrorKind::Internal,          A2aErrorKind::UnsupportedOperation};
}  // namespace

A2aServerError rpc_error_to_a2a_error(const rpc::RpcError& error) {
  if (std::holds_alternative<rpc::RpcError::MulticastSessionClosed>(error.kind))
    return A2aServerError{A2aErrorKind::Internal, "multicast session closed prematurely"};
  const int status = static_cast<int>(error.code());
  // The range test guards the array index: status 5 reads entry 2, TaskNotFound, while 2 or 13
  // lies outside the table and becomes Internal.
  const A2aErrorKind kind =
      status >= 3 && status <= 12 ? kClientTable[std::size_t(status - 3)] : A2aErrorKind::Internal;
  return A2aServerError{kind, error.message(), error.unanswered()};
}

rpc::RpcCode status_of_a2a_code(std::int32_t code) {
  switch (code) {
    case -32700:
    case -32602:
    case -32600:
    case -32005:
      return rpc::RpcCode::InvalidArgument;
    case -32603:
    case -32006:
      return rpc::RpcCode::Internal;
    case -32009:
    case -32008:
    case -32007:
    case -32004:
    case -32003:
    case -32002:
      return rpc::RpcCode::FailedPrecondition;
    case -32001:
      return rpc::RpcCode::NotFound;
    default:
      return rpc::RpcCode::Unknown;
  }
}

rpc::RpcError a2a_error_to_status(const A2aServerError& error) {
  return rpc::RpcError::rpc(status_of_a2a_code(a2a::jsonrpc_code(error.kind)), error.message);
}

rpc::RpcResult<proto::Bytes> stream_item_to_payload(
    a2a::A2aServerResult<lf::a2a::v1::StreamResponse> item) {
  if (!item) return std::unexpected(a2a_error_to_status(item.error()));
  // SerializeToArray writes into memory it is given and does not grow it, so the buffer gets its
  // exact size first.
  proto::Bytes out(item->ByteSizeLong());
  item->SerializeToArray(out.data(), int(out.size()));
  return out;
}

}  // namespace parlanx::fabric::a2a_rpc
