#include "korvo_a2a/http_routes.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "common/text.h"
#include "korvo_a2a/proto/a2a.pb.h"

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
  options.ignore_unknown_fields = true;
  auto status = gp::util::JsonStringToMessage(std::string(json), &out, options);
  if (!status.ok()) return std::unexpected(std::string(status.message()));
  return {};
}

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kA2aJson = "application/a2a+json";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

A2aCallInfo call_info(std::string binding, const Request& req, const Responder& res) {
  A2aCallInfo call;
  call.binding = std::move(binding);
  call.peer = res.peer();
  for (const auto& [k, v] : req.headers) call.params.emplace_back(lower(k), v);
  return call;
}

// The media type of the request's Content-Type, lower case; nullopt without the header.
std::optional<std::string> media_type(const Request& req) {
  auto value = net::http::header(req.headers, "content-type");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return lower(v);
}

std::optional<A2aServerError> check_version(const Request& req) {
  auto version = net::http::header(req.headers, "a2a-version");
  if (!version || *version == "1.0" || *version == "1") return std::nullopt;
  return A2aServerError{A2aErrorKind::VersionNotSupported,
                        "The requested A2A protocol version '" + std::string(*version) +
                            "' is not supported. Supported versions: 1.0"};
}

std::string error_info_json(A2aErrorKind kind) {
  auto reason = error_reason(kind);
  if (!reason) return {};
  return std::string(R"({"@type":")") + std::string(kErrorInfoType) + R"(","reason":")" +
         std::string(*reason) + R"(","domain":")" + std::string(kA2aErrorDomain) + R"("})";
}

// A JSON string of `text`. Error texts may quote what the caller sent (a header, a path), which
// need not be UTF-8 and which protobuf's JSON writer refuses: such bytes are shown as U+FFFD.
std::string json_string(std::string_view text) {
  gp::Value v;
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

// Relays a stream as server-sent events, each event's data made by `wrap`.
template <class Wrap>
asio::awaitable<void> relay_events(Responder& res, A2aEventStream& stream, Wrap wrap) {
  net::http::Headers extra = {{"X-Accel-Buffering", "no"}};
  if (!co_await res.start_events(std::move(extra))) co_return;
  while (auto event = co_await stream.next()) {
    net::http::SseEvent sse;
    sse.data = wrap(message_to_json(*event));
    if (!co_await res.send_event(sse)) co_return;
  }
  co_await res.end_events();
}

// ---- JSON-RPC ----

std::string rpc_error_body(const std::string& id_json, const A2aServerError& e) {
  std::string data = error_info_json(e.kind);
  std::string out = R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"error":{"code":)" +
                    std::to_string(jsonrpc_code(e.kind)) + R"(,"message":)" +
                    json_string(e.message);
  if (!data.empty()) out += R"(,"data":[)" + data + "]";
  out += "}}";
  return out;
}

asio::awaitable<void> rpc_error(Responder& res, const std::string& id_json,
                                const A2aServerError& e) {
  const int status = e.kind == A2aErrorKind::Internal ? 500 : 200;
  std::string body = rpc_error_body(id_json, e);
  co_await respond_json(res, status, kJson, std::move(body));
}

std::string rpc_result_body(const std::string& id_json, const std::string& result_json) {
  return R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"result":)" + result_json + "}";
}

template <class T>
A2aServerResult<T> decode_params(const gp::Value* params) {
  T out;
  if (params == nullptr) return out;
  auto parsed = message_from_json(message_to_json(*params), out);
  if (!parsed) {
    return std::unexpected(A2aServerError{A2aErrorKind::InvalidParams,
                                          "Invalid method parameters: " + parsed.error()});
  }
  return out;
}

class JsonRpcEndpoint {
 public:
  explicit JsonRpcEndpoint(std::shared_ptr<A2aRequestHandler> handler)
      : handler_(std::move(handler)) {}

