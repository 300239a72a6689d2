#pragma once
// ToolAdapter: how every part of the program drives a coding agent. Two implementations exist:
// ProfileAdapter (profile_adapter.h) runs the agent's program once per call, GenericStdio
// (generic_stdio.h) speaks a line protocol with one long-lived child.
//
// Adapters are shared (std::shared_ptr<ToolAdapter>) between the commands, coordination and the
// listeners, and every operation may be called from several threads at once.
#include <string>
#include <string_view>

#include "adapters/context_packet.h"
#include "adapters/error.h"

namespace parlanx::adapters {

class ToolAdapter {
 public:
  virtual ~ToolAdapter() = default;

  /// name is the adapter's name (a profile's id, or the name a generic-stdio adapter was given).
  virtual const std::string& name() const = 0;
  /// snapshot asks the agent for its working context.
  virtual AdapterResult<ContextPacket> snapshot() = 0;
  /// inject hands a packet to the agent, which continues from it.
  virtual AdapterResult<void> inject(const ContextPacket& packet) = 0;
  /// execute runs one prompt and gives the agent's reply.
  virtual AdapterResult<std::string> execute(std::string_view prompt) = 0;
  /// execute_in_session runs one prompt in the conversation the caller keeps under
  /// `session_key` (adapters without sessions ignore the key).
  virtual AdapterResult<std::string> execute_in_session(std::string_view session_key,
                                                        std::string_view prompt) = 0;
  /// cleanup ends what the adapter still has running; it never fails.
  virtual void cleanup() = 0;
};

}  // namespace parlanx::adapters
