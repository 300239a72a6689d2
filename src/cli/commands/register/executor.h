#pragma once
// The listener's side of an A2A task: AdapterExecutor admits each message (by DID proof, see
// admission.h) and runs its prompt on the local coding agent, printing the console trace boxes;
// ListenerA2aService holds the request handler a listener serves: the task-keeping handler of the
// A2A layer around the executor, answering GetExtendedAgentCard with the adapter's card.
//
// A run is answered as a completed task (a failed one when the adapter failed, its text still
// beginning "parlanx error:"); a cancelled task stays cancelled. A second use of an envelope
// whose task is still running is answered with that task. At most `max_runs` agent runs go at
// once; a message past them waits in a bounded queue, and past the queue is refused as busy.
// A cancelled run (the task cancelled, or its caller gone) ends the stdio agent's child it runs
// on.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "a2a/request_handler.h"
#include "adapters/tool_adapter.h"
#include "cli/commands/register/admission.h"
#include "korvo_a2a/locator.h"
#include "korvo_a2a/task_handler.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"

namespace parlanx::cli {

/// The setting for concurrent agent runs, and its default.
inline constexpr std::string_view kMaxRunsEnv = "PARLANX_A2A_MAX_RUNS";
inline constexpr std::size_t kDefaultMaxRuns = 4;
/// Messages past the agent runs wait for a place, at most this many at once and for at most
/// kRunQueueWait each; past either they are refused as busy.
inline constexpr std::size_t kRunQueueSize = 64;
inline constexpr std::chrono::seconds kRunQueueWait{600};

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
  // table is shared with each run's place.
  struct Runs {
    std::mutex mu;
    std::map<std::string, std::string> in_flight;  // envelope -> task id; guarded by mu
    std::size_t agent_runs = 0;                    // guarded by mu
    std::size_t queued = 0;                        // guarded by mu
    explicit Runs(std::size_t places) : places(places) {}
    rt::Semaphore places;  // one permit per agent run
  };
  // The place a task holds in Runs from its start until both it and its agent job have ended:
  // its proof in use and, for an agent run, one of the max_runs places.
  struct RunPlace {
    std::shared_ptr<Runs> runs;
    std::string envelope;
    bool agent_run = false;
    std::optional<rt::SemaphorePermit> permit;  // an agent run's place
    ~RunPlace();
  };
  // What a task answers: the agent's reply, or the failure text ("parlanx error: ...").
  struct RunReply {
    std::string text;
    bool failed = false;
  };

  // The steps of execute, in order. Each that refuses or answers the task publishes it.
  std::optional<AdmittedMessage> admit(const korvo_a2a::A2aExecution& execution,
                                       korvo_a2a::A2aEventPublisher& events) const;
  // take_place: null when the task is answered instead (its proof in use, or no place free
  // within the queue's bounds) or cancelled while it waits.
  boost::asio::awaitable<std::shared_ptr<RunPlace>> take_place(
      const AdmittedMessage& admitted, const korvo_a2a::A2aExecution& execution,
      korvo_a2a::A2aEventPublisher& events, bool agent_run);
  void refuse_busy(const korvo_a2a::A2aExecution& execution,
                   korvo_a2a::A2aEventPublisher& events) const;
  // run_agent runs the prompt on the blocking pool; nullopt when the task is cancelled first.
  boost::asio::awaitable<std::optional<RunReply>> run_agent(
      const AdmittedMessage& admitted, const korvo_a2a::A2aExecution& execution,
      std::shared_ptr<RunPlace> place);
  // forward sends the hand-off notice to the next peer the reply names, if any.
  boost::asio::awaitable<void> forward(const std::string& prompt, const RunReply& reply);
  void print_box(const std::string& head, const std::string& body, std::string_view tail) const;

  ListenerServiceOptions options_;
  rt::BlockingPool& pool_;
  std::shared_ptr<Runs> runs_;
};

/// The service of one listener: the task-keeping handler of the A2A layer around an
/// AdapterExecutor, its agent card the adapter's (with the fabric interface when the service
/// has a fabric endpoint). What a listener serves is handler().
class ListenerA2aService {
 public:
  ListenerA2aService(boost::asio::any_io_executor ex, ListenerServiceOptions options,
                     rt::BlockingPool& pool);

  korvo_a2a::TaskRequestHandler& tasks() { return *tasks_; }
  std::shared_ptr<korvo_a2a::TaskRequestHandler> handler() const { return tasks_; }
  const AdapterExecutor& executor() const { return *executor_; }

 private:
  std::shared_ptr<AdapterExecutor> executor_;
  std::shared_ptr<korvo_a2a::TaskRequestHandler> tasks_;
};

/// build_listener_service makes the service of one listener.
std::shared_ptr<ListenerA2aService> build_listener_service(boost::asio::any_io_executor ex,
                                                           ListenerServiceOptions options,
                                                           rt::BlockingPool& pool);

}  // namespace parlanx::cli
