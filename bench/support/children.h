#pragma once
// The client and server processes a benchmark starts (this program again, or a server), run
// through the tests' process runner: each pinned to the benchmark's core mask, told what to do
// one line at a time on its standard input, and heard by the lines it prints.
//
//   auto c = spawn({self, "--client", ...}, mask);   // pinned, killed if the benchmark fails
//   await_line(*c, "@@ ready", "the node");         // the line, or the benchmark fails
//   tell(*c, "go");                                  // one line to its standard input
//   say("ready");                                    // (in a child) "@@ ready" on stdout
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/cores.h"
#include "support/process.h"

namespace parlanx::bench {

using Child = parlanx::test_support::Process;

/// The processes this one started and has not yet seen end: a failure ends them too (each runs
/// in a process group of its own, which the benchmark's end would not reach).
inline std::vector<pid_t>& children() {
  static std::vector<pid_t> pids;
  return pids;
}

inline void forget(pid_t pid) {
  std::erase(children(), pid);
}

/// fail says what failed, after the program's name, ends every child and exits 1.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  for (pid_t p : children()) kill(p, SIGKILL);
  std::exit(1);
}

/// say prints "@@ <line>" for the parent and flushes it.
inline void say(const std::string& line) {
  std::printf("@@ %s\n", line.c_str());
  std::fflush(stdout);
}

inline std::unique_ptr<Child> spawn(std::vector<std::string> argv, const CoreMask& mask,
                                    std::vector<parlanx::test_support::EnvChange> env = {}) {
  const std::string program = argv.front();
  auto c = std::make_unique<Child>(parlanx::test_support::ProcessOptions{.argv = std::move(argv),
                                                                         .env = std::move(env),
                                                                         .keep_stdin_open = true,
                                                                         .stderr_apart = true});
  if (!c->started()) fail("cannot start " + program);
  children().push_back(c->pid());
  pin_process(c->pid(), mask);
  return c;
}

inline std::string await_line(Child& c, std::string_view needle, const char* who,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto line = c.wait_for(needle, timeout);
  if (!line) {
    c.signal(SIGKILL);
    fail(std::string(who) + " never said \"" + std::string(needle) + "\": " + c.transcript() +
         c.errors());
  }
  return *line;
}

inline void tell(Child& c, const std::string& line) {
  const std::string text = line + "\n";
  if (write(c.stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail("cannot write to a client");
}

}  // namespace parlanx::bench
