#pragma once
// The dispatch of a remote `kova:` agent: each request becomes one live A2A task over the
// fabric, framed on the console by a request box before the call and a reply box after it.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "korvo_a2a/task/live_task.h"
#include "korvo_mas/agents.h"
#include "rt/runtime.h"

namespace parlanx::cli::coordinate {

class RemoteAgent {
 public:
  /// The tasks run on `runtime`; `trace` receives the boxes. Both must outlive the agent.
  RemoteAgent(rt::Runtime& runtime, std::string agent_id,
              std::unique_ptr<korvo_a2a::task::LiveA2aTaskAdapter> adapter, std::ostream& trace);

  /// remote_agent_dispatch sends the request as task "kova-tool-{n}" (n counts this agent's
  /// calls, failed ones included) and replies with the newest entry of the task log. A failed
  /// task is returned as the error after the request box; no reply box follows.
  korvo_mas::DispatchResult remote_agent_dispatch(const korvo_mas::DispatchMessage& request);

  const korvo_a2a::task::LiveA2aTaskAdapter& adapter() const { return *adapter_; }

 private:
  rt::Runtime& runtime_;
  std::string agent_id_;
  std::unique_ptr<korvo_a2a::task::LiveA2aTaskAdapter> adapter_;
  std::ostream& trace_;
  std::mutex counter_mutex_;
  std::uint64_t call_counter_ = 0;  // guarded by counter_mutex_
};

/// delivery_error keeps the failure of a remote agent's task as a dispatch error that shows its
/// text: `error.get<korvo_mas::DispatchError::Delivery>()->cause.get<LiveTaskError>()` gives it
/// back.
korvo_mas::DispatchError delivery_error(korvo_a2a::task::LiveTaskError error);

/// request_label is the message id up to its first "-", the whole id without one, "?" without
/// an id.
std::string request_label(const std::optional<std::string>& message_id);

/// make_remote_agent builds the `kova:` agent `agent_id` reached through the node at `endpoint`,
/// from the coordinator of `session`.
korvo_mas::CoordinationAgent make_remote_agent(rt::Runtime& runtime, const std::string& agent_id,
                                               const std::string& endpoint,
                                               const std::string& session, std::ostream& trace);

}  // namespace parlanx::cli::coordinate
