#pragma once
// gRPC call status, metadata and the small wire encodings around them (grpc-message
// percent-encoding, grpc-timeout).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlanx::net::grpc {

enum class Code : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

/// Header name and value pairs, in order; names are lower case. Names ending in "-bin" carry
/// base64 text as sent on the wire.
using Metadata = std::vector<std::pair<std::string, std::string>>;

/// metadata_get is the first value of `name`, if any.
std::optional<std::string_view> metadata_get(const Metadata& md, std::string_view name);

struct Status {
  Code code = Code::Ok;
  std::string message;
  /// Trailing metadata sent with (server) or received with (client) the status.
  Metadata trailers;

  bool ok() const { return code == Code::Ok; }
  static Status with(Code c, std::string msg = {}) { return Status{c, std::move(msg), {}}; }
};

/// code_name is the canonical upper-case name ("OK", "UNAVAILABLE", ...).
std::string_view code_name(Code code);

/// percent_encode escapes a grpc-message: bytes outside printable ASCII and '%' become %XX.
std::string percent_encode(std::string_view message);
/// percent_decode undoes percent_encode; a malformed escape is kept as written.
std::string percent_decode(std::string_view wire);

/// encode_timeout writes a grpc-timeout value (at most 8 digits and a unit).
std::string encode_timeout(std::chrono::nanoseconds timeout);
/// parse_timeout reads a grpc-timeout value; nullopt when malformed.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value);

/// status_from_http maps an HTTP status of a non-gRPC answer to a gRPC code, as gRPC clients do
/// (401 Unauthenticated, 403 PermissionDenied, 404 Unimplemented, 429/502/503/504 Unavailable,
/// anything else Unknown).
Code code_from_http_status(int http_status);

}  // namespace parlanx::net::grpc
