#pragma once
// NodePeer: a Node.js script of interop/ run as a child process and spoken to one JSON request
// per line on its standard input, one JSON answer per line on its standard output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace parlanx::test_support {

class NodePeer {
 public:
  explicit NodePeer(const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~NodePeer() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  nlohmann::json call(const nlohmann::json& req) {
    if (to_ == nullptr || from_ == nullptr) return {{"error", "peer did not start"}};
    const std::string line = req.dump() + "\n";
    fwrite(line.data(), 1, line.size(), to_);
    fflush(to_);
    std::string reply;
    for (int c; (c = fgetc(from_)) != EOF && c != '\n';) reply += static_cast<char>(c);
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded()) return {{"error", "unreadable answer: " + reply}};
    return j;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace parlanx::test_support
