// The HTTP+JSON binding of the A2A server: each method of the table (a2a/methods.h) has its
// routes, each also under a leading tenant segment, and its request is read from the path, the
// query and the body.
#include <charconv>
#include <optional>
#include <type_traits>
#include <vector>

#include "a2a/methods.h"
#include "a2a/proto/a2a.pb.h"
#include "common/text.h"
#include "korvo_a2a/http_common.h"
#include "korvo_a2a/http_routes.h"
#include "korvo_a2a/server_error.h"

namespace parlanx::korvo_a2a {

namespace asio = boost::asio;
using a2a::A2aErrorKind;
using a2a::A2aMethod;
using a2a::A2aServerError;
using a2a::A2aServerResult;
using net::http::Request;
using net::http::Responder;
using net::http::Response;

namespace {

// The body is joined by hand: json_string must supply the quotes around the message, and the error
// info goes in unquoted as the single element of details. Both rest_error and the event relay of
// serve_rest_method use it.
std::string rest_error_body(const A2aServerError& e) {
  std::string info = error_info_json(e.kind);
  return R"({"error":{"code":)" + std::to_string(http_status(e.kind)) + R"(,"status":")" +
         std::string(http_status_name(e.kind)) + R"(","message":)" + json_string(e.message) +
         R"(,"details":[)" + info + "]}}";
}

// The error is held by reference across the suspension, so the caller must keep it alive until the
// await ends. The HTTP status and the code in the body come from the same kind and therefore
// agree.
asio::awaitable<void> rest_error(Responder& res, const A2aServerError& e) {
  std::string body = rest_error_body(e);
  co_await respond_json(res, http_status(e.kind), kA2aJson, std::move(body));
}

struct Target {
  std::vector<std::string> segments;  // decoded
  std::vector<std::pair<std::string, std::string>> query;

  // The first of several equal names wins. A name present without a value gives an empty string,
  // not nullopt, so callers can tell "pageSize=" from an absent pageSize.
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
};

// Splits first and decodes each piece afterwards, so an encoded separator stays inside its piece:
// "/tasks/a%2Fb" gives the segments "tasks" and "a/b", not three.
Target parse_target(std::string_view target) {
  Target t;
  std::string_view path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      std::string_view item = query.substr(0, query.find('&'));
      // The extra one removes the '&', and min keeps the last item in range. For "a=1&b", four
      // bytes go and leave "b"; then min(1, 2) removes one and the loop ends.
      query.remove_prefix(std::min(query.size(), item.size() + 1));
      // Without '=' the whole item is the name. The value needs its own branch, because npos + 1
      // wraps to 0 and would give the name again as the value.
      auto eq = item.find('=');
      t.query.emplace_back(common::text::percent_decoded(item.substr(0, eq), true),
                           eq == std::string_view::npos
                               ? std::string()
                               : common::text::percent_decoded(item.substr(eq + 1), true));
    }
  }
  while (!path.empty()) {
    // Slashes are skipped one at a time, so empty segments never arise and "//tasks/" reads the
    // same as "/tasks".
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    std::string_view seg = path.substr(0, path.find('/'));
    path.remove_prefix(seg.size());
    t.segments.push_back(common::text::percent_decoded(seg, false));
  }
  return t;
}

std::optional<std::int32_t> parse_int(const std::string& text) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12x" stops early and is refused. from_chars itself fails on
  // an empty text, a leading '+' or space, and a number beyond 32 bits such as "3000000000".
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The method a route names, with the task id and the config id in its path.
struct Route {
  // Empty means no route matched. The ids may be filled even then, so this field must be tested
  // first.
  std::optional<A2aMethod> method;
  std::string task_id;
  std::string config_id;
};

