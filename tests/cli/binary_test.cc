// Runs the built program as a user would and checks exit statuses and what it prints where.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CliProgram : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlanx-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unlink((dir_ + "/out").c_str());
    unlink((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }

  // Runs the program with `args` and an environment of the variables in `env` only, plus PATH.
  Outcome run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv_s{PARLANX_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("ASAN_OPTIONS=detect_leaks=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    Outcome r;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      return r;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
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
