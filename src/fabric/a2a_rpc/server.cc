#include "fabric/a2a_rpc/server.h"

#include <string>
#include <utility>

#include "korvo_a2a/proto/a2a.pb.h"

namespace parlanx::fabric::a2a_rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDecodeFailure = "failed to decode Protobuf message";

// decode_request_payload: the payload as `Req`, or InvalidArgument "invalid {label} payload: {}".
template <class Req>
rpc::RpcResult<Req> decode_request_payload(const proto::Bytes& payload, std::string_view label) {
  Req request;
  if (!request.ParseFromArray(payload.data(), int(payload.size())))
    return std::unexpected(rpc::RpcError::rpc(
        rpc::RpcCode::InvalidArgument,
        "invalid " + std::string(label) + " payload: " + std::string(kDecodeFailure)));
  return request;
}

template <class Msg>
proto::Bytes encode_message(const Msg& m) {
  proto::Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), int(out.size()));
  return out;
}

// a2a_unary_handler: decode, call the operation with the call metadata, encode or map the error.
template <class Req, class Resp, class Op>
rpc::UnaryHandler a2a_unary_handler(std::shared_ptr<A2aRequestHandler> handler,
                                    std::string_view label, Op op) {
  return [handler = std::move(handler), label, op](
             proto::Bytes payload, rpc::RpcContext context) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
    auto keep = handler;  // the call's own reference
    auto decoded = decode_request_payload<Req>(payload, label);
    payload = {};
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    CallMetadata metadata = context.metadata;
    auto calling = op(*keep, std::move(*decoded), std::move(metadata));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(a2a_error_to_status(answer.error()));
    if constexpr (std::is_void_v<Resp>) {
      co_return proto::Bytes{0x00};
    } else {
      co_return encode_message(*answer);
    }
  };
}

// Relays an operation's event stream item by item, mapped for the response sender.
class MappedStream final : public rpc::ResponseStream {
 public:
  explicit MappedStream(std::unique_ptr<A2aEventStream> events) : events_(std::move(events)) {}
  asio::awaitable<std::optional<rpc::RpcResult<proto::Bytes>>> next() override {
    auto taking = events_->next();
    auto item = co_await std::move(taking);
    if (!item) co_return std::nullopt;
    co_return stream_item_to_payload(std::move(*item));
  }

 private:
  std::unique_ptr<A2aEventStream> events_;
};

// a2a_stream_handler: decode, open the operation's event stream, relay it.
template <class Req, class Op>
rpc::StreamHandler a2a_stream_handler(std::shared_ptr<A2aRequestHandler> handler,
                                      std::string_view label, Op op) {
  return [handler = std::move(handler), label, op](proto::Bytes payload, rpc::RpcContext context)
             -> asio::awaitable<rpc::RpcResult<std::unique_ptr<rpc::ResponseStream>>> {
    auto keep = handler;
    auto decoded = decode_request_payload<Req>(payload, label);
    payload = {};
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    CallMetadata metadata = context.metadata;
    auto opening = op(*keep, std::move(*decoded), std::move(metadata));
    auto events = co_await std::move(opening);
    if (!events) co_return std::unexpected(a2a_error_to_status(events.error()));
    co_return std::unique_ptr<rpc::ResponseStream>(std::make_unique<MappedStream>(std::move(*events)));
  };
}

}  // namespace

void register_a2a_service(std::shared_ptr<A2aRequestHandler> handler, rpc::RpcServer& server) {
  using H = A2aRequestHandler;
  const std::string svc(kA2aService);
  server.register_unary(svc, "SendMessage",
                        a2a_unary_handler<pb::SendMessageRequest, pb::SendMessageResponse>(
                            handler, "SendMessageRequest", [](H& h, auto r, CallMetadata m) {
                              return h.send_message(std::move(r), std::move(m));
                            }));
  server.register_unary_stream(svc, "SendStreamingMessage",
                               a2a_stream_handler<pb::SendMessageRequest>(
                                   handler, "SendMessageRequest", [](H& h, auto r, CallMetadata m) {
                                     return h.send_streaming_message(std::move(r), std::move(m));
                                   }));
  server.register_unary(svc, "GetTask",
                        a2a_unary_handler<pb::GetTaskRequest, pb::Task>(
                            handler, "GetTaskRequest", [](H& h, auto r, CallMetadata m) {
                              return h.get_task(std::move(r), std::move(m));
                            }));
  server.register_unary(svc, "ListTasks",
                        a2a_unary_handler<pb::ListTasksRequest, pb::ListTasksResponse>(
                            handler, "ListTasksRequest", [](H& h, auto r, CallMetadata m) {
                              return h.list_tasks(std::move(r), std::move(m));
                            }));
  server.register_unary(svc, "CancelTask",
                        a2a_unary_handler<pb::CancelTaskRequest, pb::Task>(
                            handler, "CancelTaskRequest", [](H& h, auto r, CallMetadata m) {
                              return h.cancel_task(std::move(r), std::move(m));
                            }));
  server.register_unary_stream(svc, "SubscribeToTask",
                               a2a_stream_handler<pb::SubscribeToTaskRequest>(
                                   handler, "SubscribeToTaskRequest", [](H& h, auto r, CallMetadata m) {
                                     return h.subscribe_to_task(std::move(r), std::move(m));
                                   }));
  server.register_unary(
      svc, "CreateTaskPushNotificationConfig",
      a2a_unary_handler<pb::TaskPushNotificationConfig, pb::TaskPushNotificationConfig>(
          handler, "TaskPushNotificationConfig", [](H& h, auto r, CallMetadata m) {
            return h.create_task_push_notification_config(std::move(r), std::move(m));
          }));
  server.register_unary(
      svc, "GetTaskPushNotificationConfig",
      a2a_unary_handler<pb::GetTaskPushNotificationConfigRequest, pb::TaskPushNotificationConfig>(
          handler, "GetTaskPushNotificationConfigRequest", [](H& h, auto r, CallMetadata m) {
            return h.get_task_push_notification_config(std::move(r), std::move(m));
          }));
  server.register_unary(
      svc, "ListTaskPushNotificationConfigs",
      a2a_unary_handler<pb::ListTaskPushNotificationConfigsRequest,
                        pb::ListTaskPushNotificationConfigsResponse>(
          handler, "ListTaskPushNotificationConfigsRequest", [](H& h, auto r, CallMetadata m) {
            return h.list_task_push_notification_configs(std::move(r), std::move(m));
          }));
  server.register_unary(svc, "GetExtendedAgentCard",
                        a2a_unary_handler<pb::GetExtendedAgentCardRequest, pb::AgentCard>(
                            handler, "GetExtendedAgentCardRequest", [](H& h, auto r, CallMetadata) {
                              return h.get_extended_agent_card(std::move(r));
                            }));
  server.register_unary(
      svc, "DeleteTaskPushNotificationConfig",
      a2a_unary_handler<pb::DeleteTaskPushNotificationConfigRequest, void>(
          handler, "DeleteTaskPushNotificationConfigRequest", [](H& h, auto r, CallMetadata m) {
            return h.delete_task_push_notification_config(std::move(r), std::move(m));
          }));
}

}  // namespace parlanx::fabric::a2a_rpc
