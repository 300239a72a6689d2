/*
 * Translates A2A error kinds into HTTP and gRPC statuses through three separate switches, and
 * packs gRPC error details into hand-encoded protobuf. to_grpc_status joins the code, the message
 * and the details trailer. A kind that a switch does not list falls to its default without a
 * compile error, so a new kind has to be weighed in all three.
 */
#include "korvo_a2a/server_error.h"

#include <cstdint>

#include "crypto/encoding/base64.h"

namespace parlanx::korvo_a2a {

using a2a::A2aErrorKind;
using a2a::A2aServerError;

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
    // Unlike the HTTP tables, which give an unknown method the same NOT_FOUND as a missing task,
    // gRPC has its own code for it, so one table cannot be derived from the other.
    case A2aErrorKind::MethodNotFound:
      return Code::Unimplemented;
    case A2aErrorKind::InvalidAgentResponse:
    case A2aErrorKind::Internal:
      return Code::Internal;
    default:
      return Code::FailedPrecondition;
  }
}

namespace {

// The few protobuf wire pieces google.rpc.Status needs, written by hand: that message is not
// among the classes this program generates.
void put_varint(std::string& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_bytes(std::string& out, unsigned field, std::string_view bytes) {
  // The key is the field number shifted by three, plus wire type 2 for length-delimited data:
  // field 1 gives 0x0A, field 3 gives 0x1A.
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string grpc_status_details(const A2aServerError& error) {
  auto reason = a2a::error_reason(error.kind);
  if (!reason) return {};
  // The messages are built from the inside out, because each one's length is written ahead of its
  // bytes.
  std::string info;  // google.rpc.ErrorInfo {reason = 1, domain = 2}
  put_bytes(info, 1, *reason);
  put_bytes(info, 2, a2a::kA2aErrorDomain);
  std::string any;  // google.protobuf.Any {type_url = 1, value = 2}
  put_bytes(any, 1, a2a::kErrorInfoType);
  put_bytes(any, 2, info);
  std::string status;  // google.rpc.Status {code = 1, message = 2, details = 3}
  // Field 1 with wire type 0, a plain varint, so put_bytes does not fit here.
  put_varint(status, 1 << 3);
  put_varint(status, static_cast<std::uint64_t>(grpc_code(error.kind)));
  // An empty string is the proto3 default, which is left off the wire.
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

std::optional<A2aServerError> check_a2a_version(std::optional<std::string_view> version) {
  // The comparison is exact, so "1.0.0" or a present but empty version is refused.
  if (!version || *version == "1.0" || *version == "1") return std::nullopt;
  return A2aServerError{A2aErrorKind::VersionNotSupported,
                        "The requested A2A protocol version '" + std::string(*version) +
                            "' is not supported. Supported versions: 1.0"};
}

}  // namespace parlanx::korvo_a2a
