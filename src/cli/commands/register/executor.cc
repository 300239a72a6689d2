#include "cli/commands/register/executor.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>

#include <boost/asio/post.hpp>

#include "a2a/proto/a2a.pb.h"
#include "adapters/profile_adapter.h"
#include "cli/commands/register/admission.h"
#include "cli/commands/register/agent_card.h"
#include "cli/commands/register/forwarding.h"
#include "cli/commands/register/stdio_agent.h"
#include "cli/commands/trace_box.h"
#include "common/text.h"
#include "crypto/uuid/uuid.h"
#include "korvo_a2a/task/error.h"
#include "korvo_mas/agents.h"
#include "platform/env.h"
#include "rt/oneshot.h"
#include "rt/select.h"

namespace parlanx::cli {

namespace asio = boost::asio;
namespace pb = ::lf::a2a::v1;
using korvo_a2a::A2aEventPublisher;
using korvo_a2a::A2aExecution;

namespace {

constexpr std::size_t kBoxWidth = 120;

// print_whole writes one trace box at once: tasks served side by side never mix their lines.
void print_whole(const std::string& box) {
  static std::mutex console;
  std::lock_guard lock(console);
  std::cout << box << std::flush;
}
const std::string kBoxEnd = "\u2514" + [] {
  std::string line;
  for (int i = 0; i < 57; ++i) line += "\u2500";
  return line;
}();

// agent_message carries `text` as the agent's reply. An agent's output need not be UTF-8, which
// a protobuf string (and the JSON of the HTTP bindings) cannot carry: such bytes become U+FFFD.
pb::Message agent_message(std::string text) {
  if (!common::text::is_valid_utf8(text)) text = common::text::from_utf8_lossy(text);
  pb::Message m;
  m.set_message_id(crypto::uuid::v7_string());
  m.set_role(pb::ROLE_AGENT);
  m.add_parts()->set_text(std::move(text));
  return m;
}

// The one event of a refused request: the task in `state` with the reason as its message.
void publish_refusal(A2aEventPublisher& events, const A2aExecution& execution, int state,
                     std::string text) {
  pb::StreamResponse event;
  pb::Task* task = event.mutable_task();
  task->set_id(execution.task_id);
  task->set_context_id(execution.context_id);
  task->mutable_status()->set_state(static_cast<pb::TaskState>(state));
  *task->mutable_status()->mutable_message() = agent_message(std::move(text));
  events.publish(std::move(event));
}

std::uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// What a job on the blocking pool gave: its value, or the text of what ended it abnormally.
template <class T>
struct PoolOutcome {
  std::optional<T> value;
  std::string failure;
};

// run_on_pool runs `job` on the blocking pool and waits for it without blocking the caller's
// thread. When `cancelled` fires first it stops waiting (the job runs to its end and its result
// is dropped): nullopt.
template <class T>
asio::awaitable<std::optional<PoolOutcome<T>>> run_on_pool(rt::BlockingPool& pool,
                                                           std::function<T()> job,
                                                           rt::CancellationToken cancelled) {
  auto running = pool.run([job = std::move(job)]() {
    PoolOutcome<T> outcome;
    try {
      outcome.value.emplace(job());
    } catch (const std::exception& e) {
      outcome.failure = e.what();
    } catch (...) {
      outcome.failure = "unknown failure";
    }
    return outcome;
  });
  auto ev = co_await rt::select(cancelled.cancelled(), std::move(running));
  if (std::holds_alternative<rt::Cancelled>(ev)) co_return std::nullopt;
  co_return std::move(std::get<PoolOutcome<T>>(ev));
}

}  // namespace

std::size_t max_runs_from_env() {
  auto value = platform::get_env(kMaxRunsEnv);
  if (!value) return kDefaultMaxRuns;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || p != value->data() + value->size() || n == 0) return kDefaultMaxRuns;
  return n;
}

AdapterExecutor::AdapterExecutor(ListenerServiceOptions options, rt::BlockingPool& pool)
    : options_(std::move(options)), pool_(pool), runs_(std::make_shared<Runs>(options_.max_runs)) {}

