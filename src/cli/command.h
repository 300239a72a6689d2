#pragma once
// The parsed command: one variant per subcommand, with every field after environment fallbacks
// and defaults. Texts are kept exactly as given (paths included).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/coordinate.h"
#include "korvo_a2a/locator.h"
#include "korvo_mas/pattern.h"

namespace parlanx::cli {

namespace cmd {

struct Register {
  std::string tool;
  std::optional<std::string> command;
  std::vector<std::string> args;
  bool dir_publish = false;
  std::string dir_server;
  std::optional<std::string> gh_token;
  std::optional<std::string> kova_endpoint;
  std::optional<std::string> a2a_listen;
  korvo_a2a::A2aBinding a2a_binding = korvo_a2a::A2aBinding::Grpc;
  bool verbose = false;
  friend bool operator==(const Register&, const Register&) = default;
};

struct List {
  bool local = false;
  std::string dir_server;
  std::optional<std::string> gh_token;
  friend bool operator==(const List&, const List&) = default;
};

struct Handoff {
  std::string from;
  std::string to;
  std::optional<std::string> save;
  std::optional<std::string> from_file;
  std::string kova_endpoint;
  friend bool operator==(const Handoff&, const Handoff&) = default;
};

struct Delegate {
  std::string prompt;
  std::string to;
  std::string agent_id;
  std::string endpoint;
  std::optional<std::string> a2a_url;
  std::optional<korvo_a2a::A2aBinding> a2a_binding;
  friend bool operator==(const Delegate&, const Delegate&) = default;
};

// The fields of `coordinate` are exactly what its handler takes.
using Coordinate = CoordinateOptions;

}  // namespace cmd

using Command =
    std::variant<cmd::Register, cmd::List, cmd::Handoff, cmd::Delegate, cmd::Coordinate>;

}  // namespace parlanx::cli
