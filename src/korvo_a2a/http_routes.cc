/*
 * Holds the pieces shared by both HTTP bindings and builds the handler that sits in front of them.
 * That handler answers the agent card itself and passes other requests to serve_jsonrpc or
 * serve_rest, as chosen when it was made. The JSON conversions here go through protobuf's JSON
 * mapping, and the error texts and event streams of the bindings are built on them.
 */
#include "korvo_a2a/http_routes.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "a2a/proto/a2a.pb.h"
#include "common/text.h"
#include "korvo_a2a/http_common.h"
#include "korvo_a2a/server_error.h"

namespace parlanx::korvo_a2a {

namespace asio = boost::asio;
namespace gp = google::protobuf;
using net::http::Request;
using net::http::Responder;
using net::http::Response;

std::string message_to_json(const gp::Message& message) {
  std::string out;
  gp::util::JsonPrintOptions options;
  (void)gp::util::MessageToJsonString(message, &out, options);
  return out;
}

std::expected<void, std::string> message_from_json(std::string_view json, gp::Message& out) {
  gp::util::JsonParseOptions options;
  // Without this, a field that the message type does not know would fail the whole parse.
  options.ignore_unknown_fields = true;
  auto status = gp::util::JsonStringToMessage(std::string(json), &out, options);
  if (!status.ok()) return std::unexpected(std::string(status.message()));
  return {};
}

a2a::A2aCallInfo http_call_info(std::string binding, const Request& req, const Responder& res) {
  a2a::A2aCallInfo call;
  call.binding = std::move(binding);
  call.peer = res.peer();
  // Entries are appended, not merged, so a header listed twice gives two params.
  for (const auto& [k, v] : req.headers)
    call.params.emplace_back(common::text::to_ascii_lower(k), v);
  return call;
}

std::optional<std::string> media_type(const Request& req) {
  auto value = net::http::header(req.headers, "content-type");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // Cuts the parameters off: "Application/JSON ; charset=utf-8" becomes "Application/JSON " here
  // and "application/json" after trimming and lowering. Without a ';', find gives npos and the
  // whole value stays.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return common::text::to_ascii_lower(v);
}

std::string error_info_json(a2a::A2aErrorKind kind) {
  auto reason = a2a::error_reason(kind);
  if (!reason) return {};
  // The pieces are spliced in without escaping, so they must hold no quote or backslash.
  return std::string(R"({"@type":")") + std::string(a2a::kErrorInfoType) + R"(","reason":")" +
         std::string(*reason) + R"(","domain":")" + std::string(a2a::kA2aErrorDomain) + R"("})";
}

std::string json_string(std::string_view text) {
  gp::Value v;
  // Printing a protobuf Value supplies the escaping and the surrounding quotes, so callers add
  // none of their own.
  v.set_string_value(common::text::from_utf8_lossy(text));
  return message_to_json(v);
}

asio::awaitable<void> respond_json(Responder& res, int status, std::string_view content_type,
                                   std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(content_type)}};
  r.body = std::move(body);
  co_await res.respond(std::move(r));
}

asio::awaitable<void> relay_events(
    Responder& res, a2a::A2aEventStream& stream,
    const std::function<std::string(const std::string&)>& event_data,
    const std::function<std::string(const a2a::A2aServerError&)>& error_data) {
  // Asks reverse proxies that honour this header not to buffer, so events reach the client as they
  // are sent.
  net::http::Headers extra = {{"X-Accel-Buffering", "no"}};
  if (!co_await res.start_events(std::move(extra))) co_return;
  while (auto event = co_await stream.next()) {
    net::http::SseEvent sse;
    const bool failed = !event->has_value();
    sse.data = failed ? error_data(event->error()) : event_data(message_to_json(**event));
    // A failed send stops the relay at once: no more events are taken and no end is written.
    if (!co_await res.send_event(sse)) co_return;
    if (failed) break;
  }
  co_await res.end_events();
}

net::http::Handler make_a2a_http_handler(A2aBinding binding,
                                         std::shared_ptr<a2a::A2aRequestHandler> handler,
                                         std::shared_ptr<const pb::AgentCard> card) {
  // Rendered once, when the handler is made; later changes to the card do not show.
  auto card_json = std::make_shared<const std::string>(message_to_json(*card));
  const auto serve = binding == A2aBinding::JsonRpc ? &serve_jsonrpc : &serve_rest;
  return [handler = std::move(handler), card_json, serve](Request& req,
                                                          Responder& res) -> asio::awaitable<void> {
    // Drops the query, so "/.well-known/agent-card.json?x=1" still matches the card's path.
    std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    // Another method on the card's path falls through to the binding; JSON-RPC answers it with
    // 404, since the path is not "/".
    if (path == kAgentCardPath && req.method == "GET") {
      // A copy, because respond_json consumes its body and later requests need the shared text.
      std::string body = *card_json;
      co_await respond_json(res, 200, kJson, std::move(body));
    } else {
      co_await serve(*handler, req, res);
    }
  };
}

}  // namespace parlanx::korvo_a2a
