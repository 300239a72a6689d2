/*
 * Spawns a child with pipes on its three standard streams; start comes first, then the caller uses
 * the pipe ends, and the child is reaped by wait_and_read_err or else by the destructor.
 */
#pragma once
// A child process the interop tests talk to over its standard input, output and error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace parlanx::fabric::datapath::testing {

// The peer process and its three pipes.
struct PeerProcess {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;

  bool start(const std::vector<std::string>& args) {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    // Without these closes the child would hold a write end of its own input and never see end of
    // file there.
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
      posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends; a write end of err kept here would stop the read loop
    // below from ever reaching end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    return rc == 0;
  }
  // Reads to end of file before waiting, since a child blocked on a full error pipe could not
  // exit. Resetting pid keeps the destructor from signalling a reaped process.
  std::string wait_and_read_err() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(err, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return text;
  }
  ~PeerProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (err >= 0) close(err);
  }
};

}  // namespace parlanx::fabric::datapath::testing
