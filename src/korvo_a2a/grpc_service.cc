#include "korvo_a2a/grpc_service.h"

#include <google/protobuf/empty.pb.h>

#include "korvo_a2a/proto/a2a.pb.h"

namespace parlanx::korvo_a2a {

namespace asio = boost::asio;
using net::grpc::Code;
using net::grpc::ServerCall;
using net::grpc::Status;

namespace {

A2aCallInfo call_info(const ServerCall& call) {
  A2aCallInfo info;
  info.binding = "GRPC";
  info.peer = call.head().remote_address;
  info.params = call.head().metadata;
  return info;
}

std::optional<A2aServerError> check_version(const ServerCall& call) {
  auto version = net::grpc::metadata_get(call.head().metadata, "a2a-version");
  if (!version || *version == "1.0" || *version == "1") return std::nullopt;
  return A2aServerError{A2aErrorKind::VersionNotSupported,
                        "The requested A2A protocol version '" + std::string(*version) +
                            "' is not supported. Supported versions: 1.0"};
}

template <class Req>
A2aServerResult<Req> decode(const std::string& bytes) {
  Req request;
  if (!request.ParseFromString(bytes)) {
    return std::unexpected(
        A2aServerError{A2aErrorKind::InvalidParams, "the request is not a valid protobuf message"});
  }
  return request;
}

// A unary method: `fn` maps the decoded request to the handler's answer.
template <class Req, class Fn>
net::grpc::MethodHandler unary(std::shared_ptr<A2aRequestHandler> handler, Fn fn) {
  return net::grpc::unary_handler(
      [handler, fn](std::string bytes,
                    ServerCall& call) -> asio::awaitable<std::expected<std::string, Status>> {
        if (auto bad = check_version(call)) co_return std::unexpected(to_grpc_status(*bad));
        auto request = decode<Req>(bytes);
        if (!request) co_return std::unexpected(to_grpc_status(request.error()));
        A2aCallInfo info = call_info(call);
        auto result = co_await fn(*handler, std::move(*request), std::move(info));
        if (!result) co_return std::unexpected(to_grpc_status(result.error()));
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*result)>, void>) {
          co_return google::protobuf::Empty().SerializeAsString();
        } else {
          co_return result->SerializeAsString();
        }
      });
}

// A server-streaming method: one request, then every event of the handler's stream.
template <class Req, class Fn>
net::grpc::MethodHandler streaming(std::shared_ptr<A2aRequestHandler> handler, Fn fn) {
  return [handler, fn](ServerCall& call) -> asio::awaitable<Status> {
    auto first = co_await call.read();
    if (!first) co_return first.error();
    if (!*first) co_return Status::with(Code::Internal, "Missing request message.");
    if (auto bad = check_version(call)) co_return to_grpc_status(*bad);
    auto request = decode<Req>(**first);
    if (!request) co_return to_grpc_status(request.error());
    A2aCallInfo info = call_info(call);
    auto stream = co_await fn(*handler, std::move(*request), std::move(info));
    if (!stream) co_return to_grpc_status(stream.error());
    while (auto event = co_await (*stream)->next()) {
      if (!co_await call.write(event->SerializeAsString()))
        co_return Status::with(Code::Cancelled, "call cancelled");
    }
    co_return Status{};
  };
}

std::string route(std::string_view method) {
  return "/" + std::string(kA2aServiceName) + "/" + std::string(method);
}

}  // namespace

void add_a2a_grpc_service(net::grpc::Router& router, std::shared_ptr<A2aRequestHandler> handler) {
  using H = A2aRequestHandler;
  router.add(route("SendMessage"),
             unary<pb::SendMessageRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.send_message(std::move(r), std::move(c));
             }));
  router.add(route("SendStreamingMessage"),
             streaming<pb::SendMessageRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.send_streaming_message(std::move(r), std::move(c));
             }));
  router.add(route("GetTask"), unary<pb::GetTaskRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.get_task(std::move(r), std::move(c));
             }));
  router.add(route("ListTasks"),
             unary<pb::ListTasksRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.list_tasks(std::move(r), std::move(c));
             }));
  router.add(route("CancelTask"),
             unary<pb::CancelTaskRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.cancel_task(std::move(r), std::move(c));
             }));
  router.add(route("SubscribeToTask"),
             streaming<pb::SubscribeToTaskRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.subscribe_to_task(std::move(r), std::move(c));
             }));
  router.add(route("CreateTaskPushNotificationConfig"),
             unary<pb::TaskPushNotificationConfig>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.create_task_push_notification_config(std::move(r), std::move(c));
             }));
  router.add(
      route("GetTaskPushNotificationConfig"),
      unary<pb::GetTaskPushNotificationConfigRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
        return h.get_task_push_notification_config(std::move(r), std::move(c));
      }));
  router.add(
      route("ListTaskPushNotificationConfigs"),
      unary<pb::ListTaskPushNotificationConfigsRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
        return h.list_task_push_notification_configs(std::move(r), std::move(c));
      }));
  router.add(
      route("DeleteTaskPushNotificationConfig"),
      unary<pb::DeleteTaskPushNotificationConfigRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
        return h.delete_task_push_notification_config(std::move(r), std::move(c));
      }));
  router.add(route("GetExtendedAgentCard"),
             unary<pb::GetExtendedAgentCardRequest>(handler, [](H& h, auto r, A2aCallInfo c) {
               return h.get_extended_agent_card(std::move(r), std::move(c));
             }));
}

}  // namespace parlanx::korvo_a2a
