/*
 * Carries dispatch messages to a remote agent as live A2A tasks and traces both directions as
 * boxes. make_remote_agent builds the task adapter with its route and hides a shared RemoteAgent
 * behind a dispatch closure. Each call takes a number, prints the request, runs the task, then
 * reads the reply from the adapter's task log. Failures of the run and of the log read both come
 * back through delivery_error.
 */
#include "cli/commands/coordinate/remote_agent.h"

#include <chrono>
#include <ostream>
#include <utility>

#include "common/text.h"
#include "korvo_a2a/fabric/fabric_client.h"

namespace parlanx::cli::coordinate {

namespace a2a_task = korvo_a2a::task;

namespace {

constexpr std::size_t kBoxPreviewBytes = 120;

std::string box_footer() {
  std::string footer = "\u2514";
  for (int i = 0; i < 57; ++i) footer += "\u2500";
  return footer;
}

}  // namespace

korvo_mas::DispatchError delivery_error(a2a_task::LiveTaskError error) {
  return korvo_mas::DispatchError::Delivery{korvo_mas::DeliveryCause(std::move(error))};
}

// Without a "-", find gives npos and substr keeps the whole id. "ab12-cd" becomes "ab12", and an
// id that starts with "-" gives an empty label.
std::string request_label(const std::optional<std::string>& message_id) {
  if (!message_id) return "?";
  return message_id->substr(0, message_id->find('-'));
}

RemoteAgent::RemoteAgent(rt::Runtime& runtime, std::string agent_id,
                         std::unique_ptr<a2a_task::LiveA2aTaskAdapter> adapter, std::ostream& trace)
    : runtime_(runtime),
      agent_id_(std::move(agent_id)),
      adapter_(std::move(adapter)),
      trace_(trace) {}

korvo_mas::DispatchResult RemoteAgent::remote_agent_dispatch(
    const korvo_mas::DispatchMessage& request) {
  std::uint64_t n = 0;
  {
    // The lock covers only taking the number, so it is not held during the remote call. The first
    // task is "kova-tool-0", and a call that fails later has still used up its number.
    std::lock_guard lock(counter_mutex_);
    n = call_counter_++;
  }
  // The lossy text serves the preview only; the task below carries the payload's original bytes.
  const std::string text = common::text::from_utf8_lossy(request.payload);
  trace_ << "\n\u250c\u2500 A2A \u2500\u2192 " << agent_id_ << " ["
         << request_label(request.message_id) << "] epoch " << request.epoch << "\n\u2502  "
         << korvo_mas::preview_line(text, kBoxPreviewBytes) << "\n"
         << box_footer() << "\n";
  // Flushed before the call blocks, so the request box is visible while the agent works.
  trace_.flush();

  a2a_task::LiveA2aTask task{"kova-tool-" + std::to_string(n), request.payload, request.message_id,
                             request.epoch, korvo_mas::CoordinationPattern::Development};
  // A steady clock keeps the duration independent of wall clock changes. It is read again before
  // the log is fetched, so the time shown covers run_task alone.
  const auto started = std::chrono::steady_clock::now();
  auto ran = adapter_->run_task(runtime_, std::move(task));
  if (!ran) return std::unexpected(delivery_error(std::move(ran.error())));
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();

  auto log = adapter_->task_log();
  if (!log) return std::unexpected(delivery_error(std::move(log.error())));
  // An empty log yields an empty reply, not an error.
  std::string reply = log->empty() ? std::string() : log->back().reply;

  trace_ << "\n\u250c\u2500 A2A \u2190\u2500 " << agent_id_ << " (" << elapsed_ms
         << " ms)\n\u2502  " << korvo_mas::preview_line(reply, kBoxPreviewBytes) << "\n"
         << box_footer() << "\n\n";
  trace_.flush();
  return korvo_mas::DispatchMessage{std::move(reply), request.message_id, request.epoch};
}

korvo_mas::CoordinationAgent make_remote_agent(rt::Runtime& runtime, const std::string& agent_id,
                                               const std::string& endpoint,
                                               const std::string& session, std::ostream& trace) {
  auto adapter = std::make_unique<a2a_task::LiveA2aTaskAdapter>(a2a_task::LiveTaskSettings{
      .local_agent = "coordinator",
      .remote_agent = agent_id,
      .local_kova_name = korvo_a2a::fabric::process_client_name("vexmar/korvo/coordinator-" +
                                                                session + "-a2a-client"),
      .route = korvo_a2a::FabricRoute{endpoint, korvo_a2a::agent_fabric_name(agent_id)}});
  auto remote = std::make_shared<RemoteAgent>(runtime, agent_id, std::move(adapter), trace);
  auto dispatch =
      std::make_shared<korvo_mas::Dispatch>([remote](korvo_mas::DispatchMessage request) {
        // The captured shared_ptr keeps the agent and its adapter alive as long as the dispatch;
        // the runtime and the trace stream are held only by reference.
        return remote->remote_agent_dispatch(request);
      });
  return korvo_mas::CoordinationAgent{agent_id, std::move(dispatch)};
}

}  // namespace parlanx::cli::coordinate
