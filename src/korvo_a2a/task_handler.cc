/*
 * Runs an agent's executor for incoming messages and keeps the resulting tasks in memory for later
 * calls. start_run checks a request, creates a Run and spawns the executor, which publishes its
 * events to that Run. Each event updates the stored task and, while the run lasts, joins a list
 * that RunStream readers follow. send_message waits on such a reader and then answers from the
 * record, while the streaming calls hand the reader to the caller. One mutex in State guards the
 * task map, the counters and the changing part of each Run; it is never held across a co_await.
 */
#include "korvo_a2a/task_handler.h"

#include <mutex>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "a2a/proto/a2a.pb.h"
#include "crypto/uuid/uuid.h"
#include "log/log.h"
#include "rt/join_set.h"
#include "rt/watch.h"

namespace parlanx::korvo_a2a {

namespace asio = boost::asio;
using a2a::A2aCallInfo;
using a2a::A2aErrorKind;
using a2a::A2aEventStream;
using a2a::A2aServerError;
using a2a::A2aServerResult;

namespace {

constexpr std::string_view kTarget = "parlanx::korvo_a2a::task_handler";

A2aServerError error(A2aErrorKind kind, std::string message) {
  return A2aServerError{kind, std::move(message)};
}

template <class T>
A2aServerResult<T> fail(A2aErrorKind kind, std::string message) {
  return std::unexpected(error(kind, std::move(message)));
}

// Keeps the last `length` messages of the history (the protocol's historyLength).
void trim_history(pb::Task& task, std::optional<int> length) {
  // No length or a negative one leaves the history whole, and 0 empties it. With 5 messages and a
  // length of 2, excess is 3 and the three at the front go.
  if (!length || *length < 0) return;
  auto* history = task.mutable_history();
  const int excess = history->size() - *length;
  if (excess > 0) history->DeleteSubrange(0, excess);
}

}  // namespace

// A task without a status is not terminal. Terminal records accept no further messages, events or
// cancellation, and only they can be forgotten.
bool is_terminal_state(int state) {
  return state == pb::TASK_STATE_COMPLETED || state == pb::TASK_STATE_FAILED ||
         state == pb::TASK_STATE_CANCELED || state == pb::TASK_STATE_REJECTED;
}

struct Run;

// Shared by the handler, the run coroutines and the open streams, so it can outlive the handler.
// Methods ending in _locked expect the caller to hold mu, which is not recursive.
struct TaskRequestHandler::State {
  State(asio::any_io_executor e, std::shared_ptr<A2aAgentExecutor> x, TaskHandlerOptions o)
      : ex(e), executor(std::move(x)), options(std::move(o)), runs(e) {}

  asio::any_io_executor ex;
  std::shared_ptr<A2aAgentExecutor> executor;
  TaskHandlerOptions options;
  rt::JoinSet runs;
  // Each run's token is a child of this one, so shutdown and the destructor reach all runs with
  // one call.
  rt::CancellationToken cancel_all;

  struct Entry {
    pb::Task task;
    // While set, it also keeps the record from being forgotten and a second message from starting
    // another run on the task.
    std::shared_ptr<Run> run;  // the run in progress, if any
    std::uint64_t seq = 0;     // age, for forgetting the oldest
  };
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> tasks;  // guarded by mu
  std::uint64_t next_seq = 0;                    // guarded by mu
  bool closing = false;                          // guarded by mu
  // Raised in start_run and lowered in Run::finish; the two must stay paired.
  std::size_t running = 0;                       // guarded by mu

  // Returns a copy, which a caller may trim without changing the store.
  std::optional<pb::Task> find(const std::string& id) const {
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::nullopt;
    return it->second.task;
  }

  Entry& put_locked(const std::string& id) {
    auto [it, inserted] = tasks.try_emplace(id);
    if (inserted) {
      it->second.seq = next_seq++;
      // The new entry has no status yet, so it cannot be the one forgotten, and at() below finds
      // it even when the limit is 0.
      forget_oldest_locked();
    }
    return tasks.at(id);
  }

