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
ListenerStdioAgent::current_locked() {
  if (!child_) {
    if (stopped_) return std::unexpected(AdapterError::protocol("the agent has been stopped"));
    auto next = GenericStdio::spawn(name_, program_, args_);
    if (!next) return std::unexpected(std::move(next.error()));
    child_ = std::move(*next);
    ++number_;
  }
  return std::pair{child_, number_};
}

std::shared_ptr<GenericStdio> ListenerStdioAgent::end_child_locked(std::uint64_t child) {
  if (child != number_ || !child_) return nullptr;
  return std::move(child_);
}

AdapterResult<adapters::StdioResponse> ListenerStdioAgent::exchange(
    const adapters::AdapterRequest& request, Claim& claim) {
  std::unique_lock lock(mu_);
  // The turn is taken under the lock that abandon() takes: a run is either stopped before it
  // reaches a child, or its child is known to whoever stops it. A run that waited behind one
  // whose child was ended goes to the fresh child, not to the one being ended.
  ++waiting_;
  turn_.wait(lock, [&] { return !busy_ || claim.abandoned; });
  --waiting_;
  if (claim.abandoned) return std::unexpected(AdapterError::protocol("cancelled"));
  auto running = current_locked();
  if (!running) return std::unexpected(std::move(running.error()));
  busy_ = true;
  claim.child = running->second;
  lock.unlock();
  auto answer = running->first->exchange(request);
  lock.lock();
  busy_ = false;
  claim.child = 0;
  // An exchange that failed (a reply refused as too long, cut short, not UTF-8 or not JSON, or
  // a pipe that broke) leaves the child out of step: it may still be writing the rest of a
  // reply nobody reads, and would block there while the next request fills its input. It is
  // ended; the next request starts a fresh one.
  std::shared_ptr<GenericStdio> ending;
  if (!answer) ending = end_child_locked(running->second);
  lock.unlock();
  turn_.notify_all();
  if (ending) ending->terminate();
  return answer;
}

AdapterResult<adapters::ContextPacket> ListenerStdioAgent::snapshot() {
  Claim claim;
  auto r = exchange({adapters::AdapterRequest::Snapshot{}}, claim);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("snapshot failed")));
  auto packet = adapters::ContextPacket::from_value(r->data);
  if (!packet) return std::unexpected(AdapterError::serialization(packet.error()));
  return std::move(*packet);
}

AdapterResult<void> ListenerStdioAgent::inject(const adapters::ContextPacket& packet) {
  Claim claim;
  auto r = exchange({adapters::AdapterRequest::Inject{&packet}}, claim);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("inject failed")));
  return {};
}

AdapterResult<std::string> ListenerStdioAgent::execute(std::string_view prompt) {
  Claim claim;
  return execute_claimed(prompt, claim);
}

AdapterResult<std::string> ListenerStdioAgent::execute_in_session(std::string_view,
                                                                  std::string_view prompt) {
  return execute(prompt);
}

AdapterResult<std::string> ListenerStdioAgent::execute_claimed(std::string_view prompt,
                                                               Claim& claim) {
  auto r = exchange({adapters::AdapterRequest::Execute{prompt}}, claim);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::unexpected(AdapterError::protocol(r->error.value_or("execute failed")));
  if (r->data.kind() == common::json::Value::Kind::String) return r->data.as_string();
  return common::json::write_compact(common::json::normalized(r->data));
}

void ListenerStdioAgent::abandon(Claim& claim) {
  std::shared_ptr<GenericStdio> ending;
  {
    std::lock_guard lock(mu_);
    claim.abandoned = true;
    if (claim.child != 0) ending = end_child_locked(claim.child);
  }
  turn_.notify_all();
  if (ending) ending->terminate();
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

std::size_t ListenerStdioAgent::num_waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace parlanx::cli
