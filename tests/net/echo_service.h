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
/// until the call is cancelled or its deadline passes.
std::unique_ptr<grpc::Router> echo_router();

/// An auth layer that refuses requests whose "x-auth" is "deny401" (raw 401, www-authenticate
/// Basic) or "deny403" (raw 403) and passes the others on.
class EchoAuthLayer final : public grpc::Layer {
 public:
  using Layer::Layer;
  boost::asio::awaitable<grpc::Reply> handle(grpc::ServerCall& call) const override;
};

/// echo_service is the echo router behind EchoAuthLayer.
std::unique_ptr<grpc::Handler> echo_service();

}  // namespace parlanx::net::testing
