#pragma once
// The forms of an A2A server error (a2a/error.h) on the official bindings: an HTTP status with
// its status name for HTTP+JSON, a gRPC status with the "grpc-status-details-bin" trailer for
// gRPC. The JSON-RPC code is the protocol's own (a2a::jsonrpc_code).
#include <optional>
#include <string>
#include <string_view>

#include "a2a/error.h"
#include "net/grpc/status.h"

namespace parlanx::korvo_a2a {

/// http_status: 404 for a missing task, 500 for the server's faults, 400 otherwise.
int http_status(a2a::A2aErrorKind kind);
/// http_status_name: the canonical status name of the HTTP+JSON error body ("NOT_FOUND", ...).
std::string_view http_status_name(a2a::A2aErrorKind kind);
/// grpc_code: the gRPC status of the error.
net::grpc::Code grpc_code(a2a::A2aErrorKind kind);

/// grpc_status_details is the binary google.rpc.Status (code, message, one ErrorInfo) that
/// travels base64-encoded in the "grpc-status-details-bin" trailer; empty for errors without a
/// reason.
std::string grpc_status_details(const a2a::A2aServerError& error);

/// to_grpc_status is the status that ends a gRPC call with `error`, with its details trailer.
net::grpc::Status to_grpc_status(const a2a::A2aServerError& error);

/// check_a2a_version: the protocol version a request names ("A2A-Version" header or metadata)
/// is 1.0 ("1" too) or absent; any other is VersionNotSupported "The requested A2A protocol
/// version '{}' is not supported. Supported versions: 1.0".
std::optional<a2a::A2aServerError> check_a2a_version(std::optional<std::string_view> version);

}  // namespace parlanx::korvo_a2a