  asio::awaitable<void> serve(Request& req, Responder& res) {
    const std::string null_id = "null";
    if (req.method != "POST") {
      Response r;
      r.status = 405;
      r.headers = {{"Allow", "POST"}};
      co_await res.respond(std::move(r));
      co_return;
    }
    if (auto type = media_type(req); type && *type != kJson) {
      {
        const A2aServerError e{A2aErrorKind::ContentTypeNotSupported,
                               "Unsupported Content-Type \"" +
                                   std::string(*net::http::header(req.headers, "content-type")) +
                                   "\"; expected application/json."};
        co_await rpc_error(res, null_id, e);
      }
      co_return;
    }
    gp::Value body;
    if (!message_from_json(req.body, body)) {
      {
        const A2aServerError e{A2aErrorKind::ParseError, "Invalid JSON payload."};
        co_await rpc_error(res, null_id, e);
      }
      co_return;
    }
    std::string id_json = null_id;
    const gp::Value* params = nullptr;
    std::string method;
    bool valid = body.has_struct_value();
    if (valid) {
      const auto& fields = body.struct_value().fields();
      auto version = fields.find("jsonrpc");
      valid = version != fields.end() && version->second.has_string_value() &&
              version->second.string_value() == "2.0";
      if (auto id = fields.find("id"); id != fields.end()) {
        const gp::Value& v = id->second;
        double whole = 0;
        const bool integer = v.has_number_value() && std::modf(v.number_value(), &whole) == 0.0;
        if (v.has_string_value() || integer || v.has_null_value()) {
          id_json = message_to_json(v);
        } else {
          valid = false;
        }
      }
      auto m = fields.find("method");
      if (m == fields.end() || !m->second.has_string_value() || m->second.string_value().empty())
        valid = false;
      else
        method = m->second.string_value();
      if (auto p = fields.find("params"); p != fields.end()) params = &p->second;
    }
    if (!valid) {
      {
        const A2aServerError e{A2aErrorKind::InvalidRequest, "Invalid JSON-RPC Request."};
        co_await rpc_error(res, id_json, e);
      }
      co_return;
    }
    if (auto bad = check_version(req)) {
      co_await rpc_error(res, id_json, *bad);
      co_return;
    }
    if (method != "GetExtendedAgentCard" && (params == nullptr || !params->has_struct_value())) {
      {
        const A2aServerError e{A2aErrorKind::InvalidParams, "Invalid method parameters."};
        co_await rpc_error(res, id_json, e);
      }
      co_return;
    }
    A2aCallInfo call = call_info("JSONRPC", req, res);
    co_await dispatch(method, params, id_json, std::move(call), res);
  }

