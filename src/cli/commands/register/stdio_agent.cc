#include "cli/commands/register/stdio_agent.h"

namespace parlanx::cli {

using adapters::AdapterError;
using adapters::AdapterResult;
using adapters::GenericStdio;

ListenerStdioAgent::ListenerStdioAgent(std::string name, std::string program,
                                       std::vector<std::string> args,
                                       std::shared_ptr<GenericStdio> first)
    : name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)),
      child_(std::move(first)) {}

AdapterResult<std::shared_ptr<ListenerStdioAgent>> ListenerStdioAgent::spawn(
    std::string name, std::string program, std::vector<std::string> args) {
  auto first = GenericStdio::spawn(name, program, args);
  if (!first) return std::unexpected(std::move(first.error()));
  return std::shared_ptr<ListenerStdioAgent>(new ListenerStdioAgent(
      std::move(name), std::move(program), std::move(args), std::move(*first)));
}

AdapterResult<std::pair<std::shared_ptr<GenericStdio>, std::uint64_t>>
ListenerStdioAgent::current() {
  std::lock_guard lock(mu_);
  if (!child_) {
    if (stopped_) return std::unexpected(AdapterError::protocol("the agent has been stopped"));
    auto next = GenericStdio::spawn(name_, program_, args_);
    if (!next) return std::unexpected(std::move(next.error()));
    child_ = std::move(*next);
    ++number_;
  }
  return std::pair{child_, number_};
}

AdapterResult<adapters::ContextPacket> ListenerStdioAgent::snapshot() {
  auto child = current();
  if (!child) return std::unexpected(std::move(child.error()));
  return child->first->snapshot();
}

AdapterResult<void> ListenerStdioAgent::inject(const adapters::ContextPacket& packet) {
  auto child = current();
  if (!child) return std::unexpected(std::move(child.error()));
  return child->first->inject(packet);
}

AdapterResult<std::string> ListenerStdioAgent::execute(std::string_view prompt) {
  std::atomic<std::uint64_t> number{0};
  return execute_counted(prompt, number);
}

AdapterResult<std::string> ListenerStdioAgent::execute_in_session(std::string_view,
                                                                  std::string_view prompt) {
  return execute(prompt);
}

AdapterResult<std::string> ListenerStdioAgent::execute_counted(std::string_view prompt,
                                                               std::atomic<std::uint64_t>& child) {
  auto running = current();
  if (!running) return std::unexpected(std::move(running.error()));
  child.store(running->second);
  return running->first->execute(prompt);
}

void ListenerStdioAgent::end_child(std::uint64_t child) {
  std::shared_ptr<GenericStdio> ending;
  {
    std::lock_guard lock(mu_);
    if (child != number_ || !child_) return;
    ending = std::move(child_);
  }
  ending->terminate();
}

void ListenerStdioAgent::terminate() {
  std::shared_ptr<GenericStdio> ending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ending = std::move(child_);
  }
  if (ending) ending->terminate();
}

std::uint32_t ListenerStdioAgent::pid() const {
  std::lock_guard lock(mu_);
  return child_ ? child_->pid() : 0;
}

}  // namespace parlanx::cli
