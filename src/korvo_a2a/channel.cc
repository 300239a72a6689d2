/*
 * Turns A2A requests into gRPC, JSON-RPC or HTTP+JSON exchanges and turns the answers back into
 * protobuf messages or an A2aError. A locator's binding picks the transport: the HTTP ones are
 * built without contacting the peer, while a gRPC channel has to be connected first. A typed form
 * such as get_task goes through typed_call into the virtual call, so on an A2AChannel it passes
 * the access policy before it reaches the wrapped transport. The HTTP transports share one sending
 * routine that reports what came back without judging its status; each binding then sorts out
 * status, envelope and body itself.
 */
#include "korvo_a2a/channel.h"

#include <fmt/format.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <boost/asio/this_coro.hpp>

#include "a2a/proto/a2a.pb.h"
#include "common/text.h"
#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/http/client.h"
#include "net/tls/context.h"

namespace parlanx::korvo_a2a {

namespace asio = boost::asio;
namespace gp = google::protobuf;
using a2a::A2aMethod;
using a2a::method_name;

namespace {

// Shorthand for failures that have no A2aError kind of their own here, such as undecodable
// answers, bad statuses and id mismatches; what went wrong is told by the text alone.
A2aError internal(std::string message) {
  return A2aError::internal(std::move(message));
}

// Uses protobuf's JSON mapping with default options, so field names come out in lowerCamelCase and
// unset fields are left out. Also serves to print a generic Value, which is how a JSON-RPC result
// gets back into text.
std::string to_json(const gp::Message& message) {
  std::string out;
  gp::util::JsonPrintOptions options;
  (void)gp::util::MessageToJsonString(message, &out, options);
  return out;
}

// Fills the caller's message in place. After an error its content must not be used; typed_call
// keeps to this by returning the response only on success.
A2aResult<void> from_json(std::string_view json, gp::Message& message) {
  gp::util::JsonParseOptions options;
  // A peer may send fields that the generated classes do not have; without this option one such
  // field would fail the whole answer.
  options.ignore_unknown_fields = true;
  auto status = gp::util::JsonStringToMessage(std::string(json), &message, options);
  if (!status.ok()) {
    return std::unexpected(internal("invalid A2A response: " + std::string(status.message())));
  }
  return {};
}

// ---- gRPC binding ----

class GrpcTransport final : public A2aTransport {
 public:
  explicit GrpcTransport(net::grpc::Channel channel) : channel_(std::move(channel)) {}

  // Request and response travel as binary protobuf, and each parameter becomes one metadata entry.
  asio::awaitable<A2aResult<void>> call(A2aMethod method, const gp::Message& request,
                                        gp::Message& response, const CallParams& params) override {
    net::grpc::CallOptions options;
    for (const auto& [name, value] : params) {
      std::string lower;
      // HTTP/2 requires lower-case field names, so "X-Trace" is sent as "x-trace". Only A to Z are
      // changed, independent of the locale; values stay as they are.
      for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      options.metadata.emplace_back(std::move(lower), value);
    }
    // gRPC addresses a method by a path of the form /service/method, where the service is the
    // fully qualified name.
    std::string path =
        "/" + std::string(a2a::kA2aServiceName) + "/" + std::string(method_name(method));
    std::string body = request.SerializeAsString();
    auto result = co_await channel_.unary(std::move(path), std::move(body), std::move(options));
    if (!result) {
      // The status message is preferred, and the name of the code stands in when the peer gave no
      // text, so the error is not left blank. The numeric code itself is not passed on.
      const auto& status = result.error();
      co_return std::unexpected(internal(status.message.empty()
                                             ? std::string(net::grpc::code_name(status.code))
                                             : status.message));
    }
    // A reply of zero bytes is valid protobuf: it decodes to a response with no field set, not to
    // an error.
    if (!response.ParseFromString(result->message)) {
      co_return std::unexpected(internal("invalid A2A response: undecodable protobuf message"));
    }
    co_return A2aResult<void>{};
  }