 private:
  template <class Req, class Fn>
  asio::awaitable<void> unary(const gp::Value* params, const std::string& id_json, Responder& res,
                              Fn fn) {
    auto request = decode_params<Req>(params);
    if (!request) {
      co_await rpc_error(res, id_json, request.error());
      co_return;
    }
    auto result = co_await fn(std::move(*request));
    if (!result) {
      co_await rpc_error(res, id_json, result.error());
      co_return;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*result)>, void>) {
      std::string body = rpc_result_body(id_json, "null");
      co_await respond_json(res, 200, kJson, std::move(body));
    } else {
      std::string body = rpc_result_body(id_json, message_to_json(*result));
      co_await respond_json(res, 200, kJson, std::move(body));
    }
  }

  template <class Req, class Fn>
  asio::awaitable<void> streaming(const gp::Value* params, const std::string& id_json,
                                  Responder& res, Fn fn) {
    auto request = decode_params<Req>(params);
    if (!request) {
      co_await rpc_error(res, id_json, request.error());
      co_return;
    }
    auto stream = co_await fn(std::move(*request));
    if (!stream) {
      co_await rpc_error(res, id_json, stream.error());
      co_return;
    }
    co_await relay_events(res, **stream,
                          [&](const std::string& json) { return rpc_result_body(id_json, json); });
  }

  asio::awaitable<void> dispatch(const std::string& method, const gp::Value* params,
                                 const std::string& id_json, A2aCallInfo call, Responder& res) {
    auto& h = *handler_;
    if (method == "SendMessage") {
      co_await unary<pb::SendMessageRequest>(
          params, id_json, res, [&](auto r) { return h.send_message(std::move(r), call); });
    } else if (method == "SendStreamingMessage") {
      co_await streaming<pb::SendMessageRequest>(params, id_json, res, [&](auto r) {
        return h.send_streaming_message(std::move(r), call);
      });
    } else if (method == "GetTask") {
      co_await unary<pb::GetTaskRequest>(params, id_json, res,
                                         [&](auto r) { return h.get_task(std::move(r), call); });
    } else if (method == "ListTasks") {
      co_await unary<pb::ListTasksRequest>(
          params, id_json, res, [&](auto r) { return h.list_tasks(std::move(r), call); });
    } else if (method == "CancelTask") {
      co_await unary<pb::CancelTaskRequest>(
          params, id_json, res, [&](auto r) { return h.cancel_task(std::move(r), call); });
    } else if (method == "SubscribeToTask") {
      co_await streaming<pb::SubscribeToTaskRequest>(
          params, id_json, res, [&](auto r) { return h.subscribe_to_task(std::move(r), call); });
    } else if (method == "CreateTaskPushNotificationConfig") {
      co_await unary<pb::TaskPushNotificationConfig>(params, id_json, res, [&](auto r) {
        return h.create_task_push_notification_config(std::move(r), call);
      });
    } else if (method == "GetTaskPushNotificationConfig") {
      co_await unary<pb::GetTaskPushNotificationConfigRequest>(params, id_json, res, [&](auto r) {
        return h.get_task_push_notification_config(std::move(r), call);
      });
    } else if (method == "ListTaskPushNotificationConfigs") {
      co_await unary<pb::ListTaskPushNotificationConfigsRequest>(params, id_json, res, [&](auto r) {
        return h.list_task_push_notification_configs(std::move(r), call);
      });
    } else if (method == "DeleteTaskPushNotificationConfig") {
      co_await unary<pb::DeleteTaskPushNotificationConfigRequest>(
          params, id_json, res,
          [&](auto r) { return h.delete_task_push_notification_config(std::move(r), call); });
    } else if (method == "GetExtendedAgentCard") {
      co_await unary<pb::GetExtendedAgentCardRequest>(params, id_json, res, [&](auto r) {
        return h.get_extended_agent_card(std::move(r), call);
      });
    } else {
      {
        const A2aServerError e{A2aErrorKind::MethodNotFound, "Invalid method."};
        co_await rpc_error(res, id_json, e);
      }
    }
  }

  std::shared_ptr<A2aRequestHandler> handler_;
};

// ---- HTTP+JSON ----

std::string rest_error_body(const A2aServerError& e) {
  std::string info = error_info_json(e.kind);
  return R"({"error":{"code":)" + std::to_string(http_status(e.kind)) + R"(,"status":")" +
         std::string(http_status_name(e.kind)) + R"(","message":)" + json_string(e.message) +
         R"(,"details":[)" + info + "]}}";
}

asio::awaitable<void> rest_error(Responder& res, const A2aServerError& e) {
  std::string body = rest_error_body(e);
  co_await respond_json(res, http_status(e.kind), kA2aJson, std::move(body));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

struct Target {
  std::vector<std::string> segments;  // decoded
  std::vector<std::pair<std::string, std::string>> query;

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
};

Target parse_target(std::string_view target) {
  Target t;
  std::string_view path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      std::string_view item = query.substr(0, query.find('&'));
      query.remove_prefix(std::min(query.size(), item.size() + 1));
      auto eq = item.find('=');
      t.query.emplace_back(
          percent_decode(item.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true));
    }
  }
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    std::string_view seg = path.substr(0, path.find('/'));
    path.remove_prefix(seg.size());
    t.segments.push_back(percent_decode(seg, false));
  }
  return t;
}

std::optional<std::int32_t> parse_int(const std::string& text) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

class RestEndpoint {
 public:
  explicit RestEndpoint(std::shared_ptr<A2aRequestHandler> handler)
      : handler_(std::move(handler)) {}

