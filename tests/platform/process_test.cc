#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "test_util.h"

namespace parlanx::platform {
namespace {

using testing::eventually;
using testing::ScopedEnv;
using testing::ScratchDir;

Output run_ok(const Command& cmd, std::string_view input = {}) {
  auto out = run(cmd, input);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().detail());
  return out ? *out : Output{};
}

Command sh(std::string script) {
  return Command("sh", {"-c", std::move(script)});
}

TEST(PlatformProcess, ExitStatusAndOutput) {
  const struct {
    Command cmd;
    std::optional<int> code;
    std::string out, err;
  } kCases[] = {
      {Command("true"), 0, "", ""},
      {Command("false"), 1, "", ""},
      {sh("echo out; echo err >&2; exit 7"), 7, "out\n", "err\n"},
      {Command("printf", {"%s|", "a", "b c", "", "\"q\"", "$HOME"}), 0, "a|b c||\"q\"|$HOME|", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cmd.program + (c.cmd.args.empty() ? "" : " " + c.cmd.args.back()));
    Output out = run_ok(c.cmd);
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(out.stdout_data, c.out);
    EXPECT_EQ(out.stderr_data, c.err);
  }

  Output signalled = run_ok(sh("kill -TERM $$"));
  EXPECT_EQ(signalled.status.signal, SIGTERM);
  EXPECT_FALSE(signalled.status.killed);
  EXPECT_EQ(signalled.status.exit_code(), 128u + SIGTERM);
  EXPECT_EQ(signalled.status.text(), "signal: 15");
  EXPECT_EQ(run_ok(sh("exit 3")).status.text(), "exit code: 3");
  // A SIGKILL that we did not send is not our forced termination.
  Output foreign_kill = run_ok(sh("kill -KILL $$"));
  EXPECT_FALSE(foreign_kill.status.killed);
  EXPECT_EQ(foreign_kill.status.exit_code(), 128u + SIGKILL);

  auto bad_env = run(Command("true").set_env("A=B", "x"));
  ASSERT_FALSE(bad_env.has_value());
  EXPECT_EQ(bad_env.error().text(), "invalid environment variable");
}

TEST(PlatformProcess, Environment) {
  ScopedEnv keep("PARLANX_T_KEEP", "kept");
  ScopedEnv gone("PARLANX_T_GONE", "present");
  ScopedEnv over("PARLANX_T_OVER", "old");

  Command cmd(
      "sh",
      {"-c", "echo \"$PARLANX_T_KEEP|${PARLANX_T_GONE-unset}|$PARLANX_T_OVER|$PARLANX_T_NEW\""});
  cmd.remove_env("PARLANX_T_GONE").set_env("PARLANX_T_OVER", "new").set_env("PARLANX_T_NEW", "a b");
  EXPECT_EQ(run_ok(cmd).stdout_data, "kept|unset|new|a b\n");

  // A cleared environment holds only what is set afterwards; the program is still found.
  Command bare("env");
  bare.clear_env().set_env("ONLY", "1");
  EXPECT_EQ(run_ok(bare).stdout_data, "ONLY=1\n");

  // The child's own PATH decides where a bare name is looked up.
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "parlanx-hello", "#!/bin/sh\necho hello from path\n", 0755));
  Command via_path("parlanx-hello");
  via_path.set_env("PATH", dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(run_ok(via_path).stdout_data, "hello from path\n");
}

TEST(PlatformProcess, WorkingDirectory) {
  ScratchDir dir;
  Command cmd("pwd");
  cmd.cwd = dir.path();
  EXPECT_EQ(run_ok(cmd).stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");

  // The child's PWD names its own folder, not ours; a PWD the caller sets is kept.
  Command printenv("printenv");
  printenv.args = {"PWD"};
  printenv.cwd = dir.path();
  EXPECT_EQ(run_ok(printenv).stdout_data, std::filesystem::absolute(dir.path()).string() + "\n");
  printenv.set_env("PWD", "/chosen");
  EXPECT_EQ(run_ok(printenv).stdout_data, "/chosen\n");

  // A missing directory is its own error, not "program not found".
  cmd.cwd = dir / "missing";
  auto r = run(cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is_program_not_found());
  EXPECT_EQ(r.error().os_code(), ENOENT);
}

TEST(PlatformProcess, ChildGetsNoStrayDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as a careless library would make it
  std::string probe =
      "test -e /proc/self/fd/" + std::to_string(fds[1]) + " && echo leaked || echo closed";
  Output out = run_ok(sh(probe));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(out.stdout_data, "closed\n");
}

TEST(PlatformProcess, StdinModes) {
  Command cat("cat");
  EXPECT_EQ(run_ok(cat).stdout_data, "");  // null device by default

  cat.stdin_mode = StdinMode::Pipe;
  EXPECT_EQ(run_ok(cat, "line one\nline two").stdout_data, "line one\nline two");
  EXPECT_EQ(run_ok(cat).stdout_data, "");  // nothing to write: closed at once

  // A child that stops reading early does not fail the run.
  Command head("head", {"-c", "3"});
  head.stdin_mode = StdinMode::Pipe;
  Output h = run_ok(head, std::string(4 << 20, 'x'));
  EXPECT_EQ(h.stdout_data, "xxx");
  EXPECT_TRUE(h.status.success());

  // Inherit: the child reads this process's standard input.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "from parent\n", 12), 12);
  ::close(fds[1]);
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  Command inherit("cat");
  inherit.stdin_mode = StdinMode::Inherit;
  auto out = run(inherit);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_data, "from parent\n");
}

