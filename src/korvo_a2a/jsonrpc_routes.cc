// The JSON-RPC 2.0 binding of the A2A server: one endpoint, "/", whose requests name a method
// of the table (a2a/methods.h) and carry its request as "params".
#include <cmath>
#include <type_traits>

#include <google/protobuf/struct.pb.h>

#include "a2a/methods.h"
#include "a2a/proto/a2a.pb.h"
#include "korvo_a2a/http_common.h"
#include "korvo_a2a/http_routes.h"
#include "korvo_a2a/server_error.h"

namespace parlanx::korvo_a2a {

namespace asio = boost::asio;
namespace gp = google::protobuf;
using a2a::A2aErrorKind;
using a2a::A2aServerError;
using a2a::A2aServerResult;
using net::http::Request;
using net::http::Responder;
using net::http::Response;

namespace {

// Builds an error response around id_json, which is spliced in as it stands and so must already be
// JSON, such as 7, "a" with its quotes, or null. The "data" array is left out when the kind has no
// ErrorInfo.
std::string rpc_error_body(const std::string& id_json, const A2aServerError& e) {
  std::string data = error_info_json(e.kind);
  std::string out = R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"error":{"code":)" +
                    std::to_string(a2a::jsonrpc_code(e.kind)) + R"(,"message":)" +
                    json_string(e.message);
  if (!data.empty()) out += R"(,"data":[)" + data + "]";
  out += "}}";
  return out;
}

asio::awaitable<void> rpc_error(Responder& res, const std::string& id_json,
                                const A2aServerError& e) {
  // Only an internal error shows in the HTTP status. An unknown method, for example, is a 200
  // whose body carries the error.
  const int status = e.kind == A2aErrorKind::Internal ? 500 : 200;
  std::string body = rpc_error_body(id_json, e);
  co_await respond_json(res, status, kJson, std::move(body));
}

// Both arguments must already be JSON: the id 7 with the result null gives
// {"jsonrpc":"2.0","id":7,"result":null}.
std::string rpc_result_body(const std::string& id_json, const std::string& result_json) {
  return R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"result":)" + result_json + "}";
}

template <class T>
A2aServerResult<T> decode_params(const gp::Value* params) {
  T out;
  // Absent params mean a request with every field at its default. serve_jsonrpc lets only
  // GetExtendedAgentCard get this far without them.
  if (params == nullptr) return out;
  // The generic Value is printed and parsed again as T, which leaves the field mapping and type
  // checks to protobuf's JSON parser.
  auto parsed = message_from_json(message_to_json(*params), out);
  if (!parsed) {
    return std::unexpected(A2aServerError{A2aErrorKind::InvalidParams,
                                          "Invalid method parameters: " + parsed.error()});
  }
  return out;
}

// One method of the table: its params decoded, the handler's answer as the result (null for
// none), or the events of a streaming method, each a response to the same id.
template <class Row>
asio::awaitable<void> serve_jsonrpc_method(a2a::A2aRequestHandler& handler, const gp::Value* params,
                                           const std::string& id_json, a2a::A2aCallInfo call,
                                           Responder& res) {
  auto request = decode_params<typename Row::Request>(params);
  if (!request) {
    co_await rpc_error(res, id_json, request.error());
    co_return;
  }
  auto answer = co_await a2a::call_handler<Row>(handler, std::move(*request), std::move(call));
  // For a streaming method this is the last point where an error can go out as a plain JSON
  // response; once the relay has started, errors travel as events.
  if (!answer) {
    co_await rpc_error(res, id_json, answer.error());
    co_return;
  }
  if constexpr (Row::kStreaming) {
    // The lambdas borrow id_json, which holds because this coroutine waits until the relay is
    // over.
    co_await relay_events(
        res, **answer, [&](const std::string& json) { return rpc_result_body(id_json, json); },
        [&](const A2aServerError& e) { return rpc_error_body(id_json, e); });
  } else if constexpr (std::is_void_v<typename Row::Response>) {
    // A successful response must have a "result" member, so a method without an answer sends null.
    std::string body = rpc_result_body(id_json, "null");
    co_await respond_json(res, 200, kJson, std::move(body));
  } else {
    std::string body = rpc_result_body(id_json, message_to_json(*answer));
    co_await respond_json(res, 200, kJson, std::move(body));
  }
}

using JsonRpcMethod = asio::awaitable<void> (*)(a2a::A2aRequestHandler&, const gp::Value*,
                                                const std::string&, a2a::A2aCallInfo, Responder&);
// One function pointer for each method, indexed by the value of A2aMethod; the dispatch in
// serve_jsonrpc relies on that order.
constexpr auto kJsonRpcMethods = a2a::make_method_table<JsonRpcMethod>(
    [](auto row) -> JsonRpcMethod { return &serve_jsonrpc_method<decltype(row)>; });

}  // namespace

