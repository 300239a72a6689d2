/*
 * Replaces remote agents and the terminal with objects a test can inspect. A FakeAgent pairs an
 * agent with the log that its dispatch callback fills, and an Answer decides the reply or the
 * error for each request. TestConsole keeps the operator's input and the printed output in string
 * streams.
 */
#pragma once
// In-process agents for the coordinate tests: each answers with a function of the request and
// records every request it received.
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/coordinate/console.h"
#include "korvo_mas/agents.h"

namespace parlanx::cli::coordinate::testing {

using Answer = std::function<std::expected<std::string, common::MessageError>(
    const korvo_mas::DispatchMessage&)>;

struct FakeAgent {
  korvo_mas::CoordinationAgent agent;
  std::shared_ptr<std::vector<korvo_mas::DispatchMessage>> requests;
};

inline FakeAgent fake_agent(std::string name, Answer answer) {
  // Shared by the callback and the returned struct, so a test reads through `requests` what a run
  // sent through `agent`, also from copies of the FakeAgent.
  auto requests = std::make_shared<std::vector<korvo_mas::DispatchMessage>>();
  auto dispatch = std::make_shared<korvo_mas::Dispatch>(
      [requests,
       answer = std::move(answer)](korvo_mas::DispatchMessage m) -> korvo_mas::DispatchResult {
        // Logged before the answer is asked for, so a request that ends in an error is still
        // counted.
        requests->push_back(m);
        auto text = answer(m);
        if (!text) return std::unexpected(text.error());
        // The reply carries the id and epoch of its request; only the payload is new.
        return korvo_mas::DispatchMessage{*text, m.message_id, m.epoch};
      });
  return FakeAgent{korvo_mas::CoordinationAgent{std::move(name), std::move(dispatch)}, requests};
}

inline Answer replying(std::string text) {
  return [text](const korvo_mas::DispatchMessage&)
             -> std::expected<std::string, common::MessageError> { return text; };
}

inline Answer failing(std::string why) {
  return
      [why](const korvo_mas::DispatchMessage&) -> std::expected<std::string, common::MessageError> {
        return std::unexpected(common::MessageError{why});
      };
}

/// A console over string streams; `input` is what the operator types.
struct TestConsole {
  explicit TestConsole(std::string input = {}) : in(std::move(input)) {}
  std::ostringstream out;
  std::istringstream in;
  // Must stay below `out` and `in`: members are initialised in declaration order, and the console
  // is built from both streams.
  Console console{out, in};
  std::string text() const { return out.str(); }
};

inline std::vector<korvo_mas::CoordinationAgent> agents_of(const std::vector<FakeAgent>& fakes) {
  std::vector<korvo_mas::CoordinationAgent> agents;
  for (const auto& f : fakes) agents.push_back(f.agent);
  return agents;
}

inline std::string payload_text(const korvo_mas::DispatchMessage& m) {
  return m.payload;
}

}  // namespace parlanx::cli::coordinate::testing
