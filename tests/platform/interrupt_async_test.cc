#include "platform/interrupt_async.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "platform/signals.h"
#include "rt/spawn.h"

namespace parlanx::platform {
namespace {

boost::asio::awaitable<PlatformResult<int>> raise_and_wait(int sig) {
  // The handler must be in place before the signal is sent, or the signal ends the process.
  EXPECT_TRUE(install_interrupt_handler().has_value());
  std::thread raiser([sig] { ::kill(::getpid(), sig); });
  auto got = co_await async_wait_for_interrupt();
  raiser.join();
  co_return got;
}

TEST(PlatformSignals, AwaitableWait) {
  boost::asio::io_context ctx;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto got = rt::block_on(ctx, raise_and_wait(sig));
    ASSERT_TRUE(got.has_value()) << got.error().detail();
    EXPECT_EQ(*got, sig);
  }
  // The blocking form shares the pipe: a signal is seen by whichever waits.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(wait_for_interrupt().value_or(0), SIGTERM);
}

}  // namespace
}  // namespace parlanx::platform