  void forget_oldest_locked() {
    // With max_tasks = 2 and records of age 0 (open), 1 (completed) and 2 (new), record 1 is
    // erased. Each round scans the whole map.
    while (tasks.size() > options.max_tasks) {
      auto oldest = tasks.end();
      for (auto it = tasks.begin(); it != tasks.end(); ++it) {
        // A terminal task whose run is still going is skipped too, because its executor may still
        // publish and CancelTask or a subscriber may hold the run.
        if (it->second.run || !is_terminal_state(it->second.task.status().state())) continue;
        if (oldest == tasks.end() || it->second.seq < oldest->second.seq) oldest = it;
      }
      // The map may thus exceed its limit for a while; Run::finish applies the limit again.
      if (oldest == tasks.end()) return;  // only open tasks: keep them all
      tasks.erase(oldest);
    }
  }

  // apply_locked records one event of the task `own_id` (whose run is `run`, or none).
  void apply_locked(Run* run, const std::string& own_id, const std::string& context_id,
                    const std::shared_ptr<const pb::Message>& user_message,
                    const pb::StreamResponse& event);
};

// One execution of the agent for one task: the publisher the executor writes to, and the
// recorded events that streaming callers read.
struct Run final : A2aEventPublisher, std::enable_shared_from_this<Run> {
  // Weak because the state's records own runs; a strong pointer would make a cycle that keeps both
  // alive. When the state is gone, publish does nothing.
  std::weak_ptr<TaskRequestHandler::State> state;
  // The ids, the message and the token are set in start_run before the executor starts and do not
  // change afterwards, so they are read without the lock.
  std::string task_id;
  std::string context_id;
  std::shared_ptr<const pb::Message> user_message;
  rt::CancellationToken cancel;

  // Guarded by the state's mutex.
  std::vector<pb::StreamResponse> events;
  // Set together with the release of the sender, under one lock. Once it is true, the list of
  // events no longer grows.
  bool done = false;
  std::optional<pb::SendMessageResponse> answer;  // a Message, or another task's snapshot
  // Carries the number of events, but readers use it only as a wake-up and look at the list
  // itself. Dropping the last reference tells them that nothing more will come.
  std::shared_ptr<rt::WatchSender<std::uint64_t>> changed =
      std::make_shared<rt::WatchSender<std::uint64_t>>(0);

  void publish(pb::StreamResponse event) override {
    auto s = state.lock();
    if (!s) return;
    std::shared_ptr<rt::WatchSender<std::uint64_t>> notify;
    std::uint64_t count = 0;
    {
      std::lock_guard lock(s->mu);
      // An event published after the end still updates the stored task, but it sets no answer,
      // links no run and reaches no reader.
      s->apply_locked(done ? nullptr : this, task_id, context_id, user_message, event);
      if (done) return;
      // The event is listed even when apply_locked ignored it, so a streaming caller can see an
      // update that the record did not take.
      events.push_back(std::move(event));
      count = events.size();
      // This copy keeps the sender alive if finish takes it away between the unlock and the send.
      notify = changed;
    }
    // Sent after the unlock, since a woken reader takes the same mutex at once.
    notify->send(count);
  }

