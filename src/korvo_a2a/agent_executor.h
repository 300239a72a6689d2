#pragma once
// What a task-keeping request handler (task_handler.h) calls to do the agent's work: an
// A2aAgentExecutor runs each task and publishes its events to an A2aEventPublisher.
//
// Messages are the generated lf.a2a.v1 classes; this header only names them.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "a2a/request_handler.h"
#include "rt/cancellation.h"

namespace parlanx::korvo_a2a {

namespace pb = ::lf::a2a::v1;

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
  a2a::A2aCallInfo call;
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
