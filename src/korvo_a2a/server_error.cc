#include "korvo_a2a/server_error.h"

#include <cstdint>

#include "crypto/encoding/base64.h"

namespace parlanx::korvo_a2a {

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
  return -32603;
}

int http_status(A2aErrorKind kind) {
  switch (kind) {
    case A2aErrorKind::TaskNotFound:
    case A2aErrorKind::MethodNotFound:
      return 404;
    case A2aErrorKind::InvalidAgentResponse:
    case A2aErrorKind::Internal:
      return 500;
    default:
      return 400;
  }
}

std::string_view http_status_name(A2aErrorKind kind) {
  switch (kind) {
    case A2aErrorKind::TaskNotFound:
    case A2aErrorKind::MethodNotFound:
      return "NOT_FOUND";
    case A2aErrorKind::ContentTypeNotSupported:
    case A2aErrorKind::InvalidParams:
    case A2aErrorKind::ParseError:
    case A2aErrorKind::InvalidRequest:
      return "INVALID_ARGUMENT";
    case A2aErrorKind::InvalidAgentResponse:
    case A2aErrorKind::Internal:
      return "INTERNAL";
    default:
      return "FAILED_PRECONDITION";
  }
}

net::grpc::Code grpc_code(A2aErrorKind kind) {
  using net::grpc::Code;
  switch (kind) {
    case A2aErrorKind::TaskNotFound:
      return Code::NotFound;
    case A2aErrorKind::ContentTypeNotSupported:
    case A2aErrorKind::InvalidParams:
    case A2aErrorKind::ParseError:
    case A2aErrorKind::InvalidRequest:
      return Code::InvalidArgument;
    case A2aErrorKind::MethodNotFound:
      return Code::Unimplemented;
    case A2aErrorKind::InvalidAgentResponse:
    case A2aErrorKind::Internal:
      return Code::Internal;
    default:
      return Code::FailedPrecondition;
  }
}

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
    default:
      return std::nullopt;
  }
}

namespace {

// The few protobuf wire pieces google.rpc.Status needs, written by hand: that message is not
// among the classes this program generates.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_bytes(std::string& out, unsigned field, std::string_view bytes) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string grpc_status_details(const A2aServerError& error) {
  auto reason = error_reason(error.kind);
  if (!reason) return {};
  std::string info;  // google.rpc.ErrorInfo {reason = 1, domain = 2}
  put_bytes(info, 1, *reason);
  put_bytes(info, 2, kA2aErrorDomain);
  std::string any;  // google.protobuf.Any {type_url = 1, value = 2}
  put_bytes(any, 1, kErrorInfoType);
  put_bytes(any, 2, info);
  std::string status;  // google.rpc.Status {code = 1, message = 2, details = 3}
  put_varint(status, 1 << 3);
  put_varint(status, static_cast<std::uint64_t>(grpc_code(error.kind)));
  if (!error.message.empty()) put_bytes(status, 2, error.message);
  put_bytes(status, 3, any);
  return status;
}

net::grpc::Status to_grpc_status(const A2aServerError& error) {
  net::grpc::Status status = net::grpc::Status::with(grpc_code(error.kind), error.message);
  std::string details = grpc_status_details(error);
  if (!details.empty()) {
    status.trailers.emplace_back("grpc-status-details-bin",
                                 crypto::encoding::base64::encode(details));
  }
  return status;
}

}  // namespace parlanx::korvo_a2a
