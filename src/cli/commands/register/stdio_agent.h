#pragma once
// ListenerStdioAgent: the line-protocol agent a listener serves, one child at a time. A run
// whose caller has gone ends the child it runs on (and the exchanges waiting behind it, which
// the same child would have answered only after it), and so does an exchange that failed (a
// reply refused as longer than the line cap, say, whose rest the child may still be writing);
// the next run starts a fresh child with the same command. Its conversation starts again with
// it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapters/generic_stdio.h"

namespace parlanx::cli {

class ListenerStdioAgent final : public adapters::ToolAdapter {
 public:
  /// spawn starts the first child now, so that a command that cannot start fails at once.
  static adapters::AdapterResult<std::shared_ptr<ListenerStdioAgent>> spawn(
      std::string name, std::string program, std::vector<std::string> args);

  const std::string& name() const override { return name_; }
  adapters::AdapterResult<adapters::ContextPacket> snapshot() override;
  adapters::AdapterResult<void> inject(const adapters::ContextPacket& packet) override;
  adapters::AdapterResult<std::string> execute(std::string_view prompt) override;
  adapters::AdapterResult<std::string> execute_in_session(std::string_view session_key,
                                                          std::string_view prompt) override;
  void cleanup() override {}

  /// execute_counted is execute, noting in `child` the number of the child it runs on (from 1).
  adapters::AdapterResult<std::string> execute_counted(std::string_view prompt,
                                                       std::atomic<std::uint64_t>& child);
  /// end_child kills child number `child` if it is still the current one; the next run starts
  /// another.
  void end_child(std::uint64_t child);
  /// terminate kills the current child, and starts no other.
  void terminate();
  /// pid of the current child (0 when none runs).
  std::uint32_t pid() const;

 private:
  ListenerStdioAgent(std::string name, std::string program, std::vector<std::string> args,
                     std::shared_ptr<adapters::GenericStdio> first);
  // exchange is one round trip on the current child (its number noted in `child`); a failed
  // one ends that child.
  adapters::AdapterResult<adapters::StdioResponse> exchange(const adapters::AdapterRequest& request,
                                                            std::atomic<std::uint64_t>& child);
  // current gives the child to run on, starting one when the last was ended; with its number.
  adapters::AdapterResult<std::pair<std::shared_ptr<adapters::GenericStdio>, std::uint64_t>>
  current();

  std::string name_;
  std::string program_;
  std::vector<std::string> args_;
  mutable std::mutex mu_;
  std::shared_ptr<adapters::GenericStdio> child_;  // guarded by mu_; null once ended
  std::uint64_t number_ = 1;                       // guarded by mu_
  bool stopped_ = false;                           // guarded by mu_
};

}  // namespace parlanx::cli
