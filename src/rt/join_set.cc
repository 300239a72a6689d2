#include "rt/join_set.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/home.h"
#include "rt/detail/strand.h"
#include "rt/detail/wait_list.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace asio = boost::asio;

namespace parlanx::rt {

// The strand a task runs on, as its coroutine's executor: one given by the caller, or one JoinSet
// made (see make_strand_over).
using TaskExecutor = asio::any_io_executor;

struct JoinSet::State {
  // A task's entry holds its cancellation signal in place: the entry's map node is its one
  // allocation, and it stays put until the task's end lets go of it.
  struct Task {
    explicit Task(TaskExecutor s) : strand(std::move(s)) {}
    TaskExecutor strand;
    asio::cancellation_signal signal;
    bool started = false;
    bool abort = false;
  };
  using Tasks = std::map<std::uint64_t, Task>;

  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  detail::SpinMutex mutex;
  std::uint64_t next_id = 0;
  Tasks tasks;
  detail::WaitList joiners{mutex};

  // begin marks a task started; false when it was aborted before it ran.
  bool begin(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto& t = tasks.at(id);
    t.started = true;
    return !t.abort;
  }

  // finish runs on the task's strand, inside co_spawn's completion handler, which co_spawn calls
  // as the coroutine's last step: from then on nothing uses the cancellation handler that the
  // signal's slot holds, so the entry, signal included, goes here.
  void finish(std::uint64_t id) {
    detail::Waiter* chain = nullptr;
    Tasks::node_type entry;
    {
      std::lock_guard lock(mutex);
      entry = tasks.extract(id);
      if (tasks.empty()) chain = joiners.take_all();
    }
    entry = {};
    detail::WaitList::complete_chain(chain);
  }

  // abort_one runs on the task's strand: only a started task is signalled, since co_spawn throws
  // a cancellation that arrives before the coroutine runs past every handler.
  void abort_one(std::uint64_t id) {
    asio::cancellation_signal* signal = nullptr;
    {
      std::lock_guard lock(mutex);
      auto it = tasks.find(id);
      if (it == tasks.end() || !it->second.started) return;
      signal = &it->second.signal;
    }
    signal->emit(asio::cancellation_type::terminal);
  }
};

namespace {

asio::awaitable<void> run_task(std::shared_ptr<JoinSet::State> st, std::uint64_t id,
                               asio::awaitable<void> task, std::string name) {
  if (st->begin(id)) {
    try {
      co_await std::move(task);
    } catch (...) {
      report_task_failure(name, std::current_exception());
    }
  }
  // co_spawn's entry point awaits once more after this body; a task that was cancelled and
  // ended without suspending would make that await throw past every handler.
  co_await asio::this_coro::throw_if_cancelled(false);
}

asio::awaitable<void> wait_all(std::shared_ptr<JoinSet::State> st) {
  co_await detail::wait_until(st->joiners, [&st] { return st->tasks.empty(); });
}

struct Joined {};

asio::awaitable<bool> wait_all_within(std::shared_ptr<JoinSet::State> st, Clock& clock,
                                      Duration grace) {
  auto ev = co_await select(named<Joined>(wait_all(st)), clock.sleep(grace));
  co_return std::holds_alternative<Joined>(ev);
}

// start spawns `task`; `id_out`, when given, learns the task's id before the task can run.
void start(const std::shared_ptr<JoinSet::State>& state, TaskExecutor strand,
           asio::awaitable<void> task, std::string name, std::uint64_t* id_out = nullptr) {
  std::uint64_t id;
  asio::cancellation_slot slot;
  {
    std::lock_guard lock(state->mutex);
    id = state->next_id++;
    auto& t = state->tasks.try_emplace(id, strand).first->second;
    slot = t.signal.slot();
    if (id_out) *id_out = id;
  }
  asio::co_spawn(
      strand, run_task(state, id, std::move(task), std::move(name)),
      asio::bind_cancellation_slot(slot, [st = state, id](std::exception_ptr) { st->finish(id); }));
}

}  // namespace

void TaskStop::stop() {
  if (auto st = std::static_pointer_cast<JoinSet::State>(set_.lock())) st->abort_one(id_);
}

bool TaskStop::aborted() const {
  auto st = std::static_pointer_cast<JoinSet::State>(set_.lock());
  if (!st) return true;
  std::lock_guard lock(st->mutex);
  auto it = st->tasks.find(id_);
  return it == st->tasks.end() || it->second.abort;
}

JoinSet::JoinSet(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

JoinSet::~JoinSet() {
  abort_all();
}

void JoinSet::spawn(asio::awaitable<void> task, std::string name) {
  start(state_, detail::make_strand_over(detail::task_home(state_->ex)), std::move(task),
        std::move(name));
}

void JoinSet::spawn_stoppable(std::shared_ptr<TaskStop> stop, asio::awaitable<void> task,
                              std::string name) {
  // Bound before the task can run: the id is set under the set's lock, before the spawn.
  stop->set_ = state_;
  start(state_, detail::make_strand_over(detail::task_home(state_->ex)), std::move(task),
        std::move(name), &stop->id_);
}

void JoinSet::spawn_on(const asio::any_io_executor& strand, asio::awaitable<void> task,
                       std::string name) {
  start(state_, strand, std::move(task), std::move(name));
}

std::size_t JoinSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

asio::awaitable<void> JoinSet::join() {
  return wait_all(state_);
}

asio::awaitable<bool> JoinSet::join_within(Clock& clock, Duration grace) {
  return wait_all_within(state_, clock, grace);
}

void JoinSet::abort_all() {
  std::vector<std::pair<std::uint64_t, TaskExecutor>> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, t] : state_->tasks) {
      t.abort = true;
      targets.emplace_back(id, t.strand);
    }
  }
  for (auto& [id, strand] : targets)
    asio::dispatch(strand, [st = state_, id = id] { st->abort_one(id); });
}

}  // namespace parlanx::rt
