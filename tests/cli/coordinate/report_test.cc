// The JSON run report and the end of a development run: the artifact, the operator's approval
// and the saved file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "cli/commands/coordinate/report.h"
#include "fakes.h"

namespace parlanx::cli::coordinate::testing {
namespace {

namespace fs = std::filesystem;
namespace eng = korvo_mas::engines;

// The process id keeps test processes that run at the same time apart, and the name keeps tests
// within one process apart. Removing the directory first clears what an earlier run with the same
// id may have left.
fs::path fresh_dir(const std::string& name) {
  fs::path dir =
      fs::temp_directory_path() / ("coordinate_test_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunReport, SortedPrettyJsonWithNullsForMissingValues) {
  RunReport report;
  report.halt = "plateau";
  // The second delta is the change from the epoch before it: 1e-7 - 12.0 = -11.9999999.
  report.epochs = {{0, 12.0, 0.0, true}, {1, 1e-7, -11.9999999, false}};
  // JSON has no form for infinity or NaN, so this metric and alpha's value below must both come
  // out as null.
  report.terminal_metric = std::numeric_limits<double>::infinity();
  report.lower_is_better = true;
  // Given in reverse order, so the expected text matches only if the names are sorted on output.
  report.agent_values = {{"zeta", 2.5}, {"alpha", std::numeric_limits<double>::quiet_NaN()}};
  // Filled by position: applied, finalized, rejected, deferred, unparsed, failed. The six values
  // differ, so a counter printed under another's key would show.
  report.counters = {4, 2, 1, 0, 3, 5};
  const std::string want = R"({
  "agent_values": {
    "alpha": null,
    "zeta": 2.5
  },
  "counters": {
    "applied": 4,
    "deferred": 0,
    "failed_announcements": 5,
    "finalized": 2,
    "rejected": 1,
    "unparsed_announcements": 3
  },
  "epochs": [
    {
      "delta": 0.0,
      "epoch": 0,
      "improved": true,
      "metric": 12.0
    },
    {
      "delta": -11.9999999,
      "epoch": 1,
      "improved": false,
      "metric": 1e-07
    }
  ],
  "halt": "plateau",
  "lower_is_better": true,
  "pattern": "preference",
  "session": "s-1",
  "terminal_metric": null
}
)";
  EXPECT_EQ(render_run_report("s-1", korvo_mas::CoordinationPattern::Preference, report), want);
}

TEST(RunReport, UnmappedReportIsEmptyAndTheLaterOfTwoNamesWins) {
  const std::string want = R"({
  "agent_values": {},
  "counters": {
    "applied": 0,
    "deferred": 0,
    "failed_announcements": 0,
    "finalized": 0,
    "rejected": 0,
    "unparsed_announcements": 0
  },
  "epochs": [],
  "halt": "unmapped",
  "lower_is_better": false,
  "pattern": "unmapped",
  "session": "s",
  "terminal_metric": null
}
)";
  EXPECT_EQ(render_run_report("s", korvo_mas::CoordinationPattern::Unmapped, unmapped_report()),
            want);

  RunReport twice;
  // A JSON object should hold a name once; the second entry's 2.0 has to replace 1.0 rather than
  // follow it.
  twice.agent_values = {{"a", 1.0}, {"a", 2.0}};
  EXPECT_NE(render_run_report("s", korvo_mas::CoordinationPattern::Resource, twice)
                .find("\"agent_values\": {\n    \"a\": 2.0\n  }"),
            std::string::npos);
}

TEST(RunReport, WritesReplacingAndReportsWriteFailures) {
  const auto dir = fresh_dir("report");
  // The old content of 5000 bytes is longer than the new report, so a write that did not truncate
  // the file would leave a tail of x's and fail the comparison.
  const auto path = (dir / "r.json").string();
  { std::ofstream(path) << std::string(5000, 'x'); }
  ASSERT_TRUE(write_run_report(path, "s", korvo_mas::CoordinationPattern::Cascade, RunReport{}));
  EXPECT_EQ(read_all(path),
            render_run_report("s", korvo_mas::CoordinationPattern::Cascade, RunReport{}));

  // The directory `no` is never created, so opening the file fails. The error must give the full
  // path as well as the system's reason.
  const auto missing = (dir / "no" / "r.json").string();
  auto err = write_run_report(missing, "s", korvo_mas::CoordinationPattern::Cascade, RunReport{});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(),
            "failed to write report to " + missing + ": No such file or directory");
  fs::remove_all(dir);
}

TEST(ConfirmArtifact, ApprovalAnswers) {
  const auto dir = fresh_dir("approval");
  // Blanks around the answer and its case are ignored, and only `y` or `yes` accepts. A prefix
  // such as `ye`, an empty line and the end of input all count as a refusal.
  const struct {
    std::string input;
    bool accepted;
  } kCases[] = {
      {"  YES \n", true}, {"Y\n", true}, {"y", true}, {"ye\n", false},
      {"no\n", false},    {"\n", false}, {"", false},  // end of input
  };
  eng::EngineCounters counters;
  counters.applied = 3;
  counters.finalized = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const auto out_path = (dir / "artifact.rs").string();
    // An accepted case leaves its file behind; without this removal the later check that a
    // rejected artifact was not saved would fail.
    fs::remove(out_path);
    TestConsole t(c.input);
    // A refusal by the operator is an ordinary outcome, so the call succeeds for both kinds of
    // answer.
    ASSERT_TRUE(confirm_artifact(t.console, std::string("fn main() {}"), counters, out_path, true));
    // The size is that of the artifact alone: `fn main() {}` has 12 bytes. The line break after it
    // belongs to the display.
    const std::string head =
        "\n\u2550\u2550 Winning artifact (12 bytes) \u2550\u2550\n\nfn main() {}\n"
        "\nAccept this artifact? [y/N] ";
    if (c.accepted) {
      EXPECT_EQ(t.text(), head + "Saved to " + out_path +
                              ".\n\nCounters: applied=3 finalized=1 rejected=0 deferred=0\n");
      // The saved file has no added line break, unlike the text on the console.
      EXPECT_EQ(read_all(out_path), "fn main() {}");
    } else {
      EXPECT_EQ(t.text(), head + "Rejected by operator.\n");
      EXPECT_FALSE(fs::exists(out_path));
    }
  }
  fs::remove_all(dir);
}

TEST(ConfirmArtifact, NoArtifactLeavesOutputAloneAndWriteFailureIsTheSystemText) {
  const auto dir = fresh_dir("artifact");
  const auto out_path = (dir / "out.txt").string();
  // With no input and approval required, this would be a refusal if a question were asked. Without
  // an artifact there is no question, and the counters are still printed.
  TestConsole none;
  ASSERT_TRUE(confirm_artifact(none.console, std::nullopt, {}, out_path, true));
  EXPECT_EQ(none.text(),
            "No artifact finalized.\n\nCounters: applied=0 finalized=0 rejected=0 deferred=0\n");
  EXPECT_FALSE(fs::exists(out_path));

  // The operator accepts, and only then does the write into a directory that does not exist fail.
  // The error is the bare system text, without the path that write_run_report adds.
  TestConsole failing_write("yes\n");
  auto err = confirm_artifact(failing_write.console, std::string("x"), {},
                              (dir / "missing" / "out.txt").string(), true);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "No such file or directory");
  EXPECT_NE(failing_write.text().find("Accept this artifact? [y/N] "), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parlanx::cli::coordinate::testing
