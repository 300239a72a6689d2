#pragma once
// The live A2A task runner's records: the adapter a caller creates for one remote agent, the
// task it hands over, and the entries of the adapter's task log.
//
// run_task delivers by the adapter's route as it is: over its official A2A binding, or over the
// KOVA fabric with retries of transient failures; and asks a busy listener again when the
// adapter's settings say so.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvo_a2a/locator.h"
#include "korvo_a2a/route.h"
#include "korvo_a2a/task/error.h"
#include "korvo_a2a/task/retry.h"
#include "korvo_mas/pattern.h"
#include "rt/runtime.h"

namespace parlanx::korvo_a2a::task {

using korvo_a2a::agent_fabric_name;

/// One task sent to a remote agent.
struct LiveA2aTask {
  std::string task_id;
  std::string body;  // the prompt; invalid UTF-8 is shown as U+FFFD
  std::optional<std::string> label;
  std::uint64_t epoch = 0;
  korvo_mas::CoordinationPattern pattern = korvo_mas::CoordinationPattern::Development;
  bool operator==(const LiveA2aTask&) const = default;
};

/// A task that got a reply.
struct TaskLogEntry {
  LiveA2aTask task;
  std::string reply;
  /// From the start of run_task until the entry was recorded, on the runtime's clock.
  std::chrono::duration<double, std::milli> elapsed{0};
};

/// reply_text_of_parts joins the texts of the text parts with one blank; "(no text parts)" when
/// that is empty.
std::string reply_text_of_parts(const std::vector<std::string>& texts);

/// render_task_text is "task_id: {}\npattern: {}\nepoch: {}\nbody:\n{}", the body decoded
/// with U+FFFD for invalid UTF-8.
std::string render_task_text(const LiveA2aTask& task);

/// Who a live task adapter speaks for and to, and how it reaches the remote agent.
struct LiveTaskSettings {
  std::string local_agent;
  std::string remote_agent;
  /// The fabric name the caller's app subscribes, for the replies over the fabric;
  /// "vexmar/korvo/{local agent}" when none.
  std::optional<std::string> local_kova_name;
  /// Where the task goes: an official A2A locator, or a fabric node and the remote's name.
  korvo_a2a::TaskRoute route;
  std::optional<std::string> remote_did;
  /// A refusal as busy ends the task unless this is set (retry.h).
  std::optional<BusyRetry> busy_retry;
};

/// The client side of one remote agent. Every field but the log is fixed once created; the log
/// is guarded by the adapter's lock and only grows.
class LiveA2aTaskAdapter {
 public:
  explicit LiveA2aTaskAdapter(LiveTaskSettings settings);
  LiveA2aTaskAdapter(const LiveA2aTaskAdapter&) = delete;
  LiveA2aTaskAdapter& operator=(const LiveA2aTaskAdapter&) = delete;

  const std::string local_agent;
  const std::string remote_agent;
  const std::optional<std::string> local_kova_name;
  const korvo_a2a::TaskRoute route;
  const std::optional<std::string> remote_did;
  const std::optional<BusyRetry> busy_retry;

  /// run_task sends `task` on `runtime`, blocking the calling thread until it has the answer or
  /// has given up, and, on a reply, appends one entry to the log. A refusal as busy is asked
  /// again as `busy_retry` says, after FabricRetrySettings' pause. Never from a thread of the
  /// runtime: a coroutine awaits run_task_async.
  std::expected<void, LiveTaskError> run_task(rt::Runtime& runtime, LiveA2aTask task);
  /// run_task_async is run_task for a coroutine on `runtime`.
  boost::asio::awaitable<std::expected<void, LiveTaskError>> run_task_async(rt::Runtime& runtime,
                                                                            LiveA2aTask task);

  /// task_log is a copy of the entries, oldest first.
  std::expected<std::vector<TaskLogEntry>, LiveTaskError> task_log() const;

 private:
  /// run_once is one sending of the task, logged on a reply.
  boost::asio::awaitable<std::expected<void, LiveTaskError>> run_once(rt::Runtime& runtime,
                                                                      const LiveA2aTask& task);

  mutable std::mutex mutex_;
  std::vector<TaskLogEntry> task_log_;
};

}  // namespace parlanx::korvo_a2a::task
