#include "fabric/a2a_rpc/client.h"

#include <string_view>

#include "korvo_a2a/proto/a2a.pb.h"

namespace parlanx::fabric::a2a_rpc {

namespace asio = boost::asio;

namespace {

template <class Msg>
proto::Bytes encode_request(const Msg& m) {
  proto::Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), int(out.size()));
  return out;
}

// decode_reply_payload: one message of the named type, or -32603 "invalid {} payload: {}".
template <class Msg>
A2aRpcResult<Msg> decode_reply_payload(proto::Bytes payload, std::string_view type_name) {
  Msg m;
  if (!m.ParseFromArray(payload.data(), int(payload.size())))
    return std::unexpected(A2aRpcError{A2aRpcError::kInternal,
                                       "invalid " + std::string(type_name) +
                                           " payload: failed to decode Protobuf message",
                                       std::nullopt});
  return m;
}

template <class Resp, class Req>
asio::awaitable<A2aRpcResult<Resp>> unary(rpc::RpcChannel channel, std::string method,
                                          ServiceParams params, Req request,
                                          std::string_view reply_type) {
  // Taken by value: the operation may first run after its caller's arguments are gone.
  auto payload = encode_request(request);
  auto metadata = service_params_to_metadata(params);
  auto calling = channel.unary_call(std::string(kA2aService), std::move(method), std::move(payload),
                                    std::nullopt, std::move(metadata));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(rpc_error_to_a2a_error(reply.error()));
  if constexpr (std::is_void_v<Resp>) {
    co_return A2aRpcResult<void>{};
  } else {
    co_return decode_reply_payload<Resp>(std::move(*reply), reply_type);
  }
}

// The event stream of a streaming operation: its call starts at the first next().
class CallEventStream final : public A2aEventStream {
 public:
  CallEventStream(rpc::RpcChannel channel, std::string method, proto::Bytes payload,
                  std::optional<proto::MetadataMap> metadata)
      : channel_(std::move(channel)),
        method_(std::move(method)),
        payload_(std::move(payload)),
        metadata_(std::move(metadata)) {}

  asio::awaitable<std::optional<A2aRpcResult<pb::StreamResponse>>> next() override {
    if (finished_) co_return std::nullopt;
    if (!call_)
      call_.emplace(channel_.streaming_call(std::string(kA2aService), method_, std::move(payload_),
                                            std::nullopt, std::move(metadata_)));
    auto taking = call_->next();
    auto item = co_await std::move(taking);
    if (!item) {
      finished_ = true;
      call_.reset();
      co_return std::nullopt;
    }
    if (!*item) co_return A2aRpcResult<pb::StreamResponse>(std::unexpected(rpc_error_to_a2a_error(item->error())));
    auto decoded = decode_reply_payload<pb::StreamResponse>(std::move((*item)->payload), "StreamResponse");
    if (decoded && decoded->payload_case() == pb::StreamResponse::PAYLOAD_NOT_SET)
      co_return A2aRpcResult<pb::StreamResponse>(std::unexpected(
          A2aRpcError{A2aRpcError::kInternal, "empty StreamResponse payload", std::nullopt}));
    co_return decoded;
  }

 private:
  rpc::RpcChannel channel_;
  std::string method_;
  proto::Bytes payload_;
  std::optional<proto::MetadataMap> metadata_;
  std::optional<rpc::RpcCallStream> call_;
  bool finished_ = false;
};

}  // namespace

std::optional<proto::MetadataMap> service_params_to_metadata(const ServiceParams& params) {
  if (params.empty()) return std::nullopt;
  proto::MetadataMap m;
  for (const auto& [name, values] : params) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) joined += ", ";
      joined += values[i];
    }
    m.insert_or_assign(name, std::move(joined));
  }
  return m;
}

asio::awaitable<A2aRpcResult<pb::SendMessageResponse>> KovaRpcTransport::send_message(
    const ServiceParams& params, const pb::SendMessageRequest& request) const {
  auto calling = unary<pb::SendMessageResponse>(channel_, "SendMessage", params, request,
                                                "SendMessageResponse");
  auto reply = co_await std::move(calling);
  if (reply && reply->payload_case() == pb::SendMessageResponse::PAYLOAD_NOT_SET)
    co_return std::unexpected(
        A2aRpcError{A2aRpcError::kInternal, "empty SendMessageResponse payload", std::nullopt});
  co_return reply;
}

std::unique_ptr<A2aEventStream> KovaRpcTransport::send_streaming_message(
    const ServiceParams& params, const pb::SendMessageRequest& request) const {
  return std::make_unique<CallEventStream>(channel_, "SendStreamingMessage", encode_request(request),
                                           service_params_to_metadata(params));
}

asio::awaitable<A2aRpcResult<pb::Task>> KovaRpcTransport::get_task(
    const ServiceParams& params, const pb::GetTaskRequest& request) const {
  return unary<pb::Task>(channel_, "GetTask", params, request, "Task");
}

asio::awaitable<A2aRpcResult<pb::ListTasksResponse>> KovaRpcTransport::list_tasks(
    const ServiceParams& params, const pb::ListTasksRequest& request) const {
  return unary<pb::ListTasksResponse>(channel_, "ListTasks", params, request, "ListTasksResponse");
}

asio::awaitable<A2aRpcResult<pb::Task>> KovaRpcTransport::cancel_task(
    const ServiceParams& params, const pb::CancelTaskRequest& request) const {
  return unary<pb::Task>(channel_, "CancelTask", params, request, "Task");
}

std::unique_ptr<A2aEventStream> KovaRpcTransport::subscribe_to_task(
    const ServiceParams& params, const pb::SubscribeToTaskRequest& request) const {
  return std::make_unique<CallEventStream>(channel_, "SubscribeToTask", encode_request(request),
                                           service_params_to_metadata(params));
}

asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
KovaRpcTransport::create_task_push_notification_config(
    const ServiceParams& params, const pb::TaskPushNotificationConfig& request) const {
  return unary<pb::TaskPushNotificationConfig>(channel_, "CreateTaskPushNotificationConfig", params,
                                               request, "TaskPushNotificationConfig");
}

asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
KovaRpcTransport::get_task_push_notification_config(
    const ServiceParams& params, const pb::GetTaskPushNotificationConfigRequest& request) const {
  return unary<pb::TaskPushNotificationConfig>(channel_, "GetTaskPushNotificationConfig", params,
                                               request, "TaskPushNotificationConfig");
}

asio::awaitable<A2aRpcResult<pb::ListTaskPushNotificationConfigsResponse>>
KovaRpcTransport::list_task_push_notification_configs(
    const ServiceParams& params, const pb::ListTaskPushNotificationConfigsRequest& request) const {
  return unary<pb::ListTaskPushNotificationConfigsResponse>(
      channel_, "ListTaskPushNotificationConfigs", params, request,
      "ListTaskPushNotificationConfigsResponse");
}

asio::awaitable<A2aRpcResult<void>> KovaRpcTransport::delete_task_push_notification_config(
    const ServiceParams& params, const pb::DeleteTaskPushNotificationConfigRequest& request) const {
  return unary<void>(channel_, "DeleteTaskPushNotificationConfig", params, request, "");
}

asio::awaitable<A2aRpcResult<pb::AgentCard>> KovaRpcTransport::get_extended_agent_card(
    const ServiceParams& params, const pb::GetExtendedAgentCardRequest& request) const {
  return unary<pb::AgentCard>(channel_, "GetExtendedAgentCard", params, request, "AgentCard");
}

}  // namespace parlanx::fabric::a2a_rpc
