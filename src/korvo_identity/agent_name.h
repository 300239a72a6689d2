#pragma once
// The fabric name of an agent written as "org/namespace/agent".
#include <expected>
#include <string>

#include "fabric/proto/messages.h"

namespace parlanx::korvo_identity {

/// An invalid argument; displayed as "Invalid argument: " and the message.
struct InvalidArgumentError {
  std::string message;
  std::string text() const { return "Invalid argument: " + message; }
};

/// parse_agent_name trims the text, splits it at every '/' and needs exactly three non-empty
/// pieces. Fails with the message "expected \"org/namespace/agent\", got {}" holding the
/// untrimmed input.
std::expected<fabric::proto::Name, InvalidArgumentError> parse_agent_name(std::string text);

}  // namespace parlanx::korvo_identity