  // Called once, by run_task, after the executor has returned or failed.
  void finish() {
    auto s = state.lock();
    std::shared_ptr<rt::WatchSender<std::uint64_t>> closing;
    if (s) {
      std::lock_guard lock(s->mu);
      done = true;
      // Moved out under the lock because publish and RunStream read it there; it is released
      // below, after the unlock, so woken readers can take the mutex.
      closing = std::move(changed);
      auto it = s->tasks.find(task_id);
      // Only a link to this very run is cleared.
      if (it != s->tasks.end() && it->second.run.get() == this) it->second.run.reset();
      --s->running;
      // The link just cleared may have been all that kept this record, so the limit is applied
      // again.
      s->forget_oldest_locked();
    }
    closing.reset();  // wakes every reader
  }
};

// Turns one event into a change of the stored task or of the run's answer. The caller holds mu. A
// null run means that the task's run has ended: the record can still change, but no answer is
// kept. A record in a terminal state stays as it is, whatever arrives later.
void TaskRequestHandler::State::apply_locked(Run* run, const std::string& own_id,
                                             const std::string& context_id,
                                             const std::shared_ptr<const pb::Message>& user_message,
                                             const pb::StreamResponse& event) {
  // A record made while its run is going gets the run, so that CancelTask reaches it.
  auto link = [&](Entry& e) {
    if (run && !e.run) e.run = run->shared_from_this();
  };
  // Returns the record in any state, terminal ones included, or null; each case below tests the
  // state itself.
  auto existing_open = [&](const std::string& id) -> Entry* {
    auto it = tasks.find(id);
    if (it == tasks.end()) return nullptr;
    return &it->second;
  };
  switch (event.payload_case()) {
    case pb::StreamResponse::kMessage:
      // A message answers the request without touching the stored task. emplace drops an earlier
      // answer, so the last one wins.
      if (run) run->answer.emplace().mutable_message()->CopyFrom(event.message());
      return;
    case pb::StreamResponse::kTask: {
      const pb::Task& task = event.task();
      if (task.id() != own_id) {
        // Another task's snapshot answers this request; it is not this task's record.
        if (run) run->answer.emplace().mutable_task()->CopyFrom(task);
        return;
      }
      Entry* entry = existing_open(own_id);
      if (entry && is_terminal_state(entry->task.status().state())) return;
      Entry& e = entry ? *entry : put_locked(own_id);
      // The snapshot replaces the whole record, history included, so the user's message stays only
      // if the executor's snapshot holds it.
      e.task = task;
      link(e);
      return;
    }
    case pb::StreamResponse::kStatusUpdate: {
      const auto& update = event.status_update();
      if (update.task_id() != own_id) return;
      Entry* entry = existing_open(own_id);
      // The first status update may come before any snapshot. It creates the record then, with the
      // user's message as the start of its history.
      if (!entry) {
        Entry& e = put_locked(own_id);
        e.task.set_id(own_id);
        e.task.set_context_id(context_id);
        if (user_message) *e.task.add_history() = *user_message;
        *e.task.mutable_status() = update.status();
        link(e);
        return;
      }
      // A late "working" after "completed" is ignored here.
      if (is_terminal_state(entry->task.status().state())) return;
      *entry->task.mutable_status() = update.status();
      return;
    }
    case pb::StreamResponse::kArtifactUpdate: {
      const auto& update = event.artifact_update();
      if (update.task_id() != own_id) return;
      Entry* entry = existing_open(own_id);
      if (entry && is_terminal_state(entry->task.status().state())) return;
      Entry& e = entry ? *entry : put_locked(own_id);
      // A record that begins with an artifact has no status and no history; without a status it
      // counts as open.
      if (!entry) {
        e.task.set_id(own_id);
        e.task.set_context_id(context_id);
        link(e);
      }
      auto* artifacts = e.task.mutable_artifacts();
      for (auto& a : *artifacts) {
        // If the stored artifact has 2 parts and the update brings 1, append gives 3 parts and a
        // plain update leaves 1. An artifact with a new id is added whole, whatever its append
        // flag says.
        if (a.artifact_id() == update.artifact().artifact_id()) {
          if (update.append()) {
            for (const auto& p : update.artifact().parts()) *a.add_parts() = p;
          } else {
            a = update.artifact();
          }
          return;
        }
      }
      *artifacts->Add() = update.artifact();
      return;
    }
    case pb::StreamResponse::PAYLOAD_NOT_SET:
      return;
  }
}

namespace {

// Reads a run's events from `index` on, waiting for new ones until the run is done.
class RunStream final : public A2aEventStream {
 public:
  RunStream(std::shared_ptr<TaskRequestHandler::State> state, std::shared_ptr<Run> run,
            std::optional<pb::Task> first, std::size_t index)
      : state_(std::move(state)), run_(std::move(run)), first_(std::move(first)), index_(index) {
    // The lock is needed because finish moves the sender out. Without a sender the run is over,
    // and next only hands out the events already listed.
    std::lock_guard lock(state_->mu);
    if (run_->changed) rx_.emplace(run_->changed->subscribe());
  }

  asio::awaitable<std::optional<A2aServerResult<pb::StreamResponse>>> next() override {
    // The snapshot, if there is one, is handed out once, before any event.
    if (first_) {
      pb::StreamResponse out;
      *out.mutable_task() = std::move(*first_);
      first_.reset();
      co_return out;
    }
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        // The list is checked before the wait and before done, so events published before the
        // subscription or just before the end are still delivered.
        if (index_ < run_->events.size()) co_return run_->events[index_++];
        if (run_->done || !rx_) co_return std::nullopt;
      }
      // False means that the sender is gone. An event may have been listed since the last check,
      // so the list is looked at once more. A wake-up without a new event just goes round the loop
      // again.
      if (!co_await rx_->changed()) {
        std::lock_guard lock(state_->mu);
        if (index_ < run_->events.size()) co_return run_->events[index_++];
        co_return std::nullopt;
      }
    }
  }