// match_route: the method whose route (as http_routes.h lists them) the HTTP method and the
// path's segments name, if any.
Route match_route(const std::string& method, const std::vector<std::string>& s) {
  Route r;
  auto is = [&](std::size_t i, std::string_view a) { return s.size() > i && s[i] == a; };
  auto suffix = [](const std::string& seg, std::string_view tail, std::string& head) {
    // The size test demands a non-empty head: "t1:cancel" gives "t1", while ":cancel" alone does
    // not match.
    if (seg.size() <= tail.size() || !seg.ends_with(tail)) return false;
    head = seg.substr(0, seg.size() - tail.size());
    return true;
  };
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (s.size() == 1 && post && (s[0] == "message:send"))
    r.method = A2aMethod::SendMessage;
  else if (s.size() == 1 && post && s[0] == "message:stream")
    r.method = A2aMethod::SendStreamingMessage;
  else if (s.size() == 2 && post && is(0, "message") && is(1, "send"))
    r.method = A2aMethod::SendMessage;
  else if (s.size() == 2 && post && is(0, "message") && is(1, "stream"))
    r.method = A2aMethod::SendStreamingMessage;
  else if (s.size() == 1 && get && (s[0] == "extendedAgentCard"))
    r.method = A2aMethod::GetExtendedAgentCard;
  else if (s.size() == 2 && get && is(0, "agent-card") && is(1, "extended"))
    r.method = A2aMethod::GetExtendedAgentCard;
  else if (s.size() == 1 && get && s[0] == "tasks")
    r.method = A2aMethod::ListTasks;
  else if (s.size() == 2 && is(0, "tasks")) {
    std::string head;
    // The suffix forms are tried before the plain GET, which takes any segment as a task id.
    // Otherwise GET on "t1:subscribe" would look up a task of that name. A GET on "t1:cancel" does
    // reach the plain branch and keeps the whole segment as the id.
    if (post && suffix(s[1], ":cancel", head)) {
      r.method = A2aMethod::CancelTask;
      r.task_id = head;
    } else if ((get || post) && suffix(s[1], ":subscribe", head)) {
      r.method = A2aMethod::SubscribeToTask;
      r.task_id = head;
    } else if (get) {
      r.method = A2aMethod::GetTask;
      r.task_id = s[1];
    }
  } else if (s.size() == 3 && is(0, "tasks")) {
    // Set before the last segment and the HTTP method are checked, so an unmatched route can carry
    // a task id. serve_rest replaces the whole Route on its second try, and nothing is left over.
    r.task_id = s[1];
    if (post && s[2] == "cancel")
      r.method = A2aMethod::CancelTask;
    else if ((get || post) && s[2] == "subscribe")
      r.method = A2aMethod::SubscribeToTask;
    else if (s[2] == "pushNotificationConfigs" || s[2] == "push-configs") {
      if (post)
        r.method = A2aMethod::CreateTaskPushNotificationConfig;
      else if (get)
        r.method = A2aMethod::ListTaskPushNotificationConfigs;
    }
  } else if (s.size() == 4 && is(0, "tasks") &&
             (s[2] == "pushNotificationConfigs" || s[2] == "push-configs")) {
    r.task_id = s[1];
    r.config_id = s[3];
    if (get)
      r.method = A2aMethod::GetTaskPushNotificationConfig;
    else if (method == "DELETE")
      r.method = A2aMethod::DeleteTaskPushNotificationConfig;
  }
  return r;
}

// What a request is read from.
struct RestCall {
  // These are references into the frame of serve_rest, which stays suspended while the method is
  // served. A RestCall must not be kept beyond that call.
  const Request& req;
  const Target& target;
  const Route& route;
  const std::string& tenant;
};

template <class Req>
A2aServerResult<Req> body_of(const Request& req) {
  Req out;
  // An absent body is not an error: it gives the default message, and judging missing fields is
  // left to the handler.
  if (req.body.empty()) return out;
  if (auto parsed = message_from_json(req.body, out); !parsed) {
    return std::unexpected(
        A2aServerError{A2aErrorKind::InvalidParams, "Invalid JSON payload: " + parsed.error()});
  }
  return out;
}

template <class T>
using As = std::type_identity<T>;
template <class T, class... U>
concept OneOf = (std::is_same_v<T, U> || ...);

