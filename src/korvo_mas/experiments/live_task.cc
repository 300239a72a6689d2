/*
 * Holds the endpoint, names and route options of a live task between two agents. `run_task` sends
 * nothing: it uses the options only to choose which route its error names, and leaves the task log
 * untouched.
 */
#include "korvo_mas/experiments/live_task.h"

namespace parlanx::korvo_mas::experiments {

// For example, `alpha` becomes `vexmar/korvo/alpha-a2a`.
std::string agent_fabric_name(std::string_view agent) {
  return "vexmar/korvo/" + std::string(agent) + "-a2a";
}

LiveA2aTaskAdapter::LiveA2aTaskAdapter(std::string kova_endpoint_, std::string local_agent_,
                                       std::string remote_agent_,
                                       std::optional<std::string> local_kova_name_,
                                       std::optional<std::string> remote_kova_name_,
                                       std::optional<std::string> a2a_url_,
                                       std::optional<std::string> remote_did_,
                                       std::optional<korvo_a2a::A2aBinding> a2a_binding_)
    : kova_endpoint(std::move(kova_endpoint_)),
      local_agent(std::move(local_agent_)),
      remote_agent(std::move(remote_agent_)),
      local_kova_name(std::move(local_kova_name_)),
      remote_kova_name(std::move(remote_kova_name_)),
      a2a_url(std::move(a2a_url_)),
      remote_did(std::move(remote_did_)),
      a2a_binding(a2a_binding_) {}

std::expected<void, LiveTaskError> LiveA2aTaskAdapter::run_task(LiveA2aTask task) {
  // A URL with no binding counts as Grpc and so as the A2A route; without a URL, or with the Kova
  // binding, the error names the fabric route.
  const bool official = a2a_url && a2a_binding.value_or(korvo_a2a::A2aBinding::Grpc) !=
                                       korvo_a2a::A2aBinding::Kova;
  return std::unexpected(LiveTaskError{
      official ? "A2A route to '" + remote_agent + "' is not available in this build"
               : "KOVA fabric route to '" + remote_agent + "' is not available in this build"});
}

std::expected<std::vector<TaskLogEntry>, LiveTaskError> LiveA2aTaskAdapter::task_log() const {
  // The log is copied while the lock is held, so the caller gets a snapshot that later changes do
  // not touch.
  std::lock_guard lock(mutex_);
  return task_log_;
}

}  // namespace parlanx::korvo_mas::experiments