TEST(PlatformProcess, HugeOutputsWithoutDeadlock) {
  // tee copies its input to both streams: several MiB go in and come out twice while the
  // child blocks on whichever pipe is full.
  std::string input(4 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Command tee("tee", {"/dev/stderr"});
  tee.stdin_mode = StdinMode::Pipe;
  Output out = run_ok(tee, input);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_data.size(), input.size());
  EXPECT_TRUE(out.stdout_data == input);
  EXPECT_TRUE(out.stderr_data == input);

  Output big = run_ok(sh("head -c 3000000 /dev/zero >&2; head -c 4000000 /dev/zero"));
  EXPECT_EQ(big.stderr_data.size(), 3000000u);
  EXPECT_EQ(big.stdout_data.size(), 4000000u);
}

TEST(PlatformProcess, OutputToAFileIsReadWholeOnceTheChildHasEnded) {
  // The child sees a regular file, which takes all it writes at once however slowly it is
  // read; the child's exit does not wait for anyone to read it.
  Command cmd =
      sh("[ -f /dev/stdout ] && echo regular; head -c 4000000 /dev/zero; echo end; "
         "echo err >&2; exit 3");
  cmd.stdout_mode = OutputMode::File;
  Output out = run_ok(cmd);
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.stdout_data.size(), 8u + 4000000u + 4u);
  EXPECT_TRUE(out.stdout_data.starts_with("regular\n"));
  EXPECT_TRUE(out.stdout_data.ends_with(std::string(1, '\0') + "end\n"));
  EXPECT_EQ(out.stderr_data, "err\n");
}

TEST(PlatformProcess, NotFoundIsToldApartFromOtherFailures) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "not-executable", "#!/bin/sh\n", 0644));
  ASSERT_TRUE(make_directories(dir / "a-directory"));

  const struct {
    std::string program;
    std::optional<std::string> path_env;
    bool not_found;
    std::optional<int> code;
  } kCases[] = {
      {"parlanx-no-such-program", std::nullopt, true, std::nullopt},
      {(dir / "missing").string(), std::nullopt, true, std::nullopt},
      {(dir / "not-executable").string(), std::nullopt, false, EACCES},
      {(dir / "a-directory").string(), std::nullopt, false, EACCES},
      {"not-executable", dir.path().string(), false, EACCES},
      {"not-executable", "/usr/bin", true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    Command cmd(c.program);
    if (c.path_env) cmd.set_env("PATH", *c.path_env);
    // Looking the program up without starting it tells the same.
    auto located = locate_program(cmd);
    ASSERT_FALSE(located.has_value());
    auto r = Child::spawn(cmd);
    ASSERT_FALSE(r.has_value());
    for (const auto& error : {r.error(), located.error()}) {
      EXPECT_EQ(error.is_program_not_found(), c.not_found);
      EXPECT_EQ(error.os_code(), c.code);
      if (c.not_found) {
        EXPECT_EQ(error.text(), "program not found");
      } else {
        EXPECT_EQ(error.text(), "Permission denied");
      }
    }
  }
  Command sh_on_path("sh");
  sh_on_path.set_env("PATH", (dir / "a-directory").string() + ":/bin");
  EXPECT_EQ(locate_program(sh_on_path), "/bin/sh");
  EXPECT_EQ(locate_program(Command("/bin/sh")), "/bin/sh");

  auto nul = Child::spawn(Command("echo", {std::string("a\0b", 3)}));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "argument holds a NUL byte");
}

