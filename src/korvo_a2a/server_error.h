#pragma once
// The errors an A2A server answers with, and their form on each binding: a JSON-RPC error code,
// an HTTP status with its status name, a gRPC status code, and the reason of the
// google.rpc.ErrorInfo detail that lets a client tell them apart.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/grpc/status.h"

namespace parlanx::korvo_a2a {

enum class A2aErrorKind {
  TaskNotFound,
  TaskNotCancelable,
  PushNotificationNotSupported,
  UnsupportedOperation,
  ContentTypeNotSupported,
  InvalidAgentResponse,
  ExtendedAgentCardNotConfigured,
  ExtensionSupportRequired,
  VersionNotSupported,
  InvalidParams,   // a request that does not hold what the method needs
  ParseError,      // a body that is not JSON
  InvalidRequest,  // not a JSON-RPC 2.0 request
  MethodNotFound,
  Internal,
};

/// An error answered to an A2A caller. Its display text is the message alone.
struct A2aServerError {
  A2aErrorKind kind = A2aErrorKind::Internal;
  std::string message;

  std::string text() const { return message; }
};

template <class T>
using A2aServerResult = std::expected<T, A2aServerError>;

/// jsonrpc_code: -32001 .. -32009 for the A2A errors, -32602, -32700, -32600, -32601, -32603.
int jsonrpc_code(A2aErrorKind kind);
/// http_status: 404 for a missing task, 500 for the server's faults, 400 otherwise.
int http_status(A2aErrorKind kind);
/// http_status_name: the canonical status name of the HTTP+JSON error body ("NOT_FOUND", ...).
std::string_view http_status_name(A2aErrorKind kind);
/// grpc_code: the gRPC status of the error.
net::grpc::Code grpc_code(A2aErrorKind kind);
/// error_reason: the ErrorInfo reason ("TASK_NOT_FOUND", ...) of the A2A errors; none for the
/// JSON-RPC envelope errors and the internal error.
std::optional<std::string_view> error_reason(A2aErrorKind kind);

/// The ErrorInfo domain of the A2A errors.
inline constexpr std::string_view kA2aErrorDomain = "a2a-protocol.org";
inline constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";

/// grpc_status_details is the binary google.rpc.Status (code, message, one ErrorInfo) that
/// travels base64-encoded in the "grpc-status-details-bin" trailer; empty for errors without a
/// reason.
std::string grpc_status_details(const A2aServerError& error);

/// to_grpc_status is the status that ends a gRPC call with `error`, with its details trailer.
net::grpc::Status to_grpc_status(const A2aServerError& error);

}  // namespace parlanx::korvo_a2a
