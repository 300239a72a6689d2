/*
 * Checks reading environment variables, finding the home directory and receiving interrupt
 * signals. The environment tests set variables through ScopedEnv and look at what the platform
 * functions return. The signal test installs the handler, sends signals to its own process and
 * waits for each before the next.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/signals.h"
#include "test_util.h"

namespace parlanx::platform {
namespace {

using testing::ScopedEnv;

TEST(PlatformEnv, Variables) {
  {
    ScopedEnv v("PARLANX_T_VAR", std::nullopt);
    EXPECT_EQ(get_env("PARLANX_T_VAR"), std::nullopt);
    EXPECT_FALSE(env_non_empty("PARLANX_T_VAR"));
  }
  {
    ScopedEnv v("PARLANX_T_VAR", "");
    // A variable that is set but empty differs from an unset one in get_env, while env_non_empty
    // treats both alike.
    EXPECT_EQ(get_env("PARLANX_T_VAR"), "");
    EXPECT_FALSE(env_non_empty("PARLANX_T_VAR"));
  }
  {
    ScopedEnv v("PARLANX_T_VAR", "x");
    EXPECT_EQ(get_env("PARLANX_T_VAR"), "x");
    EXPECT_TRUE(env_non_empty("PARLANX_T_VAR"));
  }
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST(PlatformEnv, HomeDir) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_dir(), std::filesystem::path("/home/someone"));
  }
  ScopedEnv home("HOME", std::nullopt);
  auto from_account = home_dir();  // the account entry's directory
  ASSERT_TRUE(from_account.has_value());
  EXPECT_FALSE(from_account->empty());
}

TEST(PlatformSignals, InterruptAndTerminate) {
  auto fd = install_interrupt_handler();
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(*install_interrupt_handler(), *fd);  // once per process

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Without the handler the default action of either signal would end the test program.
    ASSERT_EQ(::kill(::getpid(), sig), 0);  // handled: the process goes on
    auto got = wait_for_interrupt();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, sig);
  }
}

}  // namespace
}  // namespace parlanx::platform