  asio::awaitable<A2aResult<void>> close() override {
    // The connection's tasks have ended when the close completes: nothing outlives the channel.
    co_await channel_.shutdown();
    co_return A2aResult<void>{};
  }

 private:
  net::grpc::Channel channel_;
};

// ---- HTTP bindings ----

// A fresh client per call: the connection is opened on the caller's executor, with TLS for
// https URLs against the system's roots.
class HttpTransportBase : public A2aTransport {
 protected:
  // The context is present exactly when the locator's URL is https, as http_tls decides; send
  // relies on that to choose its connector.
  explicit HttpTransportBase(std::optional<net::tls::TlsContext> tls) : tls_(std::move(tls)) {}

  // An error here means that the exchange itself failed. Statuses are left to the callers, which
  // each check for 200 to 299, because a JSON-RPC error object has to be read before the status is
  // considered.
  asio::awaitable<std::expected<net::http::Response, A2aError>> send(std::string url,
                                                                     net::http::Request request,
                                                                     const CallParams& params) {
    auto ex = co_await asio::this_coro::executor;
    auto connector = net::make_tcp_connector(ex);
    if (tls_) {
      // TLS is layered over the TCP connector and applied by the URL's scheme. The stored context
      // is passed by reference to the member, which stays in place for later calls.
      connector = net::make_tls_connector(std::move(connector), *tls_, std::nullopt,
                                          net::TlsWhen::ByScheme);
    }
    net::http::Client client(std::move(connector));
    // Parameters are added after the headers that the binding has set; they do not replace one of
    // the same name.
    for (const auto& p : params) request.headers.push_back(p);
    auto response = co_await client.request(std::move(url), std::move(request));
    if (!response) co_return std::unexpected(A2aError{A2aError::HttpRequest{response.error()}});
    co_return std::move(*response);
  }

  // Nothing to shut down: the client lives only as long as one send, so no connection is held
  // between calls.
  asio::awaitable<A2aResult<void>> close() override { co_return A2aResult<void>{}; }

 private:
  std::optional<net::tls::TlsContext> tls_;  // only for https URLs
};

// Gives the text for an answer outside 200 to 299. The first argument names the request in the
// fallback: the method for JSON-RPC, the path for HTTP+JSON. Status 404 with reason "Not Found"
// for /tasks/7 and no usable error body gives "HTTP error for /tasks/7: 404 Not Found".
std::string http_failure(std::string_view what, const net::http::Response& response) {
  // An error body {"error": {"message": ...}} names the peer's error; anything else is shown by
  // its status.
  gp::Struct body;
  gp::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  if (gp::util::JsonStringToMessage(response.body, &body, options).ok()) {
    auto it = body.fields().find("error");
    if (it != body.fields().end() && it->second.has_struct_value()) {
      const auto& fields = it->second.struct_value().fields();
      auto m = fields.find("message");
      // An empty message would tell the reader nothing, so it falls through to the status line as
      // a missing one does.
      if (m != fields.end() && m->second.has_string_value() && !m->second.string_value().empty()) {
        return m->second.string_value();
      }
    }
  }
  return fmt::format("HTTP error for {}: {} {}", what, response.status, response.reason);
}

class JsonRpcTransport final : public HttpTransportBase {
 public:
  JsonRpcTransport(std::string url, std::optional<net::tls::TlsContext> tls)
      : HttpTransportBase(std::move(tls)), url_(std::move(url)) {}

  asio::awaitable<A2aResult<void>> call(A2aMethod method, const gp::Message& request,
                                        gp::Message& response, const CallParams& params) override {
    // Ids start at 1 and grow by one per call. The local copy lives in the coroutine frame, so the
    // reply is compared with this call's id even if another call has raised the counter during the
    // wait.
    const std::uint64_t id = ++next_id_;
    net::http::Request http;
    http.method = "POST";
    http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // Doubled braces are fmt's escape for literal ones. The params are JSON text already and
    // therefore stand without quotes; the id is written as a number, which the check on the reply
    // depends on.
    http.body = fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})",
                            method_name(method), to_json(request), id);
    std::string url = url_;
    auto answer = co_await send(std::move(url), std::move(http), params);
    if (!answer) co_return std::unexpected(answer.error());

