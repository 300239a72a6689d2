// Runs the built program as a user would and checks exit statuses and what it prints where.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/process.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CliProgram : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlanx-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // `register` refuses an agent whose program is not on PATH: a codex that does nothing
    // stands in for the real one.
    ASSERT_EQ(::mkdir((dir_ + "/bin").c_str(), 0700), 0);
    std::ofstream(dir_ + "/bin/codex") << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod((dir_ + "/bin/codex").c_str(), 0700), 0);
  }
  void TearDown() override {
    ::unlink((dir_ + "/bin/codex").c_str());
    rmdir((dir_ + "/bin").c_str());
    rmdir(dir_.c_str());
  }

  // Runs the program with `args` and an environment of the variables in `env` only, plus PATH
  // and ASAN_OPTIONS where `env` has none: the later of two settings of a variable holds.
  // `out`: where its standard output goes instead of the output the test reads.
  Outcome run(const std::vector<std::string>& args, std::vector<std::string> env = {},
              std::optional<std::string> out = std::nullopt) {
    std::vector<std::string> argv{PARLANX_PROGRAM};
    if (out) argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$PARLANX_TEST_OUT\"", PARLANX_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    if (out) env.push_back("PARLANX_TEST_OUT=" + *out);
    env.insert(env.begin(), {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=1"});
    auto r = parlanx::test_support::run_alone(std::move(argv), env, std::chrono::seconds(120));
    return Outcome{r.status, std::move(r.output), std::move(r.errors)};
  }

  std::string dir_;
};

TEST_F(CliProgram, ExitStatusesAndStreams) {
  Outcome bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: parlanx <COMMAND>"), std::string::npos) << bare.err;

  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: parlanx <COMMAND>"), std::string::npos);
  EXPECT_EQ(help.err, "");

  Outcome handoff_help = run({"help", "handoff"});
  EXPECT_EQ(handoff_help.status, 0);
  EXPECT_NE(handoff_help.out.find("not a true session export.\n"), std::string::npos);

  Outcome usage = run({"coordinate", "--goal", "g", "--max-rounds", "many"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with("error: invalid value 'many' for '--max-rounds <MAX_ROUNDS>'"))
      << usage.err;

  Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 2);
}

TEST_F(CliProgram, HandlerFailureIsOneErrorLineAndStatusOne) {
  // A saved packet that does not exist fails whatever the handoff handler grows into.
  Outcome r =
      run({"handoff", "--from", "a", "--to", "b", "--from-file", dir_ + "/no-such-packet.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(CliProgram, AgentFailureTextIsShownNotObeyed) {
  // The agent's standard error reaches the terminal without its colours, and with any other
  // escape made visible.
  const std::string work = dir_ + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  Outcome r = run({"handoff", "--from", "codex:" + work, "--to", "opencode:" + work},
                  {"PATH=" PARLANX_FIXTURES_DIR "/agents:/usr/bin:/bin", "FAKE_AGENT_MODE=fail",
                   "FAKE_AGENT_STDERR=\x1b[31mError: not logged in\x1b[0m\x1b]0;title\x07\n"});
  ::rmdir(work.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": Error: not logged in\\x1b]0;title"), std::string::npos) << r.err;
}

// SIGTERM or Ctrl-C to parlanx ends the agent it runs and what the agent started, though the
// agent runs in a process group of its own that the terminal's Ctrl-C does not reach.
TEST_F(CliProgram, EndingSignalsEndTheAgents) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string work = dir_ + "/work", pids = dir_ + "/pids";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    parlanx::test_support::Process p(parlanx::test_support::ProcessOptions{
        .argv = {PARLANX_PROGRAM, "handoff", "--from", "codex:" + work, "--to", "opencode:" + work},
        .env = {{"PATH", PARLANX_FIXTURES_DIR "/agents:/usr/bin:/bin"},
                {"FAKE_AGENT_MODE", "spawn_child"},
                {"FAKE_AGENT_PIDS", pids}}});
    pid_t agent = 0, grandchild = 0;
    for (int i = 0; i < 1000 && grandchild == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream(pids) >> agent >> grandchild;
    }
    ASSERT_NE(grandchild, 0);
    ASSERT_TRUE(p.signal(sig));
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(5)), 128 + sig);
    auto gone = [](pid_t pid) { return !parlanx::platform::pid_is_alive(pid); };
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = gone(agent) && gone(grandchild);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    ::kill(-agent, SIGKILL);  // nothing may be left for the next case either way
    ::unlink(pids.c_str());
    ::rmdir(work.c_str());
  }
}