  asio::awaitable<void> serve(Request& req, Responder& res) {
    Target target = parse_target(req.target);
    if (!req.body.empty()) {
      if (auto type = media_type(req); type && *type != kJson && *type != kA2aJson) {
        const A2aServerError e{A2aErrorKind::ContentTypeNotSupported,
                               "Unsupported Content-Type \"" +
                                   std::string(*net::http::header(req.headers, "content-type")) +
                                   "\"; expected application/json or application/a2a+json."};
        co_await rest_error(res, e);
        co_return;
      }
    }
    std::string tenant;
    if (!route_known(req.method, target.segments) && target.segments.size() > 1) {
      tenant = target.segments.front();
      target.segments.erase(target.segments.begin());
    }
    if (!route_known(req.method, target.segments)) {
      {
        const A2aServerError e{A2aErrorKind::MethodNotFound, "no such route"};
        co_await rest_error(res, e);
      }
      co_return;
    }
    if (auto bad = check_version(req)) {
      co_await rest_error(res, *bad);
      co_return;
    }
    co_await dispatch(req, res, target, tenant);
  }

 private:
  // The route of a path: its kind, the task id and the config id it names.
  struct Route {
    enum Kind {
      None,
      Send,
      Stream,
      List,
      Get,
      Cancel,
      Subscribe,
      ConfigCreate,
      ConfigList,
      ConfigGet,
      ConfigDelete,
      Card
    } kind = None;
    std::string task_id;
    std::string config_id;
  };

  static Route match(const std::string& method, const std::vector<std::string>& s) {
    Route r;
    auto is = [&](std::size_t i, std::string_view a) { return s.size() > i && s[i] == a; };
    auto suffix = [](const std::string& seg, std::string_view tail, std::string& head) {
      if (seg.size() <= tail.size() || !seg.ends_with(tail)) return false;
      head = seg.substr(0, seg.size() - tail.size());
      return true;
    };
    const bool get = method == "GET";
    const bool post = method == "POST";
    if (s.size() == 1 && post && (s[0] == "message:send"))
      r.kind = Route::Send;
    else if (s.size() == 1 && post && s[0] == "message:stream")
      r.kind = Route::Stream;
    else if (s.size() == 2 && post && is(0, "message") && is(1, "send"))
      r.kind = Route::Send;
    else if (s.size() == 2 && post && is(0, "message") && is(1, "stream"))
      r.kind = Route::Stream;
    else if (s.size() == 1 && get && (s[0] == "extendedAgentCard"))
      r.kind = Route::Card;
    else if (s.size() == 2 && get && is(0, "agent-card") && is(1, "extended"))
      r.kind = Route::Card;
    else if (s.size() == 1 && get && s[0] == "tasks")
      r.kind = Route::List;
    else if (s.size() == 2 && is(0, "tasks")) {
      std::string head;
      if (post && suffix(s[1], ":cancel", head)) {
        r.kind = Route::Cancel;
        r.task_id = head;
      } else if ((get || post) && suffix(s[1], ":subscribe", head)) {
        r.kind = Route::Subscribe;
        r.task_id = head;
      } else if (get) {
        r.kind = Route::Get;
        r.task_id = s[1];
      }
    } else if (s.size() == 3 && is(0, "tasks")) {
      r.task_id = s[1];
      if (post && s[2] == "cancel")
        r.kind = Route::Cancel;
      else if ((get || post) && s[2] == "subscribe")
        r.kind = Route::Subscribe;
      else if (s[2] == "pushNotificationConfigs" || s[2] == "push-configs") {
        if (post)
          r.kind = Route::ConfigCreate;
        else if (get)
          r.kind = Route::ConfigList;
      }
    } else if (s.size() == 4 && is(0, "tasks") &&
               (s[2] == "pushNotificationConfigs" || s[2] == "push-configs")) {
      r.task_id = s[1];
      r.config_id = s[3];
      if (get)
        r.kind = Route::ConfigGet;
      else if (method == "DELETE")
        r.kind = Route::ConfigDelete;
    }
    return r;
  }

