// The listener's stdio agent over the scripted line-protocol agent of tests/fixtures: runs take
// their turns on one child; a run abandoned while it runs ends that child, and the run waiting
// behind it goes to a fresh one; a run abandoned before its turn never reaches the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/register/stdio_agent.h"
#include "net_test_util.h"
#include "support/scoped_env.h"

namespace parlanx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether process `pid` has ended (gone, or a zombie not reaped yet), waiting a while for it.
bool ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class StdioAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("FAKE_STDIO_PIDS", (dir_.path() / "pids").string())
        .set("FAKE_STDIO_LOG", (dir_.path() / "log").string());
    auto spawned = ListenerStdioAgent::spawn("generic-stdio", "python3",
                                             {PARLANX_FIXTURES_DIR "/agents/stdio_fake.py"});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
    agent_ = std::move(*spawned);
  }
  void TearDown() override {
    if (agent_) agent_->terminate();
  }

  // Runs `prompt` under `claim` on a thread of its own.
  std::future<adapters::AdapterResult<std::string>> run(std::string prompt,
                                                        ListenerStdioAgent::Claim& claim) {
    return std::async(std::launch::async,
                      [this, prompt, &claim] { return agent_->execute_claimed(prompt, claim); });
  }

  // The pid of the agent that hangs, once it has taken a "hang" prompt.
  pid_t hung_pid() {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(dir_.path() / "pids");
      pid_t pid = 0;
      if (in >> pid) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  // Waits for `n` runs to wait for their turn.
  bool waiting(std::size_t n) {
    for (int i = 0; i < 2000 && agent_->num_waiting() != n; ++i) std::this_thread::sleep_for(5ms);
    return agent_->num_waiting() == n;
  }

  std::string requests() {
    std::ifstream in(dir_.path() / "log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  net::testing::TempDir dir_;
  test_support::ScopedEnv env_;
  std::shared_ptr<ListenerStdioAgent> agent_;
};

TEST_F(StdioAgent, ARunWaitingBehindAnAbandonedOneGoesToAFreshChild) {
  ListenerStdioAgent::Claim hanging, next;
  auto hung = run("hang on", hanging);
  const pid_t first = hung_pid();
  ASSERT_NE(first, 0) << "the agent never took the prompt";
  auto answered = run("after it", next);
  ASSERT_TRUE(waiting(1));
  agent_->abandon(hanging);
  ASSERT_EQ(hung.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(hung.get().has_value());
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  auto reply = answered.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(*reply, "echo:after it");
  EXPECT_NE(agent_->pid(), static_cast<std::uint32_t>(first));
  EXPECT_TRUE(ended(first)) << "the abandoned run's child still runs";
}

TEST_F(StdioAgent, ARunAbandonedBeforeItsTurnNeverReachesTheAgent) {
  ListenerStdioAgent::Claim never_started;
  agent_->abandon(never_started);
  auto refused = agent_->execute_claimed("not this one", never_started);
  EXPECT_FALSE(refused.has_value());

  ListenerStdioAgent::Claim hanging, queued;
  auto hung = run("hang on", hanging);
  const pid_t first = hung_pid();
  ASSERT_NE(first, 0) << "the agent never took the prompt";
  auto waiting_run = run("behind it", queued);
  ASSERT_TRUE(waiting(1));
  agent_->abandon(queued);
  ASSERT_EQ(waiting_run.wait_for(20s), std::future_status::ready)
      << "a run abandoned in the queue waited for the run before it";
  EXPECT_FALSE(waiting_run.get().has_value());
  EXPECT_EQ(agent_->pid(), static_cast<std::uint32_t>(first)) << "the running child was ended";
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);

  agent_->abandon(hanging);
  ASSERT_EQ(hung.wait_for(20s), std::future_status::ready);
  const std::string log = requests();
  EXPECT_NE(log.find("hang on"), std::string::npos) << log;
  EXPECT_EQ(log.find("not this one"), std::string::npos) << log;
  EXPECT_EQ(log.find("behind it"), std::string::npos) << log;
}

}  // namespace
}  // namespace parlanx::cli