    gp::Struct envelope;
    gp::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    const bool parsed = gp::util::JsonStringToMessage(answer->body, &envelope, options).ok();
    // The status decides how an unreadable body is reported: an HTML page sent with 502 becomes an
    // HTTP failure naming 502, while the same page with 200 is called an invalid JSON-RPC
    // response.
    if (!parsed) {
      if (answer->status < 200 || answer->status > 299) {
        co_return std::unexpected(internal(http_failure(method_name(method), *answer)));
      }
      co_return std::unexpected(internal("invalid JSON-RPC response: not a JSON object"));
    }
    const auto& fields = envelope.fields();
    // A reply answers this request only when it carries its id; an error reply may also carry
    // null, JSON-RPC's id for a request whose id the server could not read.
    auto i = fields.find("id");
    // A Struct holds numbers as doubles, hence the cast; it is exact up to 2^53. An id sent back
    // as the string "1" does not match the number 1.
    const bool same_id = i != fields.end() && i->second.has_number_value() &&
                         i->second.number_value() == static_cast<double>(id);
    const bool null_id = i != fields.end() && i->second.has_null_value();
    // Looked at before the HTTP status, so that an error object delivered with, say, status 500
    // keeps its own code and message instead of being reduced to a status line.
    if (auto e = fields.find("error"); e != fields.end()) {
      if (!same_id && !null_id)
        co_return std::unexpected(internal("invalid JSON-RPC response: id mismatch"));
      // These defaults stand for whatever the error object lacks: code and message are taken over
      // separately, each only if it has the expected JSON type.
      A2aError::Protocol error{A2aError::kInternal, "JSON-RPC error without message", std::nullopt};
      if (e->second.has_struct_value()) {
        const auto& ef = e->second.struct_value().fields();
        if (auto c = ef.find("code"); c != ef.end() && c->second.has_number_value()) {
          error.code = static_cast<int>(c->second.number_value());
        }
        if (auto m = ef.find("message"); m != ef.end() && m->second.has_string_value()) {
          error.message = m->second.string_value();
        }
      }
      co_return std::unexpected(A2aError{std::move(error)});
    }
    if (answer->status < 200 || answer->status > 299) {
      co_return std::unexpected(internal(http_failure(method_name(method), *answer)));
    }
    auto r = fields.find("result");
    if (r == fields.end()) {
      co_return std::unexpected(internal("invalid JSON-RPC response: no result"));
    }
    // Stricter than for errors: a null id is not accepted with a result, since a server that
    // produced a result must have read the request's id.
    if (!same_id) co_return std::unexpected(internal("invalid JSON-RPC response: id mismatch"));
    // The envelope was parsed as a generic Struct, so the result is printed to JSON again and
    // parsed into the method's own response class.
    co_return from_json(to_json(r->second), response);
  }

 private:
  std::string url_;
  std::uint64_t next_id_ = 0;
};

std::string percent_encode_segment(std::string_view text) {
  return common::text::percent_encoded(text, common::text::PercentKeep::Unreserved);
}

// Maps each method to a path, and where needed a query or body, below the base URL. Asking for
// task "a/b" of tenant "acme" with history length 5 gives /acme/tasks/a%2Fb?historyLength=5 after
// the base.
class HttpJsonTransport final : public HttpTransportBase {
 public:
  HttpJsonTransport(std::string base_url, std::optional<net::tls::TlsContext> tls)
      : HttpTransportBase(std::move(tls)), base_(std::move(base_url)) {}