 private:
  std::shared_ptr<TaskRequestHandler::State> state_;
  std::shared_ptr<Run> run_;
  std::optional<pb::Task> first_;
  std::size_t index_;
  std::optional<rt::WatchReceiver<std::uint64_t>> rx_;
};

// A publisher for a task that has no run any more: events go to the store only.
class StorePublisher final : public A2aEventPublisher {
 public:
  StorePublisher(std::shared_ptr<TaskRequestHandler::State> s, pb::Task task)
      : state_(std::move(s)), task_(std::move(task)) {}
  void publish(pb::StreamResponse event) override {
    std::lock_guard lock(state_->mu);
    // No run and no user message are passed, so a Message event leaves no trace here, and a record
    // made anew starts without history.
    state_->apply_locked(nullptr, task_.id(), task_.context_id(), nullptr, event);
  }

 private:
  std::shared_ptr<TaskRequestHandler::State> state_;
  pb::Task task_;
};

// Holds state and run by value, so both live until the executor is done.
asio::awaitable<void> run_task(std::shared_ptr<TaskRequestHandler::State> state,
                               std::shared_ptr<Run> run, A2aExecution execution) {
  try {
    co_await state->executor->execute(std::move(execution), *run);
  } catch (const std::exception& e) {
    // The failure is only logged. The task keeps the state it last had, and send_message decides
    // what its caller gets.
    log::warn(kTarget, "the agent executor failed", {{"task", run->task_id}, {"error", e.what()}});
  }
  // Runs after a caught failure too; otherwise the readers would wait without end and the task
  // would stay marked as running.
  run->finish();
}

std::function<std::optional<pb::Task>(const std::string&)> finder(
    const std::shared_ptr<TaskRequestHandler::State>& state) {
  // Weak, so an executor that keeps the function does not keep the state alive; after that it
  // finds nothing.
  std::weak_ptr<TaskRequestHandler::State> weak = state;
  return [weak](const std::string& id) -> std::optional<pb::Task> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->find(id);
  };
}

// Starts the task of a SendMessage request: checks it, gives it its ids and runs the executor.
A2aServerResult<std::shared_ptr<Run>> start_run(
    const std::shared_ptr<TaskRequestHandler::State>& state, const pb::SendMessageRequest& request,
    A2aCallInfo call) {
  if (!request.has_message()) {
    return fail<std::shared_ptr<Run>>(A2aErrorKind::InvalidParams, "request.message is required.");
  }
  const pb::Message& incoming = request.message();
  if (incoming.message_id().empty()) {
    return fail<std::shared_ptr<Run>>(A2aErrorKind::InvalidParams,
                                      "message.messageId is required.");
  }
  auto run = std::make_shared<Run>();
  run->state = state;
  {
    // The checks and the registration share one lock, so two messages for the same task cannot
    // both pass the test for a running one.
    std::lock_guard lock(state->mu);
    if (state->closing) {
      return fail<std::shared_ptr<Run>>(A2aErrorKind::UnsupportedOperation,
                                        "the agent is shutting down");
    }
    std::string context_id = incoming.context_id();
    if (!incoming.task_id().empty()) {
      // A task id named by the client must already be known; new tasks get their ids only below.
      auto it = state->tasks.find(incoming.task_id());
      if (it == state->tasks.end()) {
        return fail<std::shared_ptr<Run>>(A2aErrorKind::TaskNotFound,
                                          "Task not found: " + incoming.task_id());
      }
      const pb::Task& held = it->second.task;
      if (is_terminal_state(held.status().state())) {
        return fail<std::shared_ptr<Run>>(
            A2aErrorKind::UnsupportedOperation,
            "Task " + held.id() + " is in a terminal state and cannot be modified.");
      }
      // An open task without a run, such as one whose executor returned while waiting for input,
      // passes this test and gets a new run.
      if (it->second.run) {
        return fail<std::shared_ptr<Run>>(A2aErrorKind::UnsupportedOperation,
                                          "Task " + held.id() + " is still running.");
      }
      if (!context_id.empty() && context_id != held.context_id()) {
        return fail<std::shared_ptr<Run>>(A2aErrorKind::InvalidParams,
                                          "contextId mismatch: message contextId '" + context_id +
                                              "' does not match task '" + held.id() +
                                              "' contextId '" + held.context_id() + "'");
      }
      // The stored context applies, so a message may leave its contextId empty but may not name
      // another one.
      context_id = held.context_id();
      *it->second.task.add_history() = incoming;
    }
    run->task_id = incoming.task_id().empty() ? crypto::uuid::v4_string() : incoming.task_id();
    run->context_id = context_id.empty() ? crypto::uuid::v4_string() : context_id;
    // The executor gets a copy with both ids filled in, since the incoming message may lack them.
    auto message = std::make_shared<pb::Message>(incoming);
    message->set_task_id(run->task_id);
    message->set_context_id(run->context_id);
    run->user_message = std::move(message);
    run->cancel = state->cancel_all.child();
    // An existing record is linked at once, so CancelTask can reach the run before its first
    // event. A new task has no record until the executor publishes one, and GetTask does not find
    // it before then.
    if (auto it = state->tasks.find(run->task_id); it != state->tasks.end()) it->second.run = run;
    ++state->running;
  }
  A2aExecution execution{run->task_id,    run->context_id, run->user_message,
                         std::move(call), run->cancel,     finder(state)};
  // Spawned after the lock is released, because the executor's first publish takes the same mutex.
  state->runs.spawn(run_task(state, run, std::move(execution)), "A2A task");
  return run;
}

}  // namespace