// rest_request: the method's request, by the class of its request (SendMessage and
// SendStreamingMessage share theirs).
A2aServerResult<pb::SendMessageRequest> rest_request(As<pb::SendMessageRequest>,
                                                     const RestCall& c) {
  auto request = body_of<pb::SendMessageRequest>(c.req);
  // A tenant in the path replaces the one in the body; without one in the path, the body's tenant
  // stands.
  if (request && !c.tenant.empty()) request->set_tenant(c.tenant);
  return request;
}

A2aServerResult<pb::ListTasksRequest> rest_request(As<pb::ListTasksRequest>, const RestCall& c) {
  pb::ListTasksRequest request;
  request.set_tenant(c.tenant);
  if (auto v = c.target.param("contextId")) request.set_context_id(*v);
  if (auto v = c.target.param("status")) {
    pb::TaskState state;
    // The state's name is tried first, then its number, which must also be a defined value because
    // the cast checks nothing. An empty "status=" fails both and is refused, unlike an empty
    // pageSize, which is ignored.
    if (pb::TaskState_Parse(*v, &state)) {
      request.set_status(state);
    } else if (auto n = parse_int(*v); n && pb::TaskState_IsValid(*n)) {
      request.set_status(static_cast<pb::TaskState>(*n));
    } else {
      return std::unexpected(
          A2aServerError{A2aErrorKind::InvalidParams, "Invalid status filter: " + *v});
    }
  }
  if (auto v = c.target.param("pageSize"); v && !v->empty()) {
    auto n = parse_int(*v);
    if (!n)
      return std::unexpected(
          A2aServerError{A2aErrorKind::InvalidParams, "pageSize must be a valid integer"});
    // Only the int32 form is checked here; a zero or negative size passes on unchanged.
    request.set_page_size(*n);
  }
  if (auto v = c.target.param("pageToken")) request.set_page_token(*v);
  return request;
}

A2aServerResult<pb::GetTaskRequest> rest_request(As<pb::GetTaskRequest>, const RestCall& c) {
  pb::GetTaskRequest request;
  request.set_tenant(c.tenant);
  request.set_id(c.route.task_id);
  auto length = c.target.param("historyLength");
  // The second spelling is read only when the first is absent. An empty "historyLength=" counts as
  // present and is refused as a non-integer.
  if (!length) length = c.target.param("history_length");
  if (length) {
    auto n = parse_int(*length);
    if (!n || *n < 0)
      return std::unexpected(A2aServerError{A2aErrorKind::InvalidParams,
                                            "historyLength must be a non-negative integer"});
    request.set_history_length(*n);
  }
  return request;
}

// CancelTask and SubscribeToTask: the task the path names.
template <OneOf<pb::CancelTaskRequest, pb::SubscribeToTaskRequest> Req>
A2aServerResult<Req> rest_request(As<Req>, const RestCall& c) {
  Req request;
  request.set_tenant(c.tenant);
  request.set_id(c.route.task_id);
  return request;
}

A2aServerResult<pb::TaskPushNotificationConfig> rest_request(As<pb::TaskPushNotificationConfig>,
                                                             const RestCall& c) {
  auto request = body_of<pb::TaskPushNotificationConfig>(c.req);
  // The task id in the path wins over whatever the body names.
  if (request) request->set_task_id(c.route.task_id);
  return request;
}

A2aServerResult<pb::ListTaskPushNotificationConfigsRequest> rest_request(
    As<pb::ListTaskPushNotificationConfigsRequest>, const RestCall& c) {
  pb::ListTaskPushNotificationConfigsRequest request;
  request.set_tenant(c.tenant);
  request.set_task_id(c.route.task_id);
  return request;
}

// GetTaskPushNotificationConfig and DeleteTaskPushNotificationConfig: the task and the config
// the path names.
template <
    OneOf<pb::GetTaskPushNotificationConfigRequest, pb::DeleteTaskPushNotificationConfigRequest>
        Req>
A2aServerResult<Req> rest_request(As<Req>, const RestCall& c) {
  // Here id is the config and task_id its task, whereas in the cancel and subscribe requests above
  // id is the task itself.
  Req request;
  request.set_tenant(c.tenant);
  request.set_task_id(c.route.task_id);
  request.set_id(c.route.config_id);
  return request;
}