TEST(PlatformProcess, KillThroughHandle) {
  auto child = Child::spawn(Command("sleep", {"30"}));
  ASSERT_TRUE(child.has_value());
  ProcessHandle h = child->handle();
  EXPECT_TRUE(h.running());
  EXPECT_TRUE(pid_is_alive(h.pid()));

  // Killed from another thread while the owner waits for the output.
  std::thread killer([h] { EXPECT_TRUE(h.kill().has_value()); });
  auto out = child->wait_with_output();
  killer.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_TRUE(out->status.killed);
  EXPECT_EQ(out->status.exit_code(), 1u);
  EXPECT_FALSE(h.running());

  // After the reaping the id may be anyone's: a second kill is a harmless no-op.
  EXPECT_TRUE(h.kill().has_value());
  EXPECT_TRUE(ProcessHandle().kill().has_value());
}

TEST(PlatformProcess, KillingAGroupLeaderEndsItsWholeGroup) {
  // A launcher whose own child holds the output pipes: the wait for the output ends only when
  // both have gone.
  const struct {
    const char* name;
    void (*kill)(const ProcessHandle&);
  } kCases[] = {
      {"through the handle", [](const ProcessHandle& h) { EXPECT_TRUE(h.kill().has_value()); }},
      {"all groups at once", [](const ProcessHandle&) { kill_process_groups(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto pid_file = dir.path() / "grandchild";
    auto cmd = sh("sleep 300 & echo $! > '" + pid_file.string() + "'; wait");
    cmd.process_group = true;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid())), static_cast<pid_t>(child->pid()));
    std::uint32_t grandchild = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream(pid_file) >> grandchild;
      return grandchild != 0;
    }));
    c.kill(child->handle());
    const bool ended = eventually([&] { return !pid_is_alive(grandchild); });
    EXPECT_TRUE(ended);
    if (!ended) ::kill(static_cast<pid_t>(grandchild), SIGKILL);  // so that the wait ends
    auto out = child->wait_with_output();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.signal, SIGKILL);
  }
  // A child left in our group is not touched by kill_process_groups.
  auto plain = Child::spawn(Command("sleep", {"30"}));
  ASSERT_TRUE(plain.has_value());
  kill_process_groups();
  EXPECT_TRUE(plain->handle().running());
  EXPECT_TRUE(plain->handle().kill().has_value());
  EXPECT_TRUE(plain->wait().has_value());
}

TEST(PlatformProcess, LivenessOfRecordedPids) {
  EXPECT_TRUE(pid_is_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(pid_is_alive(1));
  EXPECT_FALSE(pid_is_alive(0));
  EXPECT_FALSE(pid_is_alive(0xFFFFFFFFu));

  // Another user's process, which we may not signal, counts as alive. As root, look from a
  // forked process that has given up its rights.
  if (::geteuid() == 0) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      if (::kill(::getppid(), 0) == 0 || errno != EPERM) ::_exit(4);
      ::_exit(pid_is_alive(static_cast<std::uint32_t>(::getppid())) ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
  }

  // A child that has ended but is not reaped yet is a zombie: it counts as ended.
  auto child = Child::spawn(Command("true"));
  ASSERT_TRUE(child.has_value());
  std::uint32_t pid = child->pid();
  EXPECT_TRUE(eventually([&] { return !pid_is_alive(pid); }));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));  // still there, as a zombie
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(pid_is_alive(pid));
}

TEST(PlatformProcess, ReleasedChildrenAreReaped) {
  // Each cat runs until its input ends, which letting it go brings about: our end of its pipe
  // is closed. Nobody waits for them, yet none is left as a zombie.
  Command cat("cat");
  cat.stdin_mode = StdinMode::Pipe;
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto child = Child::spawn(cat);
    ASSERT_TRUE(child.has_value());
    pids.push_back(child->pid());
    EXPECT_TRUE(pid_is_alive(child->pid()));
    if (i == 0) child->release();  // the others are released by their destructors
  }
  for (auto pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(
        eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
  }
}

TEST(PlatformProcess, TryWait) {
  Command cat("cat");
  cat.stdin_mode = StdinMode::Pipe;
  auto child = Child::spawn(cat);
  ASSERT_TRUE(child.has_value());
  auto early = child->try_wait();
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  child->take_stdin().reset();  // cat ends at the end of its input
  EXPECT_TRUE(eventually([&] {
    auto r = child->try_wait();
    return r && r->has_value();
  }));
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
}

}  // namespace
}  // namespace parlanx::platform