TaskRequestHandler::TaskRequestHandler(asio::any_io_executor ex,
                                       std::shared_ptr<A2aAgentExecutor> executor,
                                       TaskHandlerOptions options)
    : state_(std::make_shared<State>(ex, std::move(executor), std::move(options))) {}

// Cancels and aborts without waiting. Coroutines and streams that still exist hold the state
// themselves, so it does not vanish under them.
TaskRequestHandler::~TaskRequestHandler() {
  state_->cancel_all.cancel();
  state_->runs.abort_all();
}

asio::awaitable<A2aServerResult<pb::SendMessageResponse>> TaskRequestHandler::send_message(
    pb::SendMessageRequest request, A2aCallInfo call) {
  const bool immediately = request.configuration().return_immediately();
  // A negative length is not refused here, unlike in get_task; trim_history then leaves the
  // history whole.
  std::optional<int> history_length;
  if (request.configuration().has_history_length())
    history_length = request.configuration().history_length();
  auto started = start_run(state_, request, std::move(call));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto run = std::move(*started);
  // Used only to wait: the events it returns are dropped, and the answer is read from the run or
  // the record afterwards.
  RunStream waiter(state_, run, std::nullopt, 0);
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      // Even a caller who wants an immediate return waits for the first event, since a new task
      // has no record before it.
      if (run->done || (immediately && !run->events.empty())) break;
    }
    if (!co_await waiter.next()) break;
  }
  std::lock_guard lock(state_->mu);
  // A Message or another task's snapshot takes precedence over this task's own record.
  if (run->answer) co_return *run->answer;
  auto it = state_->tasks.find(run->task_id);
  // There is neither an answer nor a record, for example when the executor returned or threw
  // before publishing anything.
  if (it == state_->tasks.end()) {
    co_return fail<pb::SendMessageResponse>(A2aErrorKind::InvalidAgentResponse,
                                            "the agent finished without an answer");
  }
  // A run stopped before it ended (the server shutting down) leaves its task as it was, still
  // at work: that is no answer to a caller who waits for the task's end.
  if (!immediately && run->cancel.is_cancelled() &&
      !is_terminal_state(it->second.task.status().state())) {
    co_return fail<pb::SendMessageResponse>(
        A2aErrorKind::Internal, "the agent stopped before task " + run->task_id + " finished");
  }
  pb::SendMessageResponse response;
  *response.mutable_task() = it->second.task;
  // Only the copy in the response is trimmed; the store keeps the full history.
  trim_history(*response.mutable_task(), history_length);
  co_return response;
}