A2aServerResult<pb::GetExtendedAgentCardRequest> rest_request(As<pb::GetExtendedAgentCardRequest>,
                                                              const RestCall& c) {
  pb::GetExtendedAgentCardRequest request;
  request.set_tenant(c.tenant);
  return request;
}

// The status of a successful answer with a body: 201 for a created config, 200 otherwise.
constexpr int rest_success_status(A2aMethod method) {
  return method == A2aMethod::CreateTaskPushNotificationConfig ? 201 : 200;
}

// One method of the table: its request read, the handler's answer as the body (204 without
// one), or the events of a streaming method.
template <class Row>
asio::awaitable<void> serve_rest_method(a2a::A2aRequestHandler& handler, const RestCall& c,
                                        a2a::A2aCallInfo call, Responder& res) {
  // The empty As tag picks the rest_request overload from the row's request class alone. A request
  // that cannot be read is answered here and the handler is not called.
  auto request = rest_request(As<typename Row::Request>{}, c);
  if (!request) {
    co_await rest_error(res, request.error());
    co_return;
  }
  auto answer = co_await a2a::call_handler<Row>(handler, std::move(*request), std::move(call));
  if (!answer) {
    co_await rest_error(res, answer.error());
    co_return;
  }
  if constexpr (Row::kStreaming) {
    // A failure before the first event was answered above with its own HTTP status; the second
    // callback formats errors for the relay. The stream belongs to answer, which lives in this
    // frame until the relay is done.
    co_await relay_events(
        res, **answer, [](const std::string& json) { return json; },
        [](const A2aServerError& e) { return rest_error_body(e); });
  } else if constexpr (std::is_void_v<typename Row::Response>) {
    Response r;
    r.status = 204;
    co_await res.respond(std::move(r));
  } else {
    std::string body = message_to_json(*answer);
    co_await respond_json(res, rest_success_status(Row::kMethod), kA2aJson, std::move(body));
  }
}

using RestMethod = asio::awaitable<void> (*)(a2a::A2aRequestHandler&, const RestCall&,
                                             a2a::A2aCallInfo, Responder&);
// Holds one instantiation of serve_rest_method per row. serve_rest indexes it with the numeric
// value of A2aMethod, so the entries must stand in the order of that enum.
constexpr auto kRestMethods = a2a::make_method_table<RestMethod>(
    [](auto row) -> RestMethod { return &serve_rest_method<decltype(row)>; });

}  // namespace

// Answers one request in fixed steps: body type, route, protocol version, then the method itself.
// The first step that fails sends its error and ends the call, so an unknown route is reported
// before a bad version.
asio::awaitable<void> serve_rest(a2a::A2aRequestHandler& handler, Request& req, Responder& res) {
  Target target = parse_target(req.target);
  if (!req.body.empty()) {
    // A body without a content type is let through. Reading the header below relies on media_type
    // giving a value only when that header exists.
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
  Route route = match_route(req.method, target.segments);
  // The tenant is tried only after the plain reading fails. GET "/acme/tasks" matches nothing at
  // first, then "acme" becomes the tenant and "tasks" lists tasks. GET "/tasks/tasks" already
  // matches as the task "tasks", so there the first segment is not taken as a tenant.
  if (!route.method && target.segments.size() > 1) {
    tenant = target.segments.front();
    target.segments.erase(target.segments.begin());
    route = match_route(req.method, target.segments);
  }
  // A known path with the wrong HTTP method also ends here and gets the same answer as an unknown
  // path.
  if (!route.method) {
    {
      const A2aServerError e{A2aErrorKind::MethodNotFound, "no such route"};
      co_await rest_error(res, e);
    }
    co_return;
  }
  if (auto bad = check_a2a_version(net::http::header(req.headers, "a2a-version"))) {
    co_await rest_error(res, *bad);
    co_return;
  }
  a2a::A2aCallInfo call = http_call_info("HTTP+JSON", req, res);
  const RestCall c{req, target, route, tenant};
  co_await kRestMethods[static_cast<std::size_t>(*route.method)](handler, c, std::move(call), res);
}

}  // namespace parlanx::korvo_a2a
