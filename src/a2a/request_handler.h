#pragma once
// The server half of lf.a2a.v1 as every binding sees it: A2aRequestHandler, one operation per
// method of A2AService. The gRPC service, the JSON-RPC endpoint, the HTTP+JSON routes and the
// KOVARPC service only decode, call the handler and encode; which method calls which operation
// is the table of methods.h.
//
// Messages are the generated lf.a2a.v1 classes ("a2a/proto/a2a.pb.h"); this header only names
// them, so that its users do not all pull in protobuf.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "a2a/error.h"

namespace lf::a2a::v1 {
class Message;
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

namespace parlanx::a2a {

namespace pb = ::lf::a2a::v1;

/// What a binding knows of the call besides its request.
struct A2aCallInfo {
  std::string binding;  // "GRPC", "JSONRPC", "HTTP+JSON", "KOVARPC"
  std::string peer;     // the remote address, "ip:port", when known
  /// The request's service parameters (HTTP headers, gRPC or KOVARPC metadata), names in
  /// lower case.
  std::vector<std::pair<std::string, std::string>> params;
};

/// The events of a streaming method, in order. next() yields nullopt at the end; an error
/// ends the stream (nothing is read after it).
class A2aEventStream {
 public:
  virtual ~A2aEventStream() = default;
  virtual boost::asio::awaitable<std::optional<A2aServerResult<pb::StreamResponse>>> next() = 0;
};

/// The eleven operations of lf.a2a.v1.A2AService. Every answer is a value or an A2A error;
/// the streaming methods fail before their first event or give a stream. Operations may run
/// concurrently.
class A2aRequestHandler {
 public:
  virtual ~A2aRequestHandler() = default;

  virtual boost::asio::awaitable<A2aServerResult<pb::SendMessageResponse>> send_message(
      pb::SendMessageRequest request, A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<std::unique_ptr<A2aEventStream>>>
  send_streaming_message(pb::SendMessageRequest request, A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::Task>> get_task(pb::GetTaskRequest request,
                                                                     A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::ListTasksResponse>> list_tasks(
      pb::ListTasksRequest request, A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::Task>> cancel_task(
      pb::CancelTaskRequest request, A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<std::unique_ptr<A2aEventStream>>>
  subscribe_to_task(pb::SubscribeToTaskRequest request, A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(pb::TaskPushNotificationConfig request,
                                       A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(pb::GetTaskPushNotificationConfigRequest request,
                                    A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(pb::ListTaskPushNotificationConfigsRequest request,
                                      A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::AgentCard>> get_extended_agent_card(
      pb::GetExtendedAgentCardRequest request, A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<void>> delete_task_push_notification_config(
      pb::DeleteTaskPushNotificationConfigRequest request, A2aCallInfo call) = 0;
};

}  // namespace parlanx::a2a
