#pragma once
// The development pattern: rounds in which every agent proposes a complete implementation of
// the goal and then names the best proposal of the round; the development engine finalizes an
// epoch's artifact, which is shown, approved and saved.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/coordinate/console.h"
#include "cli/commands/result.h"
#include "korvo_mas/agents.h"

namespace parlanx::cli::coordinate {

/// One proposal of a round: its author and text.
using Proposal = std::pair<std::string, std::string>;

/// format_prior_proposals gives one line per proposal: "  [author]: " and the first 80 bytes of
/// its text (never splitting a character), always followed by "…"; joined by line feeds.
std::string format_prior_proposals(const std::vector<Proposal>& proposals);

/// format_review_lines gives one line per proposal: "[author]: " and the first non-blank line of
/// its text, trimmed, cut to 100 bytes followed by "…" when longer; joined by line feeds.
std::string format_review_lines(const std::vector<Proposal>& proposals);

/// rank_proposals orders a round's proposals for finalization: most endorsements (counted from
/// `endorsed`, the recognised choices of the round) first; among equal counts the author that
/// sorts last (by bytes) first, the development engine's own tie rule. The first entry is the
/// round's best proposal.
std::vector<Proposal> rank_proposals(std::vector<Proposal> proposals,
                                     const std::vector<std::string>& endorsed);

/// run_development_rounds runs up to `max_rounds` rounds with the effective quorum
/// min(number of agents, `quorum`) and ends in the artifact's confirmation. Fails when every
/// proposal call of a round fails, or when `output` cannot be written.
CommandResult run_development_rounds(Console& console, const std::string& goal,
                                     const std::vector<korvo_mas::CoordinationAgent>& agents,
                                     std::uint64_t quorum, std::uint64_t max_rounds,
                                     const std::optional<std::string>& output, bool require_human);

}  // namespace parlanx::cli::coordinate
