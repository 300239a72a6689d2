#pragma once
// The gRPC face of an A2A request handler: the service lf.a2a.v1.A2AService, one route per
// method of the table ("/lf.a2a.v1.A2AService/SendMessage", ...), with server streaming for
// SendStreamingMessage and SubscribeToTask. A2A errors end a call with their gRPC status and a
// "grpc-status-details-bin" trailer holding the ErrorInfo that names them.
#include <memory>

#include "a2a/request_handler.h"
#include "net/grpc/server.h"

namespace parlanx::korvo_a2a {

/// add_a2a_grpc_service adds the eleven routes of the service to `router`.
void add_a2a_grpc_service(net::grpc::Router& router,
                          std::shared_ptr<a2a::A2aRequestHandler> handler);

}  // namespace parlanx::korvo_a2a
