#pragma once
// TaskRequestHandler: the A2A request handler that keeps tasks. It gives each SendMessage a task
// (the caller's task id only when that task is held and still open, otherwise a fresh random
// UUID), runs the agent executor for it as a task of its own, records every event in an
// in-memory task store and relays them to streaming callers and subscribers.
//
// What it answers for tasks, since these methods carry no proof of who calls:
// - GetTask, CancelTask and SubscribeToTask act on a task id only, and ids are random;
// - ListTasks lists nothing: no caller can be shown to own a task;
// - push-notification configuration is not supported.
// A task in a final state (completed, failed, cancelled, rejected) keeps it: later events for
// it are dropped.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "a2a/proto/a2a.pb.h"
#include "a2a/request_handler.h"
#include "korvo_a2a/agent_executor.h"
#include "rt/clock.h"

namespace parlanx::korvo_a2a {

/// Where GetExtendedAgentCard finds the card of the agent a handler serves.
using AgentCardSource = std::function<pb::AgentCard()>;

struct TaskHandlerOptions {
  /// Tasks kept in the store; past it the oldest finished ones are forgotten.
  std::size_t max_tasks = 1024;
  /// The card belongs to whoever serves the handler; without a source GetExtendedAgentCard
  /// answers UnsupportedOperation.
  AgentCardSource agent_card;
};

class TaskRequestHandler final : public a2a::A2aRequestHandler {
 public:
  TaskRequestHandler(boost::asio::any_io_executor ex, std::shared_ptr<A2aAgentExecutor> executor,
                     TaskHandlerOptions options = {});
  ~TaskRequestHandler() override;

  boost::asio::awaitable<a2a::A2aServerResult<pb::SendMessageResponse>> send_message(
      pb::SendMessageRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<std::unique_ptr<a2a::A2aEventStream>>>
  send_streaming_message(pb::SendMessageRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<pb::Task>> get_task(pb::GetTaskRequest request,
                                                                  a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<pb::ListTasksResponse>> list_tasks(
      pb::ListTasksRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<pb::Task>> cancel_task(
      pb::CancelTaskRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<std::unique_ptr<a2a::A2aEventStream>>>
  subscribe_to_task(pb::SubscribeToTaskRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(pb::TaskPushNotificationConfig request,
                                       a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(pb::GetTaskPushNotificationConfigRequest request,
                                    a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(pb::ListTaskPushNotificationConfigsRequest request,
                                      a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<void>> delete_task_push_notification_config(
      pb::DeleteTaskPushNotificationConfigRequest request, a2a::A2aCallInfo call) override;
  /// The card of the options' source, or UnsupportedOperation without one.
  boost::asio::awaitable<a2a::A2aServerResult<pb::AgentCard>> get_extended_agent_card(
      pb::GetExtendedAgentCardRequest request, a2a::A2aCallInfo call) override;

  /// shutdown takes no new task (SendMessage answers UnsupportedOperation "the agent is
  /// shutting down"), waits up to `grace` for running tasks, cancels what is left and waits
  /// until every task has ended.
  boost::asio::awaitable<void> shutdown(rt::Clock& clock, rt::Duration grace);

  /// num_running is the number of tasks whose executor has not returned.
  std::size_t num_running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// is_terminal_state: completed, failed, cancelled or rejected.
bool is_terminal_state(int state);

}  // namespace parlanx::korvo_a2a