asio::awaitable<A2aServerResult<std::unique_ptr<A2aEventStream>>>
TaskRequestHandler::send_streaming_message(pb::SendMessageRequest request, A2aCallInfo call) {
  auto started = start_run(state_, request, std::move(call));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Reading from index 0 makes up for events published between the start of the run and this line.
  std::unique_ptr<A2aEventStream> stream =
      std::make_unique<RunStream>(state_, std::move(*started), std::nullopt, 0);
  co_return stream;
}

asio::awaitable<A2aServerResult<pb::Task>> TaskRequestHandler::get_task(pb::GetTaskRequest request,
                                                                        A2aCallInfo) {
  auto task = state_->find(request.id());
  if (!task)
    co_return fail<pb::Task>(A2aErrorKind::TaskNotFound, "Task not found: " + request.id());
  if (request.has_history_length()) {
    if (request.history_length() < 0) {
      co_return fail<pb::Task>(A2aErrorKind::InvalidParams, "historyLength must be non-negative");
    }
    trim_history(*task, request.history_length());
  }
  co_return std::move(*task);
}

asio::awaitable<A2aServerResult<pb::ListTasksResponse>> TaskRequestHandler::list_tasks(
    pb::ListTasksRequest request, A2aCallInfo) {
  // 1 and 100 are accepted, 0 and 101 are refused; an absent size passes and is reported back as
  // 0.
  if (request.has_page_size() && (request.page_size() < 1 || request.page_size() > 100)) {
    co_return fail<pb::ListTasksResponse>(A2aErrorKind::InvalidParams,
                                          "pageSize must be between 1 and 100");
  }
  // No caller can be shown to own a task, so none is listed.
  pb::ListTasksResponse response;
  response.set_page_size(request.has_page_size() ? request.page_size() : 0);
  co_return response;
}

asio::awaitable<A2aServerResult<pb::Task>> TaskRequestHandler::cancel_task(
    pb::CancelTaskRequest request, A2aCallInfo call) {
  std::shared_ptr<Run> run;
  pb::Task task;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->tasks.find(request.id());
    if (it == state_->tasks.end()) {
      co_return fail<pb::Task>(A2aErrorKind::TaskNotFound, "Task not found: " + request.id());
    }
    if (is_terminal_state(it->second.task.status().state())) {
      co_return fail<pb::Task>(A2aErrorKind::TaskNotCancelable,
                               "Task not cancelable: " + request.id());
    }
    // Run and task are copied so that the lock can go before the executor's cancel, whose events
    // take it again.
    run = it->second.run;
    task = it->second.task;
  }
  // Without a run the execution gets a fresh token and no user message.
  A2aExecution execution{task.id(),
                         task.context_id(),
                         run ? run->user_message : std::shared_ptr<const pb::Message>(),
                         std::move(call),
                         run ? run->cancel : rt::CancellationToken(),
                         finder(state_)};
  if (run) {
    // The executor is asked first, so it can publish its own final state before the token stops
    // the run.
    co_await state_->executor->cancel(std::move(execution), *run);
    run->cancel.cancel();
  } else {
    // Nothing is running, so what the executor publishes goes straight to the stored task.
    StorePublisher store(state_, task);
    co_await state_->executor->cancel(std::move(execution), store);
  }
  std::lock_guard lock(state_->mu);
  // Looked up again because the record may have changed or been forgotten during the wait; if it
  // is gone, the earlier snapshot is returned.
  auto it = state_->tasks.find(request.id());
  if (it == state_->tasks.end()) co_return task;
  // A final state reached meanwhile, even "completed", is kept. Otherwise the task is forced to
  // canceled, and Clear removes the old status message with the rest of the status.
  if (!is_terminal_state(it->second.task.status().state())) {
    it->second.task.mutable_status()->Clear();
    it->second.task.mutable_status()->set_state(pb::TASK_STATE_CANCELED);
  }
  co_return it->second.task;
}

