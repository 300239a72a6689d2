#pragma once
// The A2A service (lf.a2a.v1.A2AService) served over KOVARPC: register_a2a_service binds its
// eleven methods to an RpcServer. Each method decodes its protobuf request, hands it with the
// call metadata to the A2aRequestHandler and encodes the answer (a stream of StreamResponse for
// the two streaming methods), or ends the call with the A2A error mapped to a status.
//
// A2aRequestHandler is what this layer calls: the listener implements it above.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fabric/a2a_rpc/error_map.h"
#include "fabric/proto/messages.h"
#include "fabric/rpc/server.h"

namespace lf::a2a::v1 {
class Task;
class AgentCard;
class StreamResponse;
class SendMessageRequest;
class SendMessageResponse;
class GetTaskRequest;
class ListTasksRequest;
class ListTasksResponse;
class CancelTaskRequest;
class SubscribeToTaskRequest;
class TaskPushNotificationConfig;
class GetTaskPushNotificationConfigRequest;
class ListTaskPushNotificationConfigsRequest;
class ListTaskPushNotificationConfigsResponse;
class DeleteTaskPushNotificationConfigRequest;
class GetExtendedAgentCardRequest;
}  // namespace lf::a2a::v1

namespace parlanx::fabric::a2a_rpc {

namespace pb = ::lf::a2a::v1;

inline constexpr std::string_view kA2aService = "lf.a2a.v1.A2AService";

/// The call metadata: a copy of the call's RpcContext metadata (the KOVARPC keys included).
using CallMetadata = proto::MetadataMap;

/// A2aEventStream: the events of a streaming method, in order; nullopt at the end.
class A2aEventStream {
 public:
  virtual ~A2aEventStream() = default;
  virtual boost::asio::awaitable<std::optional<A2aRpcResult<pb::StreamResponse>>> next() = 0;
};

/// A2aRequestHandler: one operation per A2A method. Operations may run concurrently.
class A2aRequestHandler {
 public:
  virtual ~A2aRequestHandler() = default;
  virtual boost::asio::awaitable<A2aRpcResult<pb::SendMessageResponse>> send_message(
      pb::SendMessageRequest request, CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<std::unique_ptr<A2aEventStream>>>
  send_streaming_message(pb::SendMessageRequest request, CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<pb::Task>> get_task(pb::GetTaskRequest request,
                                                                  CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<pb::ListTasksResponse>> list_tasks(
      pb::ListTasksRequest request, CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<pb::Task>> cancel_task(pb::CancelTaskRequest request,
                                                                     CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<std::unique_ptr<A2aEventStream>>> subscribe_to_task(
      pb::SubscribeToTaskRequest request, CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(pb::TaskPushNotificationConfig request,
                                       CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(pb::GetTaskPushNotificationConfigRequest request,
                                    CallMetadata metadata) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(pb::ListTaskPushNotificationConfigsRequest request,
                                      CallMetadata metadata) = 0;
  /// get_extended_agent_card takes no call metadata.
  virtual boost::asio::awaitable<A2aRpcResult<pb::AgentCard>> get_extended_agent_card(
      pb::GetExtendedAgentCardRequest request) = 0;
  virtual boost::asio::awaitable<A2aRpcResult<void>> delete_task_push_notification_config(
      pb::DeleteTaskPushNotificationConfigRequest request, CallMetadata metadata) = 0;
};

/// register_a2a_service registers the eleven methods, in the table's order, each entry holding
/// its own reference to `handler`. Registering again replaces the entries.
void register_a2a_service(std::shared_ptr<A2aRequestHandler> handler, rpc::RpcServer& server);

}  // namespace parlanx::fabric::a2a_rpc
