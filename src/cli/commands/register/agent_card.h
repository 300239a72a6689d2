#pragma once
// The agent card of a registered adapter, and its publication to the directory.
#include <expected>
#include <optional>
#include <string>

#include "cli/commands/register.h"
#include "korvo_a2a/locator.h"

namespace lf::a2a::v1 {
class AgentCard;
}

namespace parlanx::cli {

inline constexpr std::string_view kAgentCardVersion = "0.1.8";

/// build_agent_card describes the adapter `name` with the fabric interface (when
/// `fabric_endpoint` is given) and the official listener's interface (when `listen_address` is
/// given), in that order.
lf::a2a::v1::AgentCard build_agent_card(const std::string& name,
                                        const std::optional<std::string>& fabric_endpoint,
                                        const std::optional<std::string>& listen_address,
                                        korvo_a2a::A2aBinding binding);

/// publish_to_directory pushes the card as a directory record through qdxctl, printing its
/// progress. A missing qdxctl skips publication; any other failure is RegisterError::Publish.
std::expected<void, RegisterError> publish_to_directory(
    const std::string& name, const std::optional<std::string>& fabric_endpoint,
    const std::optional<std::string>& listen_address, korvo_a2a::A2aBinding binding,
    const std::optional<std::string>& did, const DirPublishOptions& options);

}  // namespace parlanx::cli
