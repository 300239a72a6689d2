#pragma once
// ListenerStdioAgent: the line-protocol agent a listener serves, one child at a time. Runs take
// their turns on the child in the order they come. A run whose caller has gone ends the child
// it runs on, and so does an exchange that failed (a reply refused as longer than the line cap,
// say, whose rest the child may still be writing); the runs waiting for their turn then go to a
// fresh child with the same command, whose conversation starts again. A run whose caller goes
// while it waits for its turn leaves the queue and never reaches the agent.
#include <condition_variable>
#include <cstddef>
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

  /// One run's hold on the agent, shared by the job that runs it and whoever may stop it.
  /// Its fields are the agent's (guarded by its lock).
  struct Claim {
    bool abandoned = false;
    std::uint64_t child = 0;  // the number of the child its exchange is under way on, or 0
  };
  /// execute_claimed is execute for the run of `claim`: it waits for its turn, and answers an
  /// error without reaching the agent once the claim is abandoned.
  adapters::AdapterResult<std::string> execute_claimed(std::string_view prompt, Claim& claim);
  /// abandon stops the run of `claim`, from any thread: one waiting for its turn (or not yet
  /// started) never reaches the agent, one under way ends the child it runs on; the next run
  /// starts another. A run that has ended is left alone.
  void abandon(Claim& claim);
  /// terminate kills the current child, and starts no other.
  void terminate();
  /// pid of the current child (0 when none runs).
  std::uint32_t pid() const;
  /// num_waiting: the runs waiting for their turn.
  std::size_t num_waiting() const;

 private:
  ListenerStdioAgent(std::string name, std::string program, std::vector<std::string> args,
                     std::shared_ptr<adapters::GenericStdio> first);
  // exchange is one round trip on the current child, in its turn (the child's number noted in
  // `claim` meanwhile); a failed one ends that child.
  adapters::AdapterResult<adapters::StdioResponse> exchange(const adapters::AdapterRequest& request,
                                                            Claim& claim);
  // current_locked gives the child to run on, starting one when the last was ended; with its
  // number.
  adapters::AdapterResult<std::pair<std::shared_ptr<adapters::GenericStdio>, std::uint64_t>>
  current_locked();
  // end_child_locked takes child number `child` out if it is still the current one, for the
  // caller to kill once the lock is let go.
  std::shared_ptr<adapters::GenericStdio> end_child_locked(std::uint64_t child);

  std::string name_;
  std::string program_;
  std::vector<std::string> args_;
  mutable std::mutex mu_;
  std::condition_variable turn_;                   // an exchange ended, or a claim let go
  std::shared_ptr<adapters::GenericStdio> child_;  // guarded by mu_; null once ended
  std::uint64_t number_ = 1;                       // guarded by mu_
  bool stopped_ = false;                           // guarded by mu_
  bool busy_ = false;                              // an exchange is under way; guarded by mu_
  std::size_t waiting_ = 0;                        // guarded by mu_
};

}  // namespace parlanx::cli
