#include "cli/commands/register/stdio_agent.h"

#include "common/json/value_source.h"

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

AdapterResult<adapters::StdioResponse> ListenerStdioAgent::exchange(
    const adapters::AdapterRequest& request, std::atomic<std::uint64_t>& child) {
  auto running = current();
  if (!running) return std::unexpected(std::move(running.error()));
  child.store(running->second);
  auto answer = running->first->exchange(request);
  // An exchange that failed (a reply refused as too long, cut short, not UTF-8 or not JSON, or
  // a pipe that broke) leaves the child out of step: it may still be writing the rest of a
  // reply nobody reads, and would block there while the next request fills its input. It is
  // ended; the next request starts a fresh one.
  if (!answer) end_child(running->second);
  return answer;
}

AdapterResult<adapters::ContextPacket> ListenerStdioAgent::snapshot() {
  std::atomic<std::uint64_t> number{0};
  auto r = exchange({adapters::AdapterRequest::Snapshot{}}, number);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("snapshot failed")));
  auto packet = adapters::ContextPacket::from_value(r->data);
  if (!packet) return std::unexpected(AdapterError::serialization(packet.error()));
  return std::move(*packet);
}

AdapterResult<void> ListenerStdioAgent::inject(const adapters::ContextPacket& packet) {
  std::atomic<std::uint64_t> number{0};
  auto r = exchange({adapters::AdapterRequest::Inject{&packet}}, number);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("inject failed")));
  return {};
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
  auto r = exchange({adapters::AdapterRequest::Execute{prompt}}, child);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("execute failed")));
  if (r->data.kind() == common::json::Value::Kind::String) return r->data.as_string();
  return common::json::write_compact(common::json::normalized(r->data));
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