// Checks a request from the outside in, and the first failure answers it: path, HTTP method,
// Content-Type, JSON syntax, envelope, protocol version, params, method name. The first two get a
// bare HTTP status, the others a JSON-RPC error, which carries a null id until the envelope has
// been read.
asio::awaitable<void> serve_jsonrpc(a2a::A2aRequestHandler& handler, Request& req, Responder& res) {
  // The endpoint is "/": any other path is 404 with an empty body.
  if (std::string_view(req.target).substr(0, req.target.find('?')) != "/") {
    Response r;
    r.status = 404;
    co_await res.respond(std::move(r));
    co_return;
  }
  const std::string null_id = "null";
  if (req.method != "POST") {
    Response r;
    r.status = 405;
    r.headers = {{"Allow", "POST"}};
    co_await res.respond(std::move(r));
    co_return;
  }
  // A missing Content-Type is accepted, and so is "application/json; charset=utf-8", since
  // media_type drops the parameters.
  if (auto type = media_type(req); type && *type != kJson) {
    {
      // The header can be dereferenced because media_type returns a value only when it is present.
      // The message quotes it as sent, parameters included.
      const A2aServerError e{A2aErrorKind::ContentTypeNotSupported,
                             "Unsupported Content-Type \"" +
                                 std::string(*net::http::header(req.headers, "content-type")) +
                                 "\"; expected application/json."};
      co_await rpc_error(res, null_id, e);
    }
    co_return;
  }
  gp::Value body;
  // Any JSON value parses into a Value, so an array passes here and is refused below as an invalid
  // request; only broken syntax is a parse error.
  if (!message_from_json(req.body, body)) {
    {
      const A2aServerError e{A2aErrorKind::ParseError, "Invalid JSON payload."};
      co_await rpc_error(res, null_id, e);
    }
    co_return;
  }
  std::string id_json = null_id;
  // Points into body, which must therefore stay alive until the method has been served.
  const gp::Value* params = nullptr;
  std::string method;
  bool valid = body.has_struct_value();
  if (valid) {
    const auto& fields = body.struct_value().fields();
    auto version = fields.find("jsonrpc");
    valid = version != fields.end() && version->second.has_string_value() &&
            version->second.string_value() == "2.0";
    // Read even if the version check has failed, so that the error response can still carry the
    // caller's id.
    if (auto id = fields.find("id"); id != fields.end()) {
      const gp::Value& v = id->second;
      double whole = 0;
      // std::modf returns the fractional part: 0 for 7, which is accepted, and 0.5 for 1.5, which
      // is not. JSON numbers arrive as doubles, so 7.0 counts as an integer too.
      const bool integer = v.has_number_value() && std::modf(v.number_value(), &whole) == 0.0;
      if (v.has_string_value() || integer || v.has_null_value()) {
        id_json = message_to_json(v);
      } else {
        // A fraction, boolean, object or array as id makes the request invalid, and id_json stays
        // null.
        valid = false;
      }
    }
    auto m = fields.find("method");
    if (m == fields.end() || !m->second.has_string_value() || m->second.string_value().empty())
      valid = false;
    else
      method = m->second.string_value();
    // Only noted here; whether params are required depends on the method and is checked further
    // down.
    if (auto p = fields.find("params"); p != fields.end()) params = &p->second;
  }
  if (!valid) {
    {
      const A2aServerError e{A2aErrorKind::InvalidRequest, "Invalid JSON-RPC Request."};
      co_await rpc_error(res, id_json, e);
    }
    co_return;
  }
  // Comes after the envelope so that a refused version is reported under the request's own id.
  if (auto bad = check_a2a_version(net::http::header(req.headers, "a2a-version"))) {
    co_await rpc_error(res, id_json, *bad);
    co_return;
  }
  // Every method but GetExtendedAgentCard needs its params as an object; this is checked
  // before the method is looked up.
  if (method != a2a::method_name(a2a::A2aMethod::GetExtendedAgentCard) &&
      (params == nullptr || !params->has_struct_value())) {
    {
      const A2aServerError e{A2aErrorKind::InvalidParams, "Invalid method parameters."};
      co_await rpc_error(res, id_json, e);
    }
    co_return;
  }
  // An unknown method gets this far only with object params: "Nope" with {} is reported as not
  // found, while "Nope" without params has already failed as invalid params.
  auto found = a2a::find_method(method);
  if (!found) {
    {
      const A2aServerError e{A2aErrorKind::MethodNotFound, "Invalid method."};
      co_await rpc_error(res, id_json, e);
    }
    co_return;
  }
  a2a::A2aCallInfo call = http_call_info("JSONRPC", req, res);
  // Awaited here, because params and id_json refer to locals of this frame that the method uses
  // until it has answered.
  co_await kJsonRpcMethods[static_cast<std::size_t>(*found)](handler, params, id_json,
                                                             std::move(call), res);
}

}  // namespace parlanx::korvo_a2a
