#pragma once
// KovaRpcTransport: the A2A client over KOVARPC. Every operation is one call of service
// "lf.a2a.v1.A2AService" on one RpcChannel to the remote agent, with the protobuf request as
// payload and the service parameters as metadata; failures come back as A2A errors. The two
// streaming operations give an event stream whose call starts at its first next().
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/a2a_rpc/server.h"
#include "fabric/rpc/channel.h"

namespace parlanx::fabric::a2a_rpc {

/// Service parameters: a name and its values.
using ServiceParams = std::map<std::string, std::vector<std::string>>;

/// service_params_to_metadata: values joined with ", "; nullopt when there are none.
std::optional<proto::MetadataMap> service_params_to_metadata(const ServiceParams& params);

class KovaRpcTransport {
 public:
  explicit KovaRpcTransport(rpc::RpcChannel channel) : channel_(std::move(channel)) {}

  /// send_message: -32603 "empty SendMessageResponse payload" when the reply holds neither a
  /// task nor a message.
  boost::asio::awaitable<A2aRpcResult<pb::SendMessageResponse>> send_message(
      const ServiceParams& params, const pb::SendMessageRequest& request) const;
  std::unique_ptr<A2aEventStream> send_streaming_message(const ServiceParams& params,
                                                         const pb::SendMessageRequest& request) const;
  boost::asio::awaitable<A2aRpcResult<pb::Task>> get_task(const ServiceParams& params,
                                                          const pb::GetTaskRequest& request) const;
  boost::asio::awaitable<A2aRpcResult<pb::ListTasksResponse>> list_tasks(
      const ServiceParams& params, const pb::ListTasksRequest& request) const;
  boost::asio::awaitable<A2aRpcResult<pb::Task>> cancel_task(
      const ServiceParams& params, const pb::CancelTaskRequest& request) const;
  std::unique_ptr<A2aEventStream> subscribe_to_task(const ServiceParams& params,
                                                    const pb::SubscribeToTaskRequest& request) const;
  boost::asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(const ServiceParams& params,
                                       const pb::TaskPushNotificationConfig& request) const;
  boost::asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(const ServiceParams& params,
                                    const pb::GetTaskPushNotificationConfigRequest& request) const;
  boost::asio::awaitable<A2aRpcResult<pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(
      const ServiceParams& params, const pb::ListTaskPushNotificationConfigsRequest& request) const;
  /// delete_task_push_notification_config reads nothing of the reply.
  boost::asio::awaitable<A2aRpcResult<void>> delete_task_push_notification_config(
      const ServiceParams& params, const pb::DeleteTaskPushNotificationConfigRequest& request) const;
  boost::asio::awaitable<A2aRpcResult<pb::AgentCard>> get_extended_agent_card(
      const ServiceParams& params, const pb::GetExtendedAgentCardRequest& request) const;
  /// release sends nothing.
  A2aRpcResult<void> release() const { return {}; }

 private:
  rpc::RpcChannel channel_;
};

}  // namespace parlanx::fabric::a2a_rpc