std::size_t AdapterExecutor::num_agent_runs() const {
  std::lock_guard lock(runs_->mu);
  return runs_->agent_runs;
}

std::optional<AdmittedMessage> AdapterExecutor::admit(const A2aExecution& execution,
                                                      A2aEventPublisher& events) const {
  AdmissionSettings settings{options_.agent_did, options_.require_listed_agent};
  auto admission = admit_a2a_message(execution.message.get(), settings, unix_now());
  if (auto* refused = std::get_if<RefusedMessage>(&admission)) {
    publish_refusal(events, execution, refused->state, std::move(refused->text));
    return std::nullopt;
  }
  if (!is_acceptable_context_id(execution.context_id)) {
    publish_refusal(events, execution, pb::TASK_STATE_REJECTED,
                    "context id refused: it must not begin with \"-\" or hold control characters");
    return std::nullopt;
  }
  return std::get<AdmittedMessage>(std::move(admission));
}

AdapterExecutor::RunPlace::~RunPlace() {
  std::lock_guard lock(runs->mu);
  runs->in_flight.erase(envelope);
  if (agent_run) --runs->agent_runs;
}

void AdapterExecutor::refuse_busy(const A2aExecution& execution, A2aEventPublisher& events) const {
  // The words a caller's live task knows a busy listener by (LiveTaskError::is_busy).
  publish_refusal(events, execution, pb::TASK_STATE_REJECTED,
                  std::string(korvo_a2a::task::kBusyRefusal) +
                      " this listener is already running " + std::to_string(options_.max_runs) +
                      " agent tasks (" + std::string(kMaxRunsEnv) + ") with " +
                      std::to_string(kRunQueueSize) + " waiting; try again later");
}

asio::awaitable<std::shared_ptr<AdapterExecutor::RunPlace>> AdapterExecutor::take_place(
    const AdmittedMessage& admitted, const A2aExecution& execution, A2aEventPublisher& events,
    bool agent_run) {
  std::unique_lock lock(runs_->mu);
  if (auto it = runs_->in_flight.find(admitted.envelope); it != runs_->in_flight.end()) {
    // The same proof while its task still runs: that task answers, nothing runs twice.
    const std::string running = it->second;
    lock.unlock();
    pb::StreamResponse event;
    if (auto snapshot = execution.find_task(running)) {
      *event.mutable_task() = std::move(*snapshot);
    } else {
      event.mutable_task()->set_id(running);
      event.mutable_task()->mutable_status()->set_state(pb::TASK_STATE_WORKING);
    }
    events.publish(std::move(event));
    co_return nullptr;
  }
  runs_->in_flight.emplace(admitted.envelope, execution.task_id);
  auto place = std::shared_ptr<RunPlace>(new RunPlace{runs_, admitted.envelope});
  if (!agent_run) co_return place;
  place->permit = runs_->places.try_acquire();
  if (!place->permit) {
    if (runs_->queued >= kRunQueueSize) {
      lock.unlock();
      refuse_busy(execution, events);
      co_return nullptr;
    }
    ++runs_->queued;
    lock.unlock();
    struct Placed {
      std::optional<rt::SemaphorePermit> value;
    };
    rt::Clock& clock = options_.runtime ? options_.runtime->clock() : rt::system_clock();
    rt::CancellationToken cancelled = execution.cancelled;
    auto ev = co_await rt::select(rt::named<Placed>(runs_->places.acquire()),
                                  clock.sleep(kRunQueueWait), cancelled.cancelled());
    lock.lock();
    --runs_->queued;
    if (auto* placed = std::get_if<Placed>(&ev)) place->permit = std::move(placed->value);
    if (std::holds_alternative<rt::Elapsed>(ev)) {
      lock.unlock();
      refuse_busy(execution, events);
      co_return nullptr;
    }
    if (!place->permit) {
      lock.unlock();      // the place goes, and gives its proof back under the lock
      co_return nullptr;  // cancelled while it waited
    }
  }
  place->agent_run = true;
  ++runs_->agent_runs;
  co_return place;
}

