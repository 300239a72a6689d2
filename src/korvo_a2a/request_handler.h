#pragma once
// The server half of lf.a2a.v1: what the bindings call (A2aRequestHandler, one operation per
// method of A2AService) and what a task-keeping handler calls to do the agent's work
// (A2aAgentExecutor). The gRPC service, the JSON-RPC router and the HTTP+JSON routes only
// decode, call the handler and encode; the fabric's A2A service calls the same handler.
//
// Messages are the generated lf.a2a.v1 classes; this header only names them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvo_a2a/server_error.h"
#include "rt/cancellation.h"

namespace google::protobuf {
class Empty;
}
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

namespace parlanx::korvo_a2a {

namespace pb = ::lf::a2a::v1;

/// What a binding knows of the call besides its request.
struct A2aCallInfo {
  std::string binding;  // "GRPC", "JSONRPC", "HTTP+JSON", "KOVARPC"
  std::string peer;     // the remote address, "ip:port", when known
  /// The request's service parameters (HTTP headers or gRPC metadata), names in lower case.
  std::vector<std::pair<std::string, std::string>> params;
};

/// The events of a streaming method, in order. next() yields nullopt at the end.
class A2aEventStream {
 public:
  virtual ~A2aEventStream() = default;
  virtual boost::asio::awaitable<std::optional<pb::StreamResponse>> next() = 0;
};

/// The eleven operations of lf.a2a.v1.A2AService. Every answer is a value or an A2A error;
/// the streaming methods fail before their first event or give a stream.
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
  virtual boost::asio::awaitable<A2aServerResult<void>> delete_task_push_notification_config(
      pb::DeleteTaskPushNotificationConfigRequest request, A2aCallInfo call) = 0;
  virtual boost::asio::awaitable<A2aServerResult<pb::AgentCard>> get_extended_agent_card(
      pb::GetExtendedAgentCardRequest request, A2aCallInfo call) = 0;
};

/// Where an executor sends the events of one task: a Task snapshot, a Message (the whole
/// answer, no task kept), or status and artifact updates. Thread-safe.
class A2aEventPublisher {
 public:
  virtual ~A2aEventPublisher() = default;
  virtual void publish(pb::StreamResponse event) = 0;
};

/// One task handed to an executor.
struct A2aExecution {
  std::string task_id;     // assigned by the handler: the caller's, or a fresh random UUID
  std::string context_id;  // the caller's, or a fresh random UUID
  /// The caller's message, with the task id and context id above filled in.
  std::shared_ptr<const pb::Message> message;
  A2aCallInfo call;
  /// Cancelled when the task is cancelled or the handler shuts down.
  rt::CancellationToken cancelled;
  /// find_task gives the current snapshot of a task this handler holds.
  std::function<std::optional<pb::Task>(const std::string& task_id)> find_task;
};

/// The agent behind a task-keeping handler. execute publishes the task's events and returns
/// when it has no more; cancel publishes the cancelled task (the handler keeps a task that
/// reached a final state in that state whatever comes after).
class A2aAgentExecutor {
 public:
  virtual ~A2aAgentExecutor() = default;
  virtual boost::asio::awaitable<void> execute(A2aExecution execution,
                                               A2aEventPublisher& events) = 0;
  virtual boost::asio::awaitable<void> cancel(A2aExecution execution,
                                              A2aEventPublisher& events) = 0;
};

}  // namespace parlanx::korvo_a2a
