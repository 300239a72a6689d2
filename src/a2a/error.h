#pragma once
// The errors an A2A server answers with: the protocol's own errors and those of the JSON-RPC
// envelope, each a kind with a message. Every binding maps them to its own form: JSON-RPC and
// KOVARPC by the protocol's error code (jsonrpc_code), gRPC and HTTP+JSON by their statuses,
// with the ErrorInfo reason (error_reason) that lets a client tell the protocol's errors apart.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace parlanx::a2a {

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

/// An error answered to an A2A caller, or received back from an A2A server. Its display text
/// is the message alone.
struct A2aServerError {
  A2aErrorKind kind = A2aErrorKind::Internal;
  std::string message;
  /// Set by a client whose call reached no server: nobody answered where it was sent. Never
  /// carried on the wire.
  bool unanswered = false;

  std::string text() const { return message; }
};

template <class T>
using A2aServerResult = std::expected<T, A2aServerError>;

/// jsonrpc_code: -32001 .. -32009 for the A2A errors, -32602, -32700, -32600, -32601, -32603.
int jsonrpc_code(A2aErrorKind kind);

/// error_reason: the ErrorInfo reason ("TASK_NOT_FOUND", ...) of the A2A errors; none for the
/// JSON-RPC envelope errors and the internal error.
std::optional<std::string_view> error_reason(A2aErrorKind kind);

/// The ErrorInfo domain of the A2A errors.
inline constexpr std::string_view kA2aErrorDomain = "a2a-protocol.org";
inline constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";

}  // namespace parlanx::a2a
