#pragma once
// The test service "parlanx.test.Echo" (interop/grpc/echo.proto) written on raw bytes: the Msg
// message encoded by hand, handlers that behave as the grpc-js peer's do, and an auth layer
// that answers 401 or 403 when asked to through "x-auth".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/grpc/server.h"

namespace parlanx::net::testing {

struct Msg {
  std::string text;
  std::int32_t n = 0;
  bool operator==(const Msg&) const = default;
};

std::string encode(const Msg& m);
std::optional<Msg> decode(std::string_view bytes);

/// echo_router serves Unary, ServerStream and Bidi as the node peer does. Unary "slow" waits
/// until the call is cancelled or its deadline passes; a "gate" unary call waits for `gate`.
std::shared_ptr<grpc::Router> echo_router();

/// echo_layer refuses requests whose "x-auth" is "deny401" (401, www-authenticate Basic) or
/// "deny403" (403).
grpc::Layer echo_layer();

}  // namespace parlanx::net::testing
