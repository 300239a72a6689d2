#pragma once
// The agents of a `coordinate` run: the message their dispatch receives and returns, the one
// operation that asks an agent something, and the one-line preview shown wherever a console
// line quotes an agent's text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvo_mas/error.h"

namespace parlanx::korvo_mas {

/// DispatchMessage is what an agent's dispatch receives (the prompt) and returns (the reply).
struct DispatchMessage {
  std::string payload;  // bytes: the prompt of a request, the reply text of a reply
  /// "{kind}-{agent}-e{epoch}" in every request the coordinator makes; copied into the reply.
  std::optional<std::string> message_id;
  std::uint64_t epoch = 0;  // copied into the reply
  bool operator==(const DispatchMessage&) const = default;
};

using DispatchResult = std::expected<DispatchMessage, DispatchError>;

/// A dispatch callable; the agent's resources (adapter, child, remote state) live as long as
/// the callable does.
using Dispatch = std::function<DispatchResult(DispatchMessage)>;

/// CoordinationAgent is one agent of a run, in `--agents` order.
struct CoordinationAgent {
  std::string name;
  std::shared_ptr<Dispatch> dispatch;
};

/// format_message_id gives "{kind}-{agent}-e{epoch}" ("prop-claude-code-e0").
std::string format_message_id(std::string_view kind, std::string_view agent, std::uint64_t epoch);

/// send_execute_prompt asks `agent` one thing: the prompt goes out as a request carrying the
/// message id of `kind`, the agent's name and `epoch`; the reply payload comes back as text
/// (invalid UTF-8 shown as U+FFFD). A dispatch error is returned unchanged.
std::expected<std::string, DispatchError> send_execute_prompt(const CoordinationAgent& agent,
                                                              std::string_view prompt,
                                                              std::string_view kind,
                                                              std::uint64_t epoch);

/// preview_line gives the first line of `text` that is not blank (untrimmed, without its line
/// feed or a carriage return before it), or the whole text when every line is blank. When that
/// is longer than `limit` bytes it is cut at the last character boundary not beyond `limit`
/// and "…" is appended.
std::string preview_line(std::string_view text, std::size_t limit);

/// cut_with_ellipsis gives the first `limit` bytes of `text` (never splitting a character),
/// followed by "…" when anything was cut.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace parlanx::korvo_mas