TEST_F(CliProgram, OutputThatCannotBeWrittenIsAFailure) {
  // A full disk: the help, and a command's own text, are lost, and the program says so.
  for (const auto& args :
       {std::vector<std::string>{"--help"},
        std::vector<std::string>{"register", "--tool", "codex", "--command", dir_}}) {
    SCOPED_TRACE(args.front());
    // The registry `register` writes goes to the test's folder, not the user's.
    Outcome r = run(args, {"KORVO_TMP_DIR=" + dir_}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: failed to write to standard output")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // What fits is no failure.
  Outcome fine = run({"--help"}, {}, "/dev/null");
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.err, "");
}

TEST_F(CliProgram, MalformedLogDirectiveIsReportedAndSkipped) {
  // Logging is set up before parsing, so even a help request reports it.
  Outcome r = run({"--help"}, {"PARLANX_LOG=debug,parlanx=loud,,x=trace"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("ignoring `parlanx=loud`: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.out.find("Usage: parlanx <COMMAND>"), std::string::npos);

  Outcome clean = run({"--help"}, {"PARLANX_LOG=debug"});
  EXPECT_EQ(clean.err, "");
}

}  // namespace

namespace {

// `register` up to the point where a listener would serve: its announcements, the checks before
// it starts and the errors that end it, none of them printing "ready".
TEST_F(CliProgram, RegisterStartsOrSaysWhyNot) {
  // What a sandbox that blocks the network sets, which a listener requires.
  const std::string sandbox1 = "KORVO_SANDBOX_ACTIVE=1", sandbox2 = "KORVO_SANDBOX_NET_BLOCKED=1";
  // A DID identity and one admitted caller, so that a listener gets past its identity checks;
  // the registry in the test's folder.
  const std::vector<std::string> identity = {
      "KORVO_KOVA_AUTH=did", "KOVA_HUMAN_SEED=register binary test",
      "KOVA_MEMBER_DIDS=did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK",
      "KORVO_TMP_DIR=" + dir_};
  // An address that is taken.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> env = identity;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out, err;
  } kCases[] = {
      {"a profile alone",
       {"register", "--tool", "codex", "--command", dir_},
       {},
       0,
       "Registered codex adapter from profile (agent id: codex, dir: " + dir_ +
           ")\nAdapter ready. Use 'parlanx handoff' or 'parlanx coordinate'.\n",
       ""},
      {"tool in another case",
       {"register", "--tool", "Generic-Stdio"},
       {},
       1,
       "",
       "error: Unknown tool type 'Generic-Stdio'. Bundled profiles: claude-code, copilot, codex, "
       "cursor-agent, goose, opencode. Also: generic-stdio. Or drop {name}.json in "
       "PARLANX_PROFILES_DIR.\n"},
      {"a program that is not installed",
       {"register", "--tool", "copilot", "--command", dir_},
       {},
       1,
       "",
       "error: cannot register 'copilot': the program 'copilot' was not found on PATH; install "
       "it with: npm install -g @github/copilot\n"},
      {"a work folder that does not exist",
       {"register", "--tool", "codex", "--command", dir_ + "/gone"},
       {},
       1,
       "",
       "error: cannot register 'codex': the work folder " + dir_ + "/gone does not exist\n"},
      {"generic without a command",
       {"register", "--tool", "generic-stdio"},
       {},
       1,
       "",
       "error: --command is required for tool type 'generic-stdio'\n"},
      {"no sandbox",
       {"register", "--tool", "codex", "--a2a-listen", "127.0.0.1:0"},
       identity,
       1,
       "",
       "error: parlanx register --kova-endpoint / --a2a-listen requires running under a KORVO "
       "sandbox"},
      {"host name",
       {"register", "--tool", "codex", "--a2a-listen", "localhost:9000"},
       with({sandbox1, sandbox2}),
       1,
       "",
       "error: invalid --a2a-listen 'localhost:9000' (expected host:port): invalid socket "
       "address syntax\n"},
      {"no identity",
       {"register", "--tool", "codex", "--a2a-listen", "127.0.0.1:0"},
       {sandbox1, sandbox2},
       1,
       "",
       "error: A2A GRPC auth error: auth configuration error: coding-agent adapters must "
       "authenticate via DID"},
      {"grpc address taken",
       {"register", "--tool", "codex", "--a2a-listen", busy},
       with({sandbox1, sandbox2}),
       1,
       "",
       "error: A2A gRPC server error: Address already in use\n"},
      {"http address taken",
       {"register", "--tool", "codex", "--a2a-listen", busy, "--a2a-binding", "jsonrpc"},
       with({sandbox1, sandbox2}),
       1,
       "",
       "error: bind A2A HTTP " + busy + ": Address already in use\n"},
      {"fabric listener without a client certificate",
       {"register", "--tool", "codex", "--kova-endpoint", "127.0.0.1:47357"},
       with({sandbox1, sandbox2}),
       1,
       "",
       "\u26a0\ufe0f  Incoming A2A tasks on vexmar/korvo/codex-a2a are executed by the local "
       "'codex' CLI tool. Only expose this listener to trusted KOVA peers.\nerror: no KOVA client "
       "certificate found; set KOVA_TLS_CERT and KOVA_TLS_KEY\n"},
      {"both listeners without the sandbox",
       {"register", "--tool", "codex", "--kova-endpoint", "127.0.0.1:47357", "--a2a-listen",
        "127.0.0.1:0"},
       identity,
       1,
       "",
       "error: parlanx register --kova-endpoint / --a2a-listen requires running under a KORVO "
       "sandbox with network blocked by default \u2014 a remote-reachable listener must not "
       "execute tasks unsandboxed. Launch as:\n\n  korvoctl --net-block --net-allow "
       "127.0.0.1:47357 -- parlanx register --tool codex --kova-endpoint 127.0.0.1:47357 ...\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  ::close(taken);
}

}  // namespace