asio::awaitable<A2aServerResult<std::unique_ptr<A2aEventStream>>>
TaskRequestHandler::subscribe_to_task(pb::SubscribeToTaskRequest request, A2aCallInfo) {
  std::shared_ptr<Run> run;
  pb::Task task;
  std::size_t index = 0;
  {
    // Snapshot, run and index are taken under one lock, so no event is lost or given twice. With 3
    // events listed the index is 3: the snapshot stands for those three, and the stream goes on
    // with the fourth.
    std::lock_guard lock(state_->mu);
    auto it = state_->tasks.find(request.id());
    if (it == state_->tasks.end()) {
      co_return fail<std::unique_ptr<A2aEventStream>>(A2aErrorKind::TaskNotFound,
                                                      "Task not found: " + request.id());
    }
    if (is_terminal_state(it->second.task.status().state())) {
      co_return fail<std::unique_ptr<A2aEventStream>>(
          A2aErrorKind::UnsupportedOperation,
          "Task " + request.id() + " is in a terminal state and cannot be subscribed to.");
    }
    task = it->second.task;
    run = it->second.run;
    if (run) index = run->events.size();
  }
  if (!run) {
    // Nothing runs for it: the snapshot is all there is.
    run = std::make_shared<Run>();
    // Being done and without a sender, this placeholder makes the stream yield the snapshot and
    // then end.
    run->done = true;
    run->changed.reset();
  }
  std::unique_ptr<A2aEventStream> stream =
      std::make_unique<RunStream>(state_, std::move(run), std::move(task), index);
  co_return stream;
}

// The four push-notification calls give the same refusal and touch no state.
asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
TaskRequestHandler::create_task_push_notification_config(pb::TaskPushNotificationConfig,
                                                         A2aCallInfo) {
  co_return fail<pb::TaskPushNotificationConfig>(A2aErrorKind::PushNotificationNotSupported,
                                                 "Push Notification is not supported");
}

asio::awaitable<A2aServerResult<pb::TaskPushNotificationConfig>>
TaskRequestHandler::get_task_push_notification_config(pb::GetTaskPushNotificationConfigRequest,
                                                      A2aCallInfo) {
  co_return fail<pb::TaskPushNotificationConfig>(A2aErrorKind::PushNotificationNotSupported,
                                                 "Push Notification is not supported");
}

asio::awaitable<A2aServerResult<pb::ListTaskPushNotificationConfigsResponse>>
TaskRequestHandler::list_task_push_notification_configs(pb::ListTaskPushNotificationConfigsRequest,
                                                        A2aCallInfo) {
  co_return fail<pb::ListTaskPushNotificationConfigsResponse>(
      A2aErrorKind::PushNotificationNotSupported, "Push Notification is not supported");
}

asio::awaitable<A2aServerResult<void>> TaskRequestHandler::delete_task_push_notification_config(
    pb::DeleteTaskPushNotificationConfigRequest, A2aCallInfo) {
  co_return fail<void>(A2aErrorKind::PushNotificationNotSupported,
                       "Push Notification is not supported");
}

asio::awaitable<A2aServerResult<pb::AgentCard>> TaskRequestHandler::get_extended_agent_card(
    pb::GetExtendedAgentCardRequest, A2aCallInfo) {
  // The function is called for each request, so the card can differ between calls; when none is
  // set, the call is refused.
  if (state_->options.agent_card) co_return state_->options.agent_card();
  co_return fail<pb::AgentCard>(A2aErrorKind::UnsupportedOperation,
                                "Agent does not support authenticated extended card.");
}

// The grace period can be spent twice: with 5 s, the runs get up to 5 s to end by themselves and
// up to 5 s more after the cancellation before they are aborted.
asio::awaitable<void> TaskRequestHandler::shutdown(rt::Clock& clock, rt::Duration grace) {
  {
    std::lock_guard lock(state_->mu);
    // Set before the wait, so that start_run refuses new messages while the present runs drain.
    state_->closing = true;
  }
  if (!co_await state_->runs.join_within(clock, grace)) {
    log::info(kTarget, "cancelling the tasks still running", {{"tasks", num_running()}});
    state_->cancel_all.cancel();
    if (!co_await state_->runs.join_within(clock, grace)) state_->runs.abort_all();
  }
  // Also awaited after an abort, so that shutdown returns only when the set has been joined.
  co_await state_->runs.join();
}

std::size_t TaskRequestHandler::num_running() const {
  // Takes the mutex itself, so it must not be called by code that already holds it.
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace parlanx::korvo_a2a
