/*
 * Translates an error kind into the two forms that go on the wire, a numeric code and a reason
 * string, through two independent switches without shared state. TaskNotFound, for example, gives
 * -32001 and "TASK_NOT_FOUND", while ParseError gives -32700 and no reason. A new kind needs a
 * look at both switches.
 */
#include "a2a/error.h"

namespace parlanx::a2a {

int jsonrpc_code(A2aErrorKind kind) {
  switch (kind) {
    case A2aErrorKind::TaskNotFound:
      return -32001;
    case A2aErrorKind::TaskNotCancelable:
      return -32002;
    case A2aErrorKind::PushNotificationNotSupported:
      return -32003;
    case A2aErrorKind::UnsupportedOperation:
      return -32004;
    case A2aErrorKind::ContentTypeNotSupported:
      return -32005;
    case A2aErrorKind::InvalidAgentResponse:
      return -32006;
    case A2aErrorKind::ExtendedAgentCardNotConfigured:
      return -32007;
    case A2aErrorKind::ExtensionSupportRequired:
      return -32008;
    case A2aErrorKind::VersionNotSupported:
      return -32009;
    // Shares the JSON-RPC envelope's code range, yet error_reason still names it.
    case A2aErrorKind::InvalidParams:
      return -32602;
    case A2aErrorKind::ParseError:
      return -32700;
    case A2aErrorKind::InvalidRequest:
      return -32600;
    case A2aErrorKind::MethodNotFound:
      return -32601;
    case A2aErrorKind::Internal:
      return -32603;
  }
  // Reached only by a value outside the enumerators; leaving out a default lets the compiler warn
  // about an unhandled kind.
  return -32603;
}

// The views refer to string literals, so they stay valid for the whole program.
std::optional<std::string_view> error_reason(A2aErrorKind kind) {
  switch (kind) {
    case A2aErrorKind::TaskNotFound:
      return "TASK_NOT_FOUND";
    case A2aErrorKind::TaskNotCancelable:
      return "TASK_NOT_CANCELABLE";
    case A2aErrorKind::PushNotificationNotSupported:
      return "PUSH_NOTIFICATION_NOT_SUPPORTED";
    case A2aErrorKind::UnsupportedOperation:
      return "UNSUPPORTED_OPERATION";
    case A2aErrorKind::ContentTypeNotSupported:
      return "CONTENT_TYPE_NOT_SUPPORTED";
    case A2aErrorKind::InvalidAgentResponse:
      return "INVALID_AGENT_RESPONSE";
    case A2aErrorKind::ExtendedAgentCardNotConfigured:
      return "EXTENDED_AGENT_CARD_NOT_CONFIGURED";
    case A2aErrorKind::ExtensionSupportRequired:
      return "EXTENSION_SUPPORT_REQUIRED";
    case A2aErrorKind::VersionNotSupported:
      return "VERSION_NOT_SUPPORTED";
    case A2aErrorKind::InvalidParams:
      return "INVALID_PARAMS";
    // ParseError, InvalidRequest, MethodNotFound and Internal end here, as would a newly added
    // kind, without a warning.
    default:
      return std::nullopt;
  }
}

}  // namespace parlanx::a2a