asio::awaitable<std::optional<AdapterExecutor::RunReply>> AdapterExecutor::run_agent(
    const AdmittedMessage& admitted, const A2aExecution& execution,
    std::shared_ptr<RunPlace> place) {
  auto adapter = options_.adapter;
  std::string key = session_key_for(admitted.agent_did, execution.context_id);
  std::string prompt = admitted.prompt;
  // The job holds the run's place, so that a run stopped by a cancel keeps it until the
  // adapter call actually returns (the pool lets go of the job after its caller has the
  // result, perhaps after this executor has gone).
  // A stdio agent's run is ended with the child it runs on when its task is cancelled, an agent
  // program's run with the program it started; a run cancelled before it reached the agent
  // never starts.
  auto stdio = std::dynamic_pointer_cast<ListenerStdioAgent>(adapter);
  auto program = std::dynamic_pointer_cast<adapters::ProfileAdapter>(adapter);
  // The stdio agent's claim tells whoever stops the run whether it has reached a child yet,
  // under the agent's lock, so that a cancel that comes while the job starts is never lost.
  auto claim = std::make_shared<ListenerStdioAgent::Claim>();
  auto stop = std::make_shared<adapters::RunStop>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::function<adapters::AdapterResult<std::string>()> job =
      [adapter, stdio, program, claim, stop, dropped, key, prompt,
       place]() -> adapters::AdapterResult<std::string> {
    if (dropped->load()) return std::unexpected(adapters::AdapterError::protocol("cancelled"));
    if (stdio) return stdio->execute_claimed(prompt, *claim);
    if (program) return program->execute_in_session(key, prompt, *stop);
    return adapter->execute_in_session(key, prompt);
  };
  auto running = run_on_pool(pool_, std::move(job), execution.cancelled);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    // Cancelled: the task keeps its cancelled state, and the agent stops working for it.
    dropped->store(true);
    if (stdio) stdio->abandon(*claim);
    stop->stop();
    co_return std::nullopt;
  }
  if (!outcome->value)
    co_return RunReply{"parlanx error: adapter task panicked: " + outcome->failure, true};
  if (!*outcome->value)
    co_return RunReply{"parlanx error: " + outcome->value->error().text(), true};
  co_return RunReply{std::move(**outcome->value), false};
}

asio::awaitable<void> AdapterExecutor::forward(const std::string& prompt, const RunReply& ran) {
  const std::string& name = options_.adapter->name();
  const std::string& reply = ran.text;
  auto peer = forward_to_next_peer(name, prompt, reply, ran.failed);
  if (!peer || options_.runtime == nullptr) co_return;
  rt::Runtime* runtime = options_.runtime;
  std::function<std::optional<std::string>()> job =
      [runtime, own = name, target = *peer, endpoint = options_.fabric_endpoint, prompt, reply]() {
        return build_forward_prompt(*runtime, own, target, endpoint, prompt, reply);
      };
  rt::CancellationToken never;
  auto sending = run_on_pool(pool_, std::move(job), never);
  auto sent = co_await std::move(sending);
  std::ostringstream box;
  box << "\u250c\u2500 A2A client [" << name << "] \u2192 " << common::text::escape_controls(*peer)
      << "\n";
  if (sent && !sent->value) {
    box << kTraceBodyPrefix << "dispatch panicked: " << sent->failure << "\n";
  } else if (sent && *sent->value) {
    box << kTraceBodyPrefix << "dispatch failed: " << common::text::escape_controls(**sent->value)
        << "\n";
  } else {
    box << kTraceBodyPrefix << "NEXT dispatched by this listener\n";
  }
  box << kBoxEnd << "\n\n";
  print_whole(box.str());
}

