#pragma once
// The two outputs that end a coordination run: the JSON run report of a scalar run, and the
// winning artifact of a development run with the operator's approval and the saved file.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/coordinate/console.h"
#include "cli/commands/result.h"
#include "korvo_mas/engines/converge.h"
#include "korvo_mas/engines/development.h"
#include "korvo_mas/pattern.h"
#include "platform/error.h"

namespace parlanx::cli::coordinate {

/// One closed epoch of a scalar run.
struct EpochRecord {
  std::uint64_t epoch = 0;
  double metric = 0.0;
  double delta = 0.0;
  bool improved = false;
  bool operator==(const EpochRecord&) const = default;
};

/// The counters a run report carries: four engine counters and the driver's two.
struct ReportCounters {
  std::uint64_t applied = 0;
  std::uint64_t finalized = 0;
  std::uint64_t rejected = 0;
  std::uint64_t deferred = 0;
  std::uint64_t unparsed_announcements = 0;
  std::uint64_t failed_announcements = 0;
  bool operator==(const ReportCounters&) const = default;
};

/// The data of a run report; the session and the pattern are added when it is written.
struct RunReport {
  std::string halt;
  std::vector<EpochRecord> epochs;
  std::optional<double> terminal_metric;
  bool lower_is_better = false;
  std::vector<std::pair<std::string, double>> agent_values;  // NaN: the agent has no value
  ReportCounters counters;
};

/// unmapped_report is the report of a run that ASSEMBLY found unmapped: halt "unmapped" and
/// nothing else.
RunReport unmapped_report();

/// render_run_report gives the report's JSON text: keys sorted by their bytes at every level,
/// two-blank indentation, shortest round-trip numbers (12 as 12.0), null for a number that is
/// not finite, and a final line feed. Of two agents with one name the later value stays.
std::string render_run_report(std::string_view session, korvo_mas::CoordinationPattern pattern,
                              const RunReport& report);

/// write_run_report writes the rendered report to `path`, created or replaced whole. Fails
/// with "failed to write report to {path}: {system error}".
CommandResult write_run_report(const std::string& path, std::string_view session,
                               korvo_mas::CoordinationPattern pattern, const RunReport& report);

/// confirm_artifact ends a development run: it shows `artifact` (or "No artifact finalized."),
/// asks the operator when `require_human` is set (only "y" or "yes" accept; a rejection ends
/// the run successfully without saving), saves it to `output`, and prints the counters line.
/// Only the write of `output` fails, with the system's error text.
CommandResult confirm_artifact(Console& console, const std::optional<std::string>& artifact,
                               const korvo_mas::engines::EngineCounters& counters,
                               const std::optional<std::string>& output, bool require_human);

/// confirm_artifact for the artifact the engine finalized for `epoch`.
CommandResult confirm_artifact(Console& console,
                               const korvo_mas::engines::DevelopmentEngine& engine,
                               std::uint64_t epoch, const std::optional<std::string>& output,
                               bool require_human);

/// write_whole_file creates or truncates `path` (links followed) and writes `data`.
platform::PlatformResult<void> write_whole_file(const std::string& path, std::string_view data);

}  // namespace parlanx::cli::coordinate