  asio::awaitable<A2aResult<void>> call(A2aMethod method, const gp::Message& request,
                                        gp::Message& response, const CallParams& params) override {
    net::http::Request http;
    http.headers = {{"Accept", "application/json"}};
    std::string path;
    std::string tenant;
    // The casts below are unchecked: the request must be of the class that belongs to the method,
    // as the typed forms of A2aTransport ensure. Cases that do not set http.method keep the
    // default of Request.
    switch (method) {
      case A2aMethod::SendMessage: {
        const auto& r = static_cast<const pb::SendMessageRequest&>(request);
        tenant = r.tenant();
        path = "/message:send";
        http.method = "POST";
        http.body = to_json(request);
        http.headers.emplace_back("Content-Type", "application/json");
        break;
      }
      case A2aMethod::GetTask: {
        const auto& r = static_cast<const pb::GetTaskRequest&>(request);
        tenant = r.tenant();
        // Encoding keeps the id within one path segment; a slash or question mark in it would
        // otherwise change the route.
        path = "/tasks/" + percent_encode_segment(r.id());
        if (r.has_history_length()) path += "?historyLength=" + std::to_string(r.history_length());
        break;
      }
      case A2aMethod::CancelTask: {
        const auto& r = static_cast<const pb::CancelTaskRequest&>(request);
        tenant = r.tenant();
        // The suffix is added after encoding, so its colon stays literal while one inside the id
        // is escaped.
        path = "/tasks/" + percent_encode_segment(r.id()) + ":cancel";
        http.method = "POST";
        break;
      }
      case A2aMethod::ListTasks: {
        const auto& r = static_cast<const pb::ListTasksRequest&>(request);
        tenant = r.tenant();
        std::string query;
        // The first parameter is introduced by "?", later ones by "&": context "c1" and page size
        // 20 give ?contextId=c1&pageSize=20. With no filter set the query stays empty and the path
        // is plain /tasks.
        auto add = [&](std::string_view key, const std::string& value) {
          query += query.empty() ? "?" : "&";
          query += std::string(key) + "=" + percent_encode_segment(value);
        };
        if (!r.context_id().empty()) add("contextId", r.context_id());
        if (r.status() != pb::TASK_STATE_UNSPECIFIED) add("status", pb::TaskState_Name(r.status()));
        // Presence is tested rather than the value, so an explicit 0 is sent and an unset field is
        // not.
        if (r.has_page_size()) add("pageSize", std::to_string(r.page_size()));
        if (!r.page_token().empty()) add("pageToken", r.page_token());
        if (r.has_history_length()) add("historyLength", std::to_string(r.history_length()));
        if (r.has_include_artifacts())
          add("includeArtifacts", r.include_artifacts() ? "true" : "false");
        path = "/tasks" + query;
        break;
      }
      case A2aMethod::GetExtendedAgentCard: {
        tenant = static_cast<const pb::GetExtendedAgentCardRequest&>(request).tenant();
        path = "/extendedAgentCard";
        break;
      }
      default:
        // No typed form of A2aTransport calls another method.
        co_return std::unexpected(
            internal("no HTTP+JSON route for A2A method " + std::string(method_name(method))));
    }
    // Prefixed once for all routes. An empty tenant adds nothing, which avoids a path beginning
    // with two slashes.
    if (!tenant.empty()) path = "/" + percent_encode_segment(tenant) + path;
    std::string url = base_ + path;
    auto answer = co_await send(std::move(url), std::move(http), params);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) {
      co_return std::unexpected(internal(http_failure(path, *answer)));
    }
    co_return from_json(answer->body, response);
  }

 private:
  std::string base_;
};

// The TLS settings of an https URL: the system's roots, nothing else. A plain http URL needs
// none, so loading the roots is skipped.
std::expected<std::optional<net::tls::TlsContext>, A2aError> http_tls(std::string_view url) {
  // An empty optional inside a successful result: no TLS is needed, which is different from
  // failing to load the roots.
  if (!url.starts_with("https://")) return std::nullopt;
  net::tls::ClientOptions options;
  auto context = net::tls::make_client_context(options);
  if (!context) return std::unexpected(A2aError{A2aError::HttpClient{context.error()}});
  return std::move(*context);
}

