#include "rt/owner.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/clock.h"
#include "rt/spawn.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

using Log = std::vector<std::string>;

// Notes its start, then whether it ran to its end or its wait was aborted.
asio::awaitable<void> noted(Clock& clock, Log& log, std::string name, Duration wait) {
  log.push_back(name + " started");
  struct End {
    Log& log;
    std::string name;
    bool finished = false;
    ~End() { log.push_back(name + (finished ? " finished" : " ended early")); }
  } end{log, name};
  co_await clock.sleep_for(wait);
  end.finished = true;
}

// A task handed over through an Owner is the owner's: a scope's shutdown waits for it, an
// abort of a set reaches it, and a scope whose grace is over refuses it.
TEST(Owner, ATaskHandedOverIsOneOfItsOwnersTasks) {
  asio::io_context ctx;
  VirtualClock clock{ctx};
  Log log;
  TaskScope scope(ctx.get_executor(), clock, "test");
  JoinSet set(ctx.get_executor());
  const Owner to_scope = scope;
  const Owner to_set = set;
  to_scope.spawn(noted(clock, log, "scoped", 1s), "scoped");
  to_set.spawn(noted(clock, log, "joined", 24h), "joined");
  EXPECT_EQ(scope.size(), 1u);
  EXPECT_EQ(set.size(), 1u);
  clock.run_until_idle();

  bool shut_down = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await scope.shutdown(5s);
        shut_down = true;
      },
      log_failure("shutdown"));
  clock.run_until_idle();
  EXPECT_FALSE(shut_down);  // the scoped task still runs
  clock.advance(1s);
  clock.run_until_idle();
  EXPECT_TRUE(shut_down);
  set.abort_all();
  clock.run_until_idle();
  EXPECT_EQ(set.size(), 0u);
  // The two owners start their tasks in an order of their own.
  ASSERT_EQ(log.size(), 4u);
  std::sort(log.begin(), log.begin() + 2);
  EXPECT_EQ(log,
            (Log{"joined started", "scoped started", "scoped finished", "joined ended early"}));

  log.clear();
  to_scope.spawn(noted(clock, log, "late", 1s), "late");
  EXPECT_EQ(scope.size(), 0u);
  clock.run_until_idle();
  EXPECT_EQ(log, Log{});
}

}  // namespace
}  // namespace parlanx::rt
