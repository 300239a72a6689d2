#include "fabric/auth/token_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "auth_test_util.h"
#include "log/capture.h"
#include "net_test_util.h"
#include "rt/spawn.h"

namespace parlanx::fabric::auth {
namespace {

namespace asio = boost::asio;
using net::testing::TempDir;
using testing::write_in_place;
using namespace std::chrono_literals;

class TokenFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path path(const char* name) { return dir_.path() / name; }

  // start runs one reload on the driven context; its result lands in `out` when it ends.
  void start(const TokenFileReloader& r, std::optional<std::optional<ReloadedTokens>>& out) {
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          auto got = co_await r.reload(clock_);
          out.emplace(std::move(got));
        },
        rt::log_failure("reload"));
    clock_.run_until_idle();
  }

  // Another holder of the lock, as another process would be: flock belongs to the open file.
  platform::UniqueFd hold_lock(const std::filesystem::path& lock_file) {
    platform::UniqueFd fd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  TempDir dir_;
  asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
};

TEST_F(TokenFilesTest, ReadsTrimmedTokensUnderALockFileItLeavesInPlace) {
  write_in_place(path("rt.txt"), "refresh-1\n");
  write_in_place(path("at"), "  access-1\t");
  TokenFileReloader r(path("rt.txt").string(), path("at").string());
  EXPECT_EQ(r.lock_file(), path("rt.txt.lock").string());
  std::optional<std::optional<ReloadedTokens>> got;
  start(r, got);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->refresh_token, "refresh-1");
  EXPECT_EQ((*got)->access_token, "access-1");
  EXPECT_TRUE(std::filesystem::exists(path("rt.txt.lock")));
  EXPECT_EQ(std::filesystem::file_size(path("rt.txt.lock")), 0u);
  got.reset();
  EXPECT_TRUE(std::filesystem::exists(path("rt.txt.lock")));

  // A missing access-token file leaves the access token out.
  TokenFileReloader no_access(path("rt.txt").string(), path("missing").string());
  start(no_access, got);
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->access_token.has_value());
}

TEST_F(TokenFilesTest, AnUnreadableRefreshTokenGivesNothingAndReleasesTheLock) {
  write_in_place(path("rt"), " \n\n");
  TokenFileReloader blank(path("rt").string(), std::nullopt);
  std::optional<std::optional<ReloadedTokens>> got;
  start(blank, got);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // The lock was released at once: another holder takes it without waiting.
  auto other = hold_lock(path("rt.lock"));

  TokenFileReloader missing(path("absent").string(), std::nullopt);
  got.reset();
  start(missing, got);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(TokenFilesTest, WaitsForAnotherHolderWithoutBlockingTheThread) {
  write_in_place(path("rt"), "refresh-1");
  TokenFileReloader r(path("rt").string(), std::nullopt);
  auto other = hold_lock(path("rt.lock"));
  std::optional<std::optional<ReloadedTokens>> got;
  start(r, got);
  EXPECT_FALSE(got.has_value());  // waiting, and the context is idle: no thread is held
  clock_.advance(5s);
  EXPECT_FALSE(got.has_value());
  // The holder rotates the token, then lets go: the waiter reads what it wrote.
  write_in_place(path("rt"), "refresh-2");
  other.reset();
  clock_.advance(1s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->refresh_token, "refresh-2");

  // While that guard lives, a second reload of this process waits too.
  std::optional<std::optional<ReloadedTokens>> second;
  start(r, second);
  clock_.advance(1s);
  EXPECT_FALSE(second.has_value());
  got.reset();
  clock_.advance(1s);
  EXPECT_TRUE(second && *second);
}

TEST_F(TokenFilesTest, GivesUpAfterTheBoundedWait) {
  log::ScopedCapture capture;
  write_in_place(path("rt"), "refresh-1");
  TokenFileReloader r(path("rt").string(), std::nullopt);
  auto other = hold_lock(path("rt.lock"));
  std::optional<std::optional<ReloadedTokens>> got;
  start(r, got);
  clock_.advance(kTokenFileLockWait - 1s);
  EXPECT_FALSE(got.has_value());
  clock_.advance(1s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  auto warned = capture.find("timed out waiting for the token-file lock");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("file"), path("rt.lock").string());
}

}  // namespace
}  // namespace parlanx::fabric::auth