  static bool route_known(const std::string& method, const std::vector<std::string>& s) {
    return match(method, s).kind != Route::None;
  }

  template <class Req>
  static A2aServerResult<Req> body_of(const Request& req) {
    Req out;
    if (req.body.empty()) return out;
    if (auto parsed = message_from_json(req.body, out); !parsed) {
      return std::unexpected(
          A2aServerError{A2aErrorKind::InvalidParams, "Invalid JSON payload: " + parsed.error()});
    }
    return out;
  }

  template <class Result>
  static asio::awaitable<void> answer(Responder& res, int status, const Result& result) {
    if (!result) {
      co_await rest_error(res, result.error());
      co_return;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*result)>, void>) {
      Response r;
      r.status = 204;
      co_await res.respond(std::move(r));
    } else {
      std::string body = message_to_json(*result);
      co_await respond_json(res, status, kA2aJson, std::move(body));
    }
  }

  static asio::awaitable<void> stream_out(Responder& res,
                                          A2aServerResult<std::unique_ptr<A2aEventStream>> stream) {
    if (!stream) {
      co_await rest_error(res, stream.error());
      co_return;
    }
    co_await relay_events(res, **stream, [](const std::string& json) { return json; });
  }

  asio::awaitable<void> dispatch(Request& req, Responder& res, const Target& target,
                                 const std::string& tenant) {
    auto& h = *handler_;
    Route route = match(req.method, target.segments);
    A2aCallInfo call = call_info("HTTP+JSON", req, res);
    switch (route.kind) {
      case Route::Send:
      case Route::Stream: {
        auto request = body_of<pb::SendMessageRequest>(req);
        if (!request) {
          co_await rest_error(res, request.error());
          co_return;
        }
        if (!tenant.empty()) request->set_tenant(tenant);
        if (route.kind == Route::Send) {
          {
            auto result = co_await h.send_message(std::move(*request), call);
            co_await answer(res, 200, result);
          }
        } else {
          {
            auto stream = co_await h.send_streaming_message(std::move(*request), call);
            co_await stream_out(res, std::move(stream));
          }
        }
        co_return;
      }
      case Route::List: {
        pb::ListTasksRequest request;
        request.set_tenant(tenant);
        if (auto v = target.param("contextId")) request.set_context_id(*v);
        if (auto v = target.param("status")) {
          pb::TaskState state;
          if (pb::TaskState_Parse(*v, &state)) {
            request.set_status(state);
          } else if (auto n = parse_int(*v); n && pb::TaskState_IsValid(*n)) {
            request.set_status(static_cast<pb::TaskState>(*n));
          } else {
            {
              const A2aServerError e{A2aErrorKind::InvalidParams, "Invalid status filter: " + *v};
              co_await rest_error(res, e);
            }
            co_return;
          }
        }
        if (auto v = target.param("pageSize"); v && !v->empty()) {
          auto n = parse_int(*v);
          if (!n) {
            {
              const A2aServerError e{A2aErrorKind::InvalidParams,
                                     "pageSize must be a valid integer"};
              co_await rest_error(res, e);
            }
            co_return;
          }
          request.set_page_size(*n);
        }
        if (auto v = target.param("pageToken")) request.set_page_token(*v);
        {
          auto result = co_await h.list_tasks(std::move(request), call);
          co_await answer(res, 200, result);
        }
        co_return;
      }
      case Route::Get: {
        pb::GetTaskRequest request;
        request.set_tenant(tenant);
        request.set_id(route.task_id);
        auto length = target.param("historyLength");
        if (!length) length = target.param("history_length");
        if (length) {
          auto n = parse_int(*length);
          if (!n || *n < 0) {
            {
              const A2aServerError e{A2aErrorKind::InvalidParams,
                                     "historyLength must be a non-negative integer"};
              co_await rest_error(res, e);
            }
            co_return;
          }
          request.set_history_length(*n);
        }
        {
          auto result = co_await h.get_task(std::move(request), call);
          co_await answer(res, 200, result);
        }
        co_return;
      }
      case Route::Cancel: {
        pb::CancelTaskRequest request;
        request.set_tenant(tenant);
        request.set_id(route.task_id);
        {
          auto result = co_await h.cancel_task(std::move(request), call);
          co_await answer(res, 200, result);
        }
        co_return;
      }
      case Route::Subscribe: {
        pb::SubscribeToTaskRequest request;
        request.set_tenant(tenant);
        request.set_id(route.task_id);
        {
          auto stream = co_await h.subscribe_to_task(std::move(request), call);
          co_await stream_out(res, std::move(stream));
        }
        co_return;
      }
      case Route::ConfigCreate: {
        auto request = body_of<pb::TaskPushNotificationConfig>(req);
        if (!request) {
          co_await rest_error(res, request.error());
          co_return;
        }
        request->set_task_id(route.task_id);
        {
          auto result = co_await h.create_task_push_notification_config(std::move(*request), call);
          co_await answer(res, 201, result);
        }
        co_return;
      }
      case Route::ConfigList: {
        pb::ListTaskPushNotificationConfigsRequest request;
        request.set_tenant(tenant);
        request.set_task_id(route.task_id);
        {
          auto result = co_await h.list_task_push_notification_configs(std::move(request), call);
          co_await answer(res, 200, result);
        }
        co_return;
      }
      case Route::ConfigGet: {
        pb::GetTaskPushNotificationConfigRequest request;
        request.set_tenant(tenant);
        request.set_task_id(route.task_id);
        request.set_id(route.config_id);
        {
          auto result = co_await h.get_task_push_notification_config(std::move(request), call);
          co_await answer(res, 200, result);
        }
        co_return;
      }
      case Route::ConfigDelete: {
        pb::DeleteTaskPushNotificationConfigRequest request;
        request.set_tenant(tenant);
        request.set_task_id(route.task_id);
        request.set_id(route.config_id);
        {
          auto result = co_await h.delete_task_push_notification_config(std::move(request), call);
          co_await answer(res, 204, result);
        }
        co_return;
      }
      case Route::Card: {
        pb::GetExtendedAgentCardRequest request;
        request.set_tenant(tenant);
        {
          auto result = co_await h.get_extended_agent_card(std::move(request), call);
          co_await answer(res, 200, result);
        }
        co_return;
      }
      case Route::None:
        break;
    }
    {
      const A2aServerError e{A2aErrorKind::MethodNotFound, "no such route"};
      co_await rest_error(res, e);
    }
  }

  std::shared_ptr<A2aRequestHandler> handler_;
};

}  // namespace

