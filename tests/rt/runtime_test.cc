#include "rt/runtime.h"

#include <sched.h>

#include <exception>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/oneshot.h"

namespace asio = boost::asio;

namespace parlanx::rt {
namespace {

// Pins the calling thread to the first `n` CPUs it may use for the scope, then restores its
// mask. Fewer CPUs than `n` leave it pinned to all it has (ok() tells).
class PinFirst {
 public:
  explicit PinFirst(int n) {
    CPU_ZERO(&before_);
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
      if (CPU_ISSET(c, &before_)) {
        CPU_SET(c, &set);
        ++taken;
      }
    ok_ = taken == n && sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~PinFirst() { sched_setaffinity(0, sizeof before_, &before_); }
  PinFirst(const PinFirst&) = delete;
  PinFirst& operator=(const PinFirst&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

// The pool follows the CPUs the process is given, not the machine's: half of them, rounded up.
TEST(Runtime, DefaultThreadsFollowTheAffinityMask) {
  const struct {
    int cpus;
    std::size_t threads;
  } kCases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {8, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cpus);
    PinFirst pinned(c.cpus);
    if (!pinned.ok()) continue;  // the machine has fewer
    EXPECT_EQ(Runtime::available_cpus(), static_cast<std::size_t>(c.cpus));
    EXPECT_EQ(Runtime::default_threads(), c.threads);
    Runtime runtime;
    EXPECT_EQ(runtime.num_threads(), c.threads);
  }
  EXPECT_LE(Runtime::default_threads(), Runtime::kMaxDefaultThreads);
  EXPECT_GE(Runtime::default_threads(), 1u);
}

struct Where {
  std::thread::id thread;
  const asio::execution_context* context = nullptr;
  bool on_pool = false;
};

asio::awaitable<Where> where(const Runtime& runtime) {
  auto ex = co_await asio::this_coro::executor;
  co_return Where{std::this_thread::get_id(), &asio::query(ex, asio::execution::context),
                  runtime.running_here()};
}

// Runs `task` on `ex` and waits for its result on the calling thread.
template <class T>
T run_there(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  return block_on_executor(asio::make_strand(ex), std::move(task));
}

// Each thread runs a context of its own; spread_executor hands them out in turn, and a context
// that no runtime owns is left as it is.
TEST(Runtime, SpreadsOverAContextPerThread) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.num_threads(), 3u);
  std::set<std::thread::id> threads;
  std::set<const asio::execution_context*> contexts;
  for (int i = 0; i < 6; ++i) {
    const Where w = run_there(spread_executor(runtime.executor()), where(runtime));
    EXPECT_TRUE(w.on_pool);
    threads.insert(w.thread);
    contexts.insert(w.context);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(contexts.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  asio::io_context own;
  const asio::any_io_executor mine = own.get_executor();
  EXPECT_EQ(spread_executor(mine), mine);
  Runtime single(1);
  EXPECT_EQ(spread_executor(single.executor()), single.executor());
}

// A task spawned from a thread of the runtime into a set over the runtime's executor starts on
// that thread: what a connection's processing starts stays beside it. A set over a strand
// keeps its tasks on that strand's context.
TEST(Runtime, TasksSpawnedFromAThreadOfThePoolStartThere) {
  Runtime runtime(3);
  JoinSet set(runtime.executor());
  auto report_where = [](const Runtime& r, OneshotSender<Where> out) -> asio::awaitable<void> {
    (void)out.send(co_await where(r));
  };
  auto spawn_from_here = [&]() -> asio::awaitable<std::pair<Where, Where>> {
    const Where here = co_await where(runtime);
    auto [tx, rx] = oneshot<Where>();
    set.spawn(report_where(runtime, std::move(tx)), "child");
    auto child = co_await rx.recv();
    co_return std::pair{here, child.value_or(Where{})};
  };
  for (int i = 0; i < 3; ++i) {
    const auto [parent, child] = run_there(spread_executor(runtime.executor()), spawn_from_here());
    EXPECT_EQ(child.thread, parent.thread);
    EXPECT_EQ(child.context, parent.context);
  }
  // From outside the pool: the set's own context.
  auto [tx, rx] = oneshot<Where>();
  set.spawn(report_where(runtime, std::move(tx)), "from outside");
  const auto outside = runtime.block_on(rx.recv());
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->context, &asio::query(runtime.executor(), asio::execution::context));
  runtime.block_on(set.join());
}

// Tasks left pending on one context that hold a strand of another, both ways round: every
// context is shut down before any goes, so none of them touches a context already gone.
TEST(Runtime, PendingTasksHoldingOtherContextsGoCleanly) {
  CancellationToken never;
  {
    Runtime runtime(2);
    const auto a = runtime.executor();
    const auto b = spread_executor(a);
    ASSERT_NE(&asio::query(a, asio::execution::context), &asio::query(b, asio::execution::context));
    std::latch parked(2);
    auto hold = [](asio::any_io_executor other, CancellationToken t,
                   std::latch& p) -> asio::awaitable<void> {
      auto strand = asio::make_strand(other);
      asio::post(strand, [] {});  // the strand's state is in use
      p.count_down();
      co_await t.cancelled();
    };
    // Handed to the contexts with no owner that would stop them: the runtime's end
    // destroys them where they wait.
    for (const auto& [here, other] : {std::pair{a, b}, std::pair{b, a}})
      start_operation(here, hold(other, never, parked), [](std::exception_ptr) {});
    parked.wait();
  }
}

}  // namespace
}  // namespace parlanx::rt
