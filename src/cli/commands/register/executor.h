#pragma once
// The listener's side of an A2A task: AdapterExecutor admits each message (by DID proof, see
// admission.h) and runs its prompt on the local coding agent, printing the console trace boxes;
// ListenerA2aService is the request handler a listener serves, built around the executor and the
// task-keeping handler of the A2A layer, answering GetExtendedAgentCard with the adapter's card.
//
// A run is answered as a completed task (a failed one when the adapter failed, its text still
// beginning "parlanx error:"); a cancelled task stays cancelled. A second use of an envelope
// whose task is still running is answered with that task. At most `max_runs` agent runs go at
// once; a message past them is refused as busy.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>


#include "a2a/request_handler.h"
#include "adapters/tool_adapter.h"
#include "korvo_a2a/locator.h"
#include "korvo_a2a/task_handler.h"
#include "rt/runtime.h"

namespace parlanx::cli {

/// The setting for concurrent agent runs, and its default.
inline constexpr std::string_view kMaxRunsEnv = "PARLANX_A2A_MAX_RUNS";
inline constexpr std::size_t kDefaultMaxRuns = 4;

/// max_runs_from_env reads PARLANX_A2A_MAX_RUNS: a whole number from 1 up; anything else gives
/// the default.
std::size_t max_runs_from_env();

struct ListenerServiceOptions {
  std::shared_ptr<adapters::ToolAdapter> adapter;
  std::string name;  // the agent id
  std::optional<std::string> agent_did;
  std::optional<std::string> fabric_endpoint;
  std::optional<std::string> listen_address;
  korvo_a2a::A2aBinding binding = korvo_a2a::A2aBinding::Grpc;
  bool verbose = false;
  /// Admit only agents listed in KOVA_MEMBER_DIDS (a listener off loopback).
  bool require_listed_agent = false;
  std::size_t max_runs = kDefaultMaxRuns;
  /// Where hand-off notices to a next peer are sent from; without it nothing is forwarded.
  rt::Runtime* runtime = nullptr;
};

class AdapterExecutor final : public korvo_a2a::A2aAgentExecutor {
 public:
  /// Agent runs and forwards go to `pool` (the runtime's blocking pool); a run whose task is
  /// cancelled goes on there to its end, holding what it uses.
  AdapterExecutor(ListenerServiceOptions options, rt::BlockingPool& pool);

  boost::asio::awaitable<void> execute(korvo_a2a::A2aExecution execution,
                                       korvo_a2a::A2aEventPublisher& events) override;
  boost::asio::awaitable<void> cancel(korvo_a2a::A2aExecution execution,
                                      korvo_a2a::A2aEventPublisher& events) override;

  /// num_agent_runs is the number of agent runs going on.
  std::size_t num_agent_runs() const;

 private:
  // The proofs in use and the agent runs going on. A run cancelled while the agent still works
  // keeps its place until the agent returns, which may be after the executor has gone: the
  // table is shared with each run's release.
  struct Runs {
    std::mutex mu;
    std::map<std::string, std::string> in_flight;  // envelope -> task id; guarded by mu
    std::size_t agent_runs = 0;                    // guarded by mu
  };

  ListenerServiceOptions options_;
  rt::BlockingPool& pool_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

class ListenerA2aService final : public a2a::A2aRequestHandler {
 public:
  ListenerA2aService(boost::asio::any_io_executor ex, ListenerServiceOptions options,
                     rt::BlockingPool& pool);

  korvo_a2a::TaskRequestHandler& tasks() { return *tasks_; }
  const AdapterExecutor& executor() const { return *executor_; }

  boost::asio::awaitable<a2a::A2aServerResult<korvo_a2a::pb::SendMessageResponse>> send_message(
      korvo_a2a::pb::SendMessageRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<std::unique_ptr<a2a::A2aEventStream>>>
  send_streaming_message(korvo_a2a::pb::SendMessageRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<korvo_a2a::pb::Task>> get_task(
      korvo_a2a::pb::GetTaskRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<korvo_a2a::pb::ListTasksResponse>> list_tasks(
      korvo_a2a::pb::ListTasksRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<korvo_a2a::pb::Task>> cancel_task(
      korvo_a2a::pb::CancelTaskRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<std::unique_ptr<a2a::A2aEventStream>>>
  subscribe_to_task(korvo_a2a::pb::SubscribeToTaskRequest request, a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<korvo_a2a::pb::TaskPushNotificationConfig>>
  create_task_push_notification_config(korvo_a2a::pb::TaskPushNotificationConfig request,
                                       a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<korvo_a2a::pb::TaskPushNotificationConfig>>
  get_task_push_notification_config(korvo_a2a::pb::GetTaskPushNotificationConfigRequest request,
                                    a2a::A2aCallInfo call) override;
  boost::asio::awaitable<
      a2a::A2aServerResult<korvo_a2a::pb::ListTaskPushNotificationConfigsResponse>>
  list_task_push_notification_configs(korvo_a2a::pb::ListTaskPushNotificationConfigsRequest request,
                                      a2a::A2aCallInfo call) override;
  boost::asio::awaitable<a2a::A2aServerResult<void>> delete_task_push_notification_config(
      korvo_a2a::pb::DeleteTaskPushNotificationConfigRequest request,
      a2a::A2aCallInfo call) override;
  /// The adapter's card, with the fabric interface when the service has a fabric endpoint.
  boost::asio::awaitable<a2a::A2aServerResult<korvo_a2a::pb::AgentCard>> get_extended_agent_card(
      korvo_a2a::pb::GetExtendedAgentCardRequest request, a2a::A2aCallInfo call) override;

 private:
  ListenerServiceOptions options_;
  std::shared_ptr<AdapterExecutor> executor_;
  std::unique_ptr<korvo_a2a::TaskRequestHandler> tasks_;
};

/// build_listener_service makes the service of one listener.
std::shared_ptr<ListenerA2aService> build_listener_service(boost::asio::any_io_executor ex,
                                                           ListenerServiceOptions options,
                                                           rt::BlockingPool& pool);

}  // namespace parlanx::cli