bool starts_with_https(std::string_view text) {
  return text.starts_with("https://");
}

}  // namespace

// All three conditions must hold: a DID without authentication is refused, and so is an
// authenticated context whose DID is missing or empty.
std::expected<void, AccessError> RequireDidPolicy::authorize(const A2aCallContext& context) const {
  if (context.authenticated && context.did && !context.did->empty()) return {};
  return std::unexpected(AccessError::NotAuthorized);
}

namespace {
// Owns the response in its coroutine frame and hands it out only when the call succeeded. Request
// and params are held by reference across the suspension, so the caller must keep them alive until
// the awaitable has finished.
template <class Response>
asio::awaitable<A2aResult<Response>> typed_call(A2aTransport& transport, A2aMethod method,
                                                const gp::Message& request,
                                                const CallParams& params) {
  Response response;
  auto result = co_await transport.call(method, request, response, params);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return response;
}
}  // namespace

// This and the typed forms below are plain functions returning a lazy awaitable: nothing is sent
// until it is awaited. Because the call made on *this is virtual, a derived class need only
// implement call.
asio::awaitable<A2aResult<pb::SendMessageResponse>> A2aTransport::send_message(
    const pb::SendMessageRequest& request, const CallParams& params) {
  return typed_call<pb::SendMessageResponse>(*this, A2aMethod::SendMessage, request, params);
}
asio::awaitable<A2aResult<pb::Task>> A2aTransport::get_task(const pb::GetTaskRequest& request,
                                                            const CallParams& params) {
  return typed_call<pb::Task>(*this, A2aMethod::GetTask, request, params);
}
asio::awaitable<A2aResult<pb::Task>> A2aTransport::cancel_task(const pb::CancelTaskRequest& request,
                                                               const CallParams& params) {
  return typed_call<pb::Task>(*this, A2aMethod::CancelTask, request, params);
}
asio::awaitable<A2aResult<pb::ListTasksResponse>> A2aTransport::list_tasks(
    const pb::ListTasksRequest& request, const CallParams& params) {
  return typed_call<pb::ListTasksResponse>(*this, A2aMethod::ListTasks, request, params);
}
asio::awaitable<A2aResult<pb::AgentCard>> A2aTransport::get_extended_agent_card(
    const pb::GetExtendedAgentCardRequest& request, const CallParams& params) {
  return typed_call<pb::AgentCard>(*this, A2aMethod::GetExtendedAgentCard, request, params);
}

// Transport and policy must both be non-null: admit, call and close dereference them without a
// test.
A2AChannel::A2AChannel(A2aCallContext context, std::unique_ptr<A2aTransport> transport,
                       std::shared_ptr<const A2aAccessPolicy> policy)
    : context_(std::move(context)), transport_(std::move(transport)), policy_(std::move(policy)) {}

namespace {

using TransportResult = A2aResult<std::unique_ptr<A2aTransport>>;

// The checks and transports that need no connection. nullptr with no error: a gRPC endpoint
// that connect() still has to reach.
TransportResult prepare_transport(const A2aLocator& locator) {
  switch (locator.binding) {
    // This binding has no transport here, so such a locator is turned down before any connection
    // is tried.
    case A2aBinding::Kova:
      return std::unexpected(A2aError{A2aError::KovaLocator{}});
    case A2aBinding::Grpc: {
      if (starts_with_https(locator.text)) {
        return std::unexpected(A2aError{A2aError::GrpcOverHttps{}});
      }
      // Parsed only to report a malformed endpoint as its own error; the target is then dropped,
      // and connect passes the locator's text on.
      auto target = net::Target::from_uri(locator.text);
      if (!target) return std::unexpected(A2aError{A2aError::GrpcEndpoint{target.error()}});
      return nullptr;
    }
    case A2aBinding::JsonRpc:
    case A2aBinding::HttpJson: {
      auto tls = http_tls(locator.text);
      if (!tls) return std::unexpected(std::move(tls.error()));
      if (locator.binding == A2aBinding::JsonRpc) {
        // The URL is used exactly as given, as it is the complete address of the endpoint and no
        // path is appended.
        return std::make_unique<JsonRpcTransport>(locator.text, std::move(*tls));
      }
      std::string base = locator.text;
      while (base.ends_with('/')) base.pop_back();
      return std::make_unique<HttpJsonTransport>(std::move(base), std::move(*tls));
    }
  }
  // Reached only if the binding holds a value outside the cases above, each of which returns.
  return std::unexpected(internal("unknown A2A binding"));
}

}  // namespace

