#pragma once
// FabricA2aHandler serves a listener's A2A request handler (the one the official bindings
// serve, see executor.h) over KOVARPC: the call's metadata becomes the call information of the
// official side, and its answers and A2A errors travel back in the fabric's form. One executor
// thus serves both transports, with the same admission, run cap and per-DID sessions.
#include <memory>

#include "fabric/a2a_rpc/server.h"
#include "korvo_a2a/request_handler.h"

namespace parlanx::cli {

/// The binding name the executor sees for calls that came over the fabric.
inline constexpr std::string_view kFabricBindingName = "KOVARPC";

/// call_info_from_metadata: binding "KOVARPC", no peer address, and the metadata as service
/// parameters, names in lower case, sorted by name.
korvo_a2a::A2aCallInfo call_info_from_metadata(const fabric::a2a_rpc::CallMetadata& metadata);

/// to_fabric_error: the error's JSON-RPC code and its message; never any data.
fabric::a2a_rpc::A2aRpcError to_fabric_error(const korvo_a2a::A2aServerError& error);

class FabricA2aHandler final : public fabric::a2a_rpc::A2aRequestHandler {
 public:
  explicit FabricA2aHandler(std::shared_ptr<korvo_a2a::A2aRequestHandler> inner);

  boost::asio::awaitable<fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::SendMessageResponse>>
  send_message(fabric::a2a_rpc::pb::SendMessageRequest request,
               fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<
      fabric::a2a_rpc::A2aRpcResult<std::unique_ptr<fabric::a2a_rpc::A2aEventStream>>>
  send_streaming_message(fabric::a2a_rpc::pb::SendMessageRequest request,
                         fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::Task>> get_task(
      fabric::a2a_rpc::pb::GetTaskRequest request, fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::ListTasksResponse>>
  list_tasks(fabric::a2a_rpc::pb::ListTasksRequest request,
             fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::Task>> cancel_task(
      fabric::a2a_rpc::pb::CancelTaskRequest request,
      fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<
      fabric::a2a_rpc::A2aRpcResult<std::unique_ptr<fabric::a2a_rpc::A2aEventStream>>>
  subscribe_to_task(fabric::a2a_rpc::pb::SubscribeToTaskRequest request,
                    fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<
      fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(fabric::a2a_rpc::pb::TaskPushNotificationConfig request,
                                       fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<
      fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(
      fabric::a2a_rpc::pb::GetTaskPushNotificationConfigRequest request,
      fabric::a2a_rpc::CallMetadata metadata) override;
  boost::asio::awaitable<
      fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(
      fabric::a2a_rpc::pb::ListTaskPushNotificationConfigsRequest request,
      fabric::a2a_rpc::CallMetadata metadata) override;
  /// The card is asked of the official side with the fabric's call information and no
  /// parameters.
  boost::asio::awaitable<fabric::a2a_rpc::A2aRpcResult<fabric::a2a_rpc::pb::AgentCard>>
  get_extended_agent_card(fabric::a2a_rpc::pb::GetExtendedAgentCardRequest request) override;
  boost::asio::awaitable<fabric::a2a_rpc::A2aRpcResult<void>> delete_task_push_notification_config(
      fabric::a2a_rpc::pb::DeleteTaskPushNotificationConfigRequest request,
      fabric::a2a_rpc::CallMetadata metadata) override;

 private:
  std::shared_ptr<korvo_a2a::A2aRequestHandler> inner_;
};

}  // namespace parlanx::cli
