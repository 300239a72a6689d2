/*
 * Produces the final output of a coordination run, either a JSON report or a confirmed artifact.
 * Report data is rendered to a string in memory and then written to its path. For an artifact,
 * confirm_artifact displays it, optionally waits for an answer, saves it and prints the counters.
 * Both paths store their file through write_whole_file, whose platform error they wrap in a
 * CommandError.
 */
#include "cli/commands/coordinate/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <istream>
#include <ostream>

#include "cli/commands/output.h"
#include "common/json/document.h"
#include "common/text.h"
#include "platform/error.h"

namespace parlanx::cli::coordinate {

namespace {

// JSON has no notation for NaN or infinity, so such values become null. An agent without a value,
// held as NaN, therefore still appears in the report under its name.
nlohmann::json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

/// read_answer reads one line; a read failure or the end of input is an empty answer.
std::string read_answer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return {};
  return line;
}

// Trimming and ASCII folding make " Yes " count as "yes". An empty answer, which is also what end
// of input gives, is a refusal.
bool accepts(std::string_view answer) {
  const std::string folded = common::text::to_ascii_lower(common::text::trim(answer));
  return folded == "y" || folded == "yes";
}

}  // namespace

RunReport unmapped_report() {
  RunReport report;
  report.halt = "unmapped";
  return report;
}

std::string render_run_report(std::string_view session, korvo_mas::CoordinationPattern pattern,
                              const RunReport& report) {
  // nlohmann::json keeps object members in a std::map, so every level lists its keys in byte
  // order, and a second member of one name replaces the first.
  nlohmann::json doc = nlohmann::json::object();
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [name, value] : report.agent_values) values[name] = number_or_null(value);
  doc["agent_values"] = std::move(values);
  doc["counters"] = {
      {"applied", report.counters.applied},
      {"deferred", report.counters.deferred},
      {"failed_announcements", report.counters.failed_announcements},
      {"finalized", report.counters.finalized},
      {"rejected", report.counters.rejected},
      {"unparsed_announcements", report.counters.unparsed_announcements},
  };
  nlohmann::json epochs = nlohmann::json::array();
  for (const auto& e : report.epochs) {
    // The braces hold four name and value pairs, so one object is appended to the array per epoch.
    epochs.push_back({{"delta", number_or_null(e.delta)},
                      {"epoch", e.epoch},
                      {"improved", e.improved},
                      {"metric", number_or_null(e.metric)}});
  }
  doc["epochs"] = std::move(epochs);
  doc["halt"] = report.halt;
  doc["lower_is_better"] = report.lower_is_better;
  doc["pattern"] = std::string(korvo_mas::pattern_name(pattern));
  doc["session"] = std::string(session);
  // Both arms of the conditional need the same type, hence the explicit json around nullptr.
  doc["terminal_metric"] =
      report.terminal_metric ? number_or_null(*report.terminal_metric) : nlohmann::json(nullptr);
  // Agent names come from the command line and need not be UTF-8: replace, never throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Mode 0644 is narrowed by the umask and matters only when the file is created; an existing file
// keeps its own mode.
platform::PlatformResult<void> write_whole_file(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(platform::PlatformError::os("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered. With 10 bytes of data and 4 taken, done becomes 4
    // and the next call offers the remaining 6.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is offered
      // again.
      if (errno == EINTR) continue;
      // The code is saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(platform::PlatformError::os("write", path, code));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return std::unexpected(platform::PlatformError::os("close", path, errno));
  return {};
}

CommandResult write_run_report(const std::string& path, std::string_view session,
                               korvo_mas::CoordinationPattern pattern, const RunReport& report) {
  auto written = write_whole_file(path, render_run_report(session, pattern, report));
  if (!written) {
    return std::unexpected(CommandError{CommandError::WriteReport{path, written.error()}});
  }
  return {};
}

// The artifact passes through printable_text for display, while the saved file receives its own
// bytes. Without an artifact there is no question and `output` is not touched, but the counters
// line still appears.
CommandResult confirm_artifact(Console& console, const std::optional<std::string>& artifact,
                               const korvo_mas::engines::EngineCounters& counters,
                               const std::optional<std::string>& output, bool require_human) {
  auto& out = console.out;
  if (!artifact) {
    out << "No artifact finalized.\n";
  } else {
    out << "\n\u2550\u2550 Winning artifact (" << artifact->size() << " bytes) \u2550\u2550\n\n"
        << printable_text(*artifact) << "\n";
    if (require_human) {
      out << "\nAccept this artifact? [y/N] ";
      out.flush();  // the question must be visible while we wait for the answer
      if (!accepts(read_answer(console.in))) {
        out << "Rejected by operator.\n";
        out.flush();
        // A refusal returns here, before both the save and the counters line.
        return {};
      }
    }
    if (output) {
      auto written = write_whole_file(*output, *artifact);
      if (!written) {
        // Pushes out the artifact text already printed before the error goes back to the caller.
        out.flush();
        return std::unexpected(CommandError{CommandError::Io{written.error()}});
      }
      out << "Saved to " << *output << ".\n";
    }
  }
  out << "\nCounters: applied=" << counters.applied << " finalized=" << counters.finalized
      << " rejected=" << counters.rejected << " deferred=" << counters.deferred << "\n";
  out.flush();
  return {};
}

// Takes the epoch's artifact and the counters from the engine and leaves all printing, asking and
// saving to the overload above.
CommandResult confirm_artifact(Console& console,
                               const korvo_mas::engines::DevelopmentEngine& engine,
                               std::uint64_t epoch, const std::optional<std::string>& output,
                               bool require_human) {
  return confirm_artifact(console, engine.artifact(epoch), engine.counters(), output,
                          require_human);
}

}  // namespace parlanx::cli::coordinate
