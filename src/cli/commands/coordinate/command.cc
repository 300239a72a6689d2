/*
 * Drives one coordination run from its options to a result. It fixes the session id, builds the
 * agents under it, settles the pattern, and then branches to the scalar driver, the development
 * rounds or an error for an unmapped class. The pattern after ASSEMBLY, not the one in the
 * options, decides the branch.
 */
#include "cli/commands/coordinate/command.h"

#include <cstdint>
#include <ostream>

#include "cli/commands/coordinate/agent_specs.h"
#include "cli/commands/coordinate/assembly.h"
#include "cli/commands/coordinate/converge_driver.h"
#include "cli/commands/coordinate/development_rounds.h"
#include "cli/commands/coordinate/report.h"
#include "crypto/uuid/uuid.h"

namespace parlanx::cli::coordinate {

namespace {

bool is_scalar(korvo_mas::CoordinationPattern pattern) {
  using korvo_mas::CoordinationPattern;
  return pattern == CoordinationPattern::Preference || pattern == CoordinationPattern::Cascade ||
         pattern == CoordinationPattern::Resource;
}

CommandResult run_scalar(Console& console, const CoordinateOptions& options,
                         const std::string& session,
                         const std::vector<korvo_mas::CoordinationAgent>& agents,
                         korvo_mas::CoordinationPattern pattern) {
  auto run = run_converge_pattern(console, options.goal, agents, options.max_rounds, pattern);
  if (!run) return std::unexpected(std::move(run.error()));
  // The report is written before the check for failed calls, so a run in which no agent answered
  // still leaves its report behind.
  if (options.report) {
    if (auto written = write_run_report(*options.report, session, pattern, run->report); !written)
      return written;
  }
  // A run in which no agent ever answered announced only the engine's own values: it is not a
  // coordination result, so it must not end as a success.
  const auto failed = run->report.counters.failed_announcements;
  // With 3 agents and 2 epochs there are 6 calls: 6 failures make the run an error, 5 do not. The
  // test against zero keeps a run without calls from matching as 0 of 0.
  if (failed != 0 && failed == run->announcement_calls) {
    return std::unexpected(common::MessageError{
        "every agent call failed (" + std::to_string(failed) + " of " +
        std::to_string(run->announcement_calls) +
        " announcements); CONVERGE ran on the engine's own values only"});
  }
  return {};
}

}  // namespace

std::string new_session_id() {
  return crypto::uuid::v4_string();
}

CommandResult run_coordinate(rt::Runtime& runtime, Console& console, CoordinateOptions options) {
  using korvo_mas::CoordinationPattern;
  const std::string session = options.session ? *options.session : new_session_id();
  console.out << "session=" << session << "\n";
  console.out.flush();

  auto agents = build_coordination_agents(runtime, options.agents, options.kova_endpoint, session,
                                          console.out);
  if (!agents) return std::unexpected(std::move(agents.error()));
  // An empty spec list builds an empty vector without an error, so it has to be caught here before
  // any pattern code runs.
  if (agents->empty()) {
    return std::unexpected(common::MessageError{
        "no agents specified \u2014 use --agents claude-code,cursor-agent,copilot,codex or "
        "--agents generic-stdio:<cmd>"});
  }

  CoordinationPattern cls = options.pattern;
  // An unmapped pattern forces ASSEMBLY even when it was not asked for. A pattern that was given
  // is passed along as the starting value, which the replies may replace.
  if (options.pattern == CoordinationPattern::Unmapped || options.assembly)
    cls = run_assembly(console, options.goal, *agents, options.pattern);

  if (is_scalar(cls)) return run_scalar(console, options, session, *agents, cls);
  if (cls == CoordinationPattern::Development) {
    return run_development_rounds(console, options.goal, *agents, options.quorum,
                                  options.max_rounds, options.output, options.require_human);
  }
  // The unmapped outcome is reported too although the command fails; if the report cannot be
  // written, that error is returned in place of the one below.
  if (options.report) {
    if (auto written = write_run_report(*options.report, session, CoordinationPattern::Unmapped,
                                        unmapped_report());
        !written)
      return written;
  }
  return std::unexpected(
      common::MessageError{"ASSEMBLY inferred an unmapped class; CONVERGE will not start"});
}

}  // namespace parlanx::cli::coordinate