// Results are built in named variables before co_return: g++ 12 mishandles temporaries of
// class type in a co_return expression.
asio::awaitable<A2aResult<A2AChannel>> A2AChannel::connect(
    A2aLocator locator, A2aCallContext context, std::shared_ptr<const A2aAccessPolicy> policy) {
  TransportResult transport = prepare_transport(locator);
  // The first test must come first: an error holds no pointer to compare. Only the gRPC case
  // yields success with a null pointer, and this block replaces it with either a connected
  // transport or an error, so no channel is built around null.
  if (transport && *transport == nullptr) {
    auto ex = co_await asio::this_coro::executor;
    auto connector = net::make_tcp_connector(ex);
    std::string uri = locator.text;
    net::grpc::ChannelOptions options;
    auto channel = co_await net::grpc::Channel::connect(std::move(connector), std::move(uri),
                                                        std::move(options));
    if (channel) {
      transport = std::make_unique<GrpcTransport>(std::move(*channel));
    } else {
      transport = std::unexpected(A2aError{A2aError::GrpcConnect{channel.error()}});
    }
  }
  // Failures of the preparation and of the gRPC connection meet here, and both leave as the error
  // of the channel's result type.
  if (!transport) {
    A2aResult<A2AChannel> failed(std::unexpect, std::move(transport.error()));
    co_return failed;
  }
  A2aResult<A2AChannel> connected(std::in_place, std::move(context), std::move(*transport),
                                  std::move(policy));
  co_return connected;
}

// Asks the policy afresh each time instead of remembering an answer, and wraps its AccessError as
// Refused, so callers can tell a refusal from a failure of the peer.
A2aResult<void> A2AChannel::admit() const {
  auto allowed = policy_->authorize(context_);
  if (!allowed) {
    return std::unexpected(A2aError{A2aError::Refused{allowed.error()}});
  }
  return {};
}

asio::awaitable<A2aResult<void>> A2AChannel::call(A2aMethod method, const gp::Message& request,
                                                  gp::Message& response, const CallParams& params) {
  // On a refusal the transport is not touched and the response stays as the caller passed it.
  if (auto allowed = admit(); !allowed) co_return allowed;
  co_return co_await transport_->call(method, request, response, params);
}

asio::awaitable<A2aResult<void>> A2AChannel::close() {
  // Closing needs admission like a call does; when it is refused, the transport's close does not
  // run.
  if (auto allowed = admit(); !allowed) co_return allowed;
  co_return co_await transport_->close();
}

// Works on its own copy of the message and returns it. Missing metadata is created on the way, and
// other metadata entries are kept.
pb::Message with_destination_did(pb::Message message, std::string_view did) {
  (*message.mutable_metadata()->mutable_fields())[std::string(kDestinationDidKey)].set_string_value(
      std::string(did));
  return message;
}

// Metadata that is missing, lacks the key, or holds a value that is not a string or is empty all
// count as no destination. So an empty DID stored by with_destination_did reads back as nullopt.
std::optional<std::string> destination_did(const pb::Message& message) {
  if (!message.has_metadata()) return std::nullopt;
  const auto& fields = message.metadata().fields();
  auto it = fields.find(std::string(kDestinationDidKey));
  if (it == fields.end() || !it->second.has_string_value() || it->second.string_value().empty()) {
    return std::nullopt;
  }
  return it->second.string_value();
}

}  // namespace parlanx::korvo_a2a
