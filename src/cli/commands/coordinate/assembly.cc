/*
 * Asks the agents one after another to classify the goal and settles on one coordination pattern
 * for the run. The answer comes from the replies if possible, then from the starting pattern, then
 * from the goal text. Failures are printed and do not stop the phase.
 */
#include "cli/commands/coordinate/assembly.h"

#include <optional>
#include <ostream>

#include "cli/commands/output.h"
#include "korvo_mas/engines/classification.h"

namespace parlanx::cli::coordinate {

namespace {
constexpr std::size_t kAssemblyReplyPreviewBytes = 160;
}  // namespace

korvo_mas::CoordinationPattern run_assembly(Console& console, const std::string& goal,
                                            const std::vector<korvo_mas::CoordinationAgent>& agents,
                                            korvo_mas::CoordinationPattern pattern) {
  using korvo_mas::CoordinationPattern;
  std::optional<CoordinationPattern> running;
  // Development and Unmapped are not kept as a starting value, so with them a run whose replies
  // name no class falls through to the goal text.
  if (pattern == CoordinationPattern::Preference || pattern == CoordinationPattern::Cascade ||
      pattern == CoordinationPattern::Resource)
    running = pattern;

  auto& out = console.out;
  out << "\u2500\u2500\u2500 ASSEMBLY: model the problem \u2500\u2500\u2500\nGoal: " << goal
      << "\n\n";
  out.flush();
  const std::string prompt =
      "phase=ASSEMBLY\nGoal: " + goal +
      "\nUnderstand this problem with your peers. Propose a system model.\nYou may name a class "
      "beyond Preference, Cascade, or Resource.\nEnd with one line: CLASS <name>\nNo other "
      "protocol.";
  for (const auto& agent : agents) {
    auto reply = korvo_mas::send_execute_prompt(agent, prompt, "assembly", 0);
    if (!reply) {
      out << "  [" << agent.name << "] ASSEMBLY failed: " << reply.error().text() << "\n";
    } else {
      out << "  [" << agent.name << "] "
          << printable_text(korvo_mas::preview_line(*reply, kAssemblyReplyPreviewBytes)) << "\n";
      // The whole reply is classified, not the shortened preview, since the prompt asks for the
      // CLASS line at the end. Replies naming Cascade, nothing and Resource in that order give
      // Resource.
      if (auto cls = korvo_mas::engines::infer_pattern_class(*reply)) running = *cls;
    }
    out.flush();
  }
  if (!running) running = korvo_mas::engines::infer_pattern_class(goal);
  const CoordinationPattern result = running.value_or(CoordinationPattern::Unmapped);
  out << "ASSEMBLY inferred " << korvo_mas::pattern_name(result) << "\n\n";
  out.flush();
  return result;
}

}  // namespace parlanx::cli::coordinate
