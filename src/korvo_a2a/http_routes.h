#pragma once
// The HTTP face of an A2A request handler: the JSON-RPC 2.0 endpoint "/" (jsonrpc_routes.cc) or
// the HTTP+JSON routes (rest_routes.cc), both over the method table of a2a/methods.h, each with
// the agent-card route "/.well-known/agent-card.json". Bodies use protobuf's JSON mapping of the
// lf.a2a.v1 messages; the streaming methods answer with server-sent events, an error in the
// stream as its last event.
//
// JSON-RPC methods are the A2AService method names. HTTP+JSON routes, each also under a leading
// tenant segment: POST /message:send (/message/send), POST /message:stream (/message/stream),
// GET /tasks, GET /tasks/{id}, POST /tasks/{id}:cancel (/tasks/{id}/cancel),
// GET|POST /tasks/{id}:subscribe (/tasks/{id}/subscribe),
// POST|GET /tasks/{id}/pushNotificationConfigs (/tasks/{id}/push-configs),
// GET|DELETE /tasks/{id}/pushNotificationConfigs/{config id} (/push-configs/{config id}),
// GET /extendedAgentCard (/agent-card/extended).
//
// A request may name the protocol version in "A2A-Version"; any other than 1.0 is refused.
#include <memory>
#include <string>
#include <string_view>

#include "a2a/request_handler.h"
#include "korvo_a2a/locator.h"
#include "net/http/server.h"

namespace google::protobuf {
class Message;
}

namespace parlanx::korvo_a2a {

namespace pb = ::lf::a2a::v1;

/// The path of the agent card.
inline constexpr std::string_view kAgentCardPath = "/.well-known/agent-card.json";

/// make_a2a_http_handler serves `binding` (JsonRpc or HttpJson) over `handler`, and the card.
net::http::Handler make_a2a_http_handler(A2aBinding binding,
                                         std::shared_ptr<a2a::A2aRequestHandler> handler,
                                         std::shared_ptr<const pb::AgentCard> card);

/// message_to_json writes a message in protobuf's JSON mapping (lowerCamel names, enums by name,
/// fields at their default left out).
std::string message_to_json(const google::protobuf::Message& message);

/// message_from_json reads protobuf's JSON mapping into `out`, ignoring unknown fields; the
/// error is the parser's reason.
std::expected<void, std::string> message_from_json(std::string_view json,
                                                   google::protobuf::Message& out);

}  // namespace parlanx::korvo_a2a
