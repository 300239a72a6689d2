#include "rt/task_scope.h"

#include <cassert>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.h"
#include "rt/join_set.h"

namespace asio = boost::asio;

namespace parlanx::rt {

namespace {
constexpr std::string_view kScopeTarget = "parlanx::rt";

// deferred runs `task` only after a post to its own strand: a spawn from that context would
// otherwise start it at once, inside spawn and under the scope's lock, and a task that spawns
// into the same scope before it first suspends would wait on that lock for ever. A task
// aborted before it comes back never runs.
asio::awaitable<void> deferred(asio::awaitable<void> task) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  co_await std::move(task);
}
}  // namespace

struct TaskScope::State {
  State(asio::any_io_executor e, Clock& c, std::string n)
      : ex(e), clock(c), name(std::move(n)), tasks(std::move(e)) {}

  asio::any_io_executor ex;
  Clock& clock;
  std::string name;
  std::mutex mutex;
  bool closed = false;  // the grace is over: spawns are refused
  JoinSet tasks;
  DrainSignal drain;
  CancellationToken token;

  // close refuses later spawns, then stops what runs. A spawn holds `mutex` until its task is
  // in the join set, so every task accepted before is one that abort_all reaches.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    token.cancel();
    tasks.abort_all();
  }
};

TaskScope::TaskScope(asio::any_io_executor ex, Clock& clock, std::string name)
    : state_(std::make_shared<State>(std::move(ex), clock, std::move(name))) {}

TaskScope::~TaskScope() {
  const std::size_t left = state_->tasks.size();
  state_->close();
  if (left == 0) return;
  log::error(kScopeTarget, "task scope dropped with tasks still running",
             {{"scope", state_->name}, {"tasks", left}});
  assert(left == 0 && "a TaskScope must be shut down before it goes");
}

bool TaskScope::spawn(asio::awaitable<void> task, std::string name) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->tasks.spawn(deferred(std::move(task)), std::move(name));
  return true;
}

bool TaskScope::spawn_on(const asio::any_io_executor& strand, asio::awaitable<void> task,
                         std::string name) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->tasks.spawn_on(strand, deferred(std::move(task)), std::move(name));
  return true;
}

const CancellationToken& TaskScope::token() const {
  return state_->token;
}

const DrainSignal& TaskScope::drain() const {
  return state_->drain;
}

Clock& TaskScope::clock() const {
  return state_->clock;
}

std::size_t TaskScope::size() const {
  return state_->tasks.size();
}

asio::awaitable<void> TaskScope::shutdown(Duration grace) {
  std::shared_ptr<State> st = state_;
  // A cancelled caller ends the grace, never the join: the waits below throw nothing on it.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  st->drain.start();
  try {
    (void)co_await st->tasks.join_within(st->clock, grace);
  } catch (const boost::system::system_error&) {
    // The caller was cancelled: the grace ends now.
  }
  st->close();
  // The join runs detached from the caller's cancellation, so that it always sees the end.
  co_await asio::co_spawn(
      st->ex, st->tasks.join(),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

}  // namespace parlanx::rt