asio::awaitable<void> AdapterExecutor::execute(A2aExecution execution, A2aEventPublisher& events) {
  auto admitted = admit(execution, events);
  if (!admitted) co_return;
  // A hand-off notice is stored, not run: it takes no place among the agent runs.
  const bool handoff = common::text::trim_start(admitted->prompt).starts_with("HANDOFF from ");
  auto taking = take_place(*admitted, execution, events, !handoff);
  auto place = co_await std::move(taking);
  if (!place) co_return;

  const std::string& name = options_.adapter->name();
  // The task id may be the caller's; it is shown, like the prompt, never obeyed.
  print_box("\n\u250c\u2500 A2A recv [" + name + "] task " +
                common::text::escape_controls(execution.task_id) + "\n",
            admitted->prompt, "\n");
  {
    pb::StreamResponse working;
    working.mutable_status_update()->set_task_id(execution.task_id);
    working.mutable_status_update()->set_context_id(execution.context_id);
    working.mutable_status_update()->mutable_status()->set_state(pb::TASK_STATE_WORKING);
    events.publish(std::move(working));
  }

  const auto start = std::chrono::steady_clock::now();
  RunReply reply{"stored handoff (" + korvo_mas::preview_line(admitted->prompt, 80) + ")", false};
  if (!handoff) {
    auto running = run_agent(*admitted, execution, place);
    auto ran = co_await std::move(running);
    if (!ran) co_return;  // cancelled: the task keeps its cancelled state
    reply = std::move(*ran);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  print_box("\n\u250c\u2500 A2A send [" + name + "] (" + std::to_string(elapsed.count()) + " ms)\n",
            reply.text, "\n\n");

  if (execution.cancelled.is_cancelled()) co_return;
  auto forwarding = forward(admitted->prompt, reply);
  co_await std::move(forwarding);

  pb::StreamResponse done;
  pb::Task* task = done.mutable_task();
  task->set_id(execution.task_id);
  task->set_context_id(execution.context_id);
  task->mutable_status()->set_state(reply.failed ? pb::TASK_STATE_FAILED
                                                 : pb::TASK_STATE_COMPLETED);
  pb::Message message = agent_message(std::move(reply.text));
  message.set_task_id(execution.task_id);
  message.set_context_id(execution.context_id);
  *task->mutable_status()->mutable_message() = std::move(message);
  *task->add_history() = *execution.message;
  events.publish(std::move(done));
}

void AdapterExecutor::print_box(const std::string& head, const std::string& body,
                                std::string_view tail) const {
  std::ostringstream box;
  box << head;
  print_trace_box_body(box, body, kBoxWidth, options_.verbose);
  box << kBoxEnd << tail;
  print_whole(box.str());
}

asio::awaitable<void> AdapterExecutor::cancel(A2aExecution execution, A2aEventPublisher& events) {
  pb::StreamResponse event;
  pb::Task* task = event.mutable_task();
  task->set_id(execution.task_id);
  task->set_context_id(execution.context_id);
  task->mutable_status()->set_state(pb::TASK_STATE_CANCELED);
  events.publish(std::move(event));
  co_return;
}

namespace {

// The listener's card, as the options describe it, made anew for each asker.
korvo_a2a::AgentCardSource listener_card(const ListenerServiceOptions& options) {
  return [name = options.name, fabric_endpoint = options.fabric_endpoint,
          listen_address = options.listen_address, binding = options.binding] {
    return build_agent_card(name, fabric_endpoint, listen_address, binding);
  };
}

}  // namespace

ListenerA2aService::ListenerA2aService(asio::any_io_executor ex, ListenerServiceOptions options,
                                       rt::BlockingPool& pool)
    : executor_(std::make_shared<AdapterExecutor>(options, pool)),
      tasks_(std::make_shared<korvo_a2a::TaskRequestHandler>(
          ex, executor_,
          korvo_a2a::TaskHandlerOptions{
              .agent_card = listener_card(options),
              .clock = options.runtime ? &options.runtime->clock() : nullptr})) {}

std::shared_ptr<ListenerA2aService> build_listener_service(asio::any_io_executor ex,
                                                           ListenerServiceOptions options,
                                                           rt::BlockingPool& pool) {
  return std::make_shared<ListenerA2aService>(ex, std::move(options), pool);
}

}  // namespace parlanx::cli