net::http::Handler make_a2a_http_handler(A2aBinding binding,
                                         std::shared_ptr<A2aRequestHandler> handler,
                                         std::shared_ptr<const pb::AgentCard> card) {
  auto card_json = std::make_shared<const std::string>(message_to_json(*card));
  if (binding == A2aBinding::JsonRpc) {
    auto endpoint = std::make_shared<JsonRpcEndpoint>(std::move(handler));
    return [endpoint, card_json](Request& req, Responder& res) -> asio::awaitable<void> {
      std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
      if (path == kAgentCardPath && req.method == "GET") {
        std::string body = *card_json;
        co_await respond_json(res, 200, kJson, std::move(body));
      } else if (path == "/") {
        co_await endpoint->serve(req, res);
      } else {
        Response r;
        r.status = 404;
        co_await res.respond(std::move(r));
      }
    };
  }
  auto endpoint = std::make_shared<RestEndpoint>(std::move(handler));
  return [endpoint, card_json](Request& req, Responder& res) -> asio::awaitable<void> {
    std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    if (path == kAgentCardPath && req.method == "GET") {
      std::string body = *card_json;
      co_await respond_json(res, 200, kJson, std::move(body));
    } else {
      co_await endpoint->serve(req, res);
    }
  };
}

}  // namespace parlanx::korvo_a2a
