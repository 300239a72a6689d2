#pragma once
// What the two HTTP bindings of the A2A server share (internal to korvo_a2a): the media types,
// the call information of a request, the ErrorInfo and string pieces of the error bodies, and
// the relay of an event stream as server-sent events. jsonrpc_routes.cc serves the JSON-RPC
// endpoint, rest_routes.cc the HTTP+JSON routes, both over the table of a2a/methods.h.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "a2a/request_handler.h"
#include "net/http/server.h"

namespace parlanx::korvo_a2a {

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kA2aJson = "application/a2a+json";

/// http_call_info: `binding`, the responder's peer, and the request's headers, names in lower
/// case.
a2a::A2aCallInfo http_call_info(std::string binding, const net::http::Request& req,
                                const net::http::Responder& res);

/// media_type: the media type of the request's Content-Type, lower case; nullopt without it.
std::optional<std::string> media_type(const net::http::Request& req);

/// error_info_json: the ErrorInfo object naming the error's reason; empty when it has none.
std::string error_info_json(a2a::A2aErrorKind kind);

/// json_string: a JSON string of `text`. Error texts may quote what the caller sent (a header,
/// a path), which need not be UTF-8 and which protobuf's JSON writer refuses: such bytes are
/// shown as U+FFFD.
std::string json_string(std::string_view text);

boost::asio::awaitable<void> respond_json(net::http::Responder& res, int status,
                                          std::string_view content_type, std::string body);

/// relay_events answers with a stream's events as server-sent events, each event's data made
/// by `event_data` from the event's JSON. An error in the stream becomes one last event whose
/// data is `error_data` of it; the stream then ends.
boost::asio::awaitable<void> relay_events(
    net::http::Responder& res, a2a::A2aEventStream& stream,
    const std::function<std::string(const std::string&)>& event_data,
    const std::function<std::string(const a2a::A2aServerError&)>& error_data);

/// serve_jsonrpc answers a request to the JSON-RPC endpoint ("/"; any other path is 404),
/// serve_rest a request to the HTTP+JSON routes, both over `handler`. The agent card's route
/// comes before them (make_a2a_http_handler).
boost::asio::awaitable<void> serve_jsonrpc(a2a::A2aRequestHandler& handler, net::http::Request& req,
                                           net::http::Responder& res);
boost::asio::awaitable<void> serve_rest(a2a::A2aRequestHandler& handler, net::http::Request& req,
                                        net::http::Responder& res);

}  // namespace parlanx::korvo_a2a
