// The built program runs `coordinate` against scripted local agents: every pattern to its
// console output, artifact and report, approval through a pipe, and the exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/json/document.h"
#include "scripted.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Everything a test checks of one run. The status starts at -1, so a value that was never filled
// in cannot pass for the exit status 0 of a good run.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

class CoordinateBinary : public parlanx::cli::coordinate::testing::TempDirTest {
 protected:
  /// run starts the program through the shell with `args` (already quoted) and `stdin_text`
  /// on its standard input.
  ProgramRun run(const std::string& args, const std::string& stdin_text = "",
                 const std::string& env = "") const {
    { std::ofstream(path("stdin.txt")) << stdin_text; }
    // The cd comes first, so relative names such as art.txt and the three redirections land in
    // dir_. The env text stands directly before the program and holds shell assignments for that
    // one command. The single quotes around dir_ mean its path must contain none itself.
    const std::string command = "cd '" + dir_.string() + "' && " + env +
                                " '" PARLANX_PROGRAM "' coordinate " + args +
                                " < stdin.txt > stdout.txt 2> stderr.txt";
    // The redirections truncate both files, so a second run in the same test reads back its own
    // output and nothing of the run before.
    ProgramRun r;
    r.status = parlanx::test_support::run_shell(command).status;
    r.out = read_all(path("stdout.txt"));
    r.err = read_all(path("stderr.txt"));
    return r;
  }

  // The result is not quoted: it contains blanks, so callers put the whole comma-separated list
  // between single quotes, and args must therefore hold no single quote.
  static std::string agent(const std::string& args) {
    return "generic-stdio:" + parlanx::cli::coordinate::testing::python() +
           " " COORDINATE_FIXTURES_DIR "/scripted_agent.py " + args;
  }
};

TEST_F(CoordinateBinary, DevelopmentApprovalAcceptedSavesTheArtifact) {
  const std::string a = agent("--tag A --vote tag:B");
  const std::string b = agent("--tag B --vote tag:B");
  // The answer is spelled out and has blanks before it, and it still has to count as a yes.
  auto r = run("--goal 'a parser' --session s-dev --require-human --output art.txt --agents '" + a +
                   "," + b + "'",
               "  yes\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.starts_with("session=s-dev\nStarting autonomous coordination: 2 agents, "
                        "quorum=2, max_rounds=5\nGoal: a parser\n\n"))
      << r.out;
  EXPECT_NE(r.out.find("\U0001F3C6 Finalized at epoch 0 (2 participants)\n"), std::string::npos);
  // The prompt and the result share a line because a piped answer echoes no newline. The 4 applied
  // are two proposals and two votes.
  EXPECT_NE(r.out.find("\nAccept this artifact? [y/N] Saved to art.txt.\n"
                       "\nCounters: applied=4 finalized=1 rejected=0 deferred=0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_all(path("art.txt")), "// proposal by B\nint main() { return 0; }\n");
}

TEST_F(CoordinateBinary, DevelopmentApprovalRejectedWritesNothing) {
  const std::string a = agent("--tag A");
  const std::string b = agent("--tag B");
  auto r = run("--goal g --require-human --output art.txt --agents '" + a + "," + b + "'", "no\n");
  // An operator's refusal is a normal end of the run, so the status stays 0.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The output stops at the rejection, while an accepted artifact is followed by the counters.
  EXPECT_TRUE(r.out.ends_with("\nAccept this artifact? [y/N] Rejected by operator.\n")) << r.out;
  EXPECT_FALSE(fs::exists(path("art.txt")));
}

TEST_F(CoordinateBinary, ProfileAgentFinalizesItsOwnProposal) {
  // The fake agent programs come first on PATH; /usr/bin before the rest keeps their python3
  // the system's own.
  const std::string env = "PATH='" PARLANX_SOURCE_DIR
                          "/tests/fixtures/agents:/usr/bin:'\"$PATH\" "
                          "FAKE_AGENT_REPLY='fn solo() {}'";
  // In env the single quotes close before "$PATH", so the shell expands the caller's PATH there
  // instead of passing the text on literally.
  auto r = run("--goal g --max-rounds 1 --output art.txt --agents claude-code", "", env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  [claude-code] proposed 12 bytes\n"), std::string::npos) << r.out;
  // The fake agent gives the same reply to both requests, so its 12 bytes of code come back as its
  // vote too. That names no agent and is skipped, and the lone proposal still finalizes.
  EXPECT_NE(r.out.find("  [claude-code] endorses 'fn solo() {}' (unrecognised \u2014 skipped)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Finalized at epoch 0 (1 participants)"), std::string::npos);
  EXPECT_EQ(read_all(path("art.txt")), "fn solo() {}");
}

TEST_F(CoordinateBinary, ScalarPatternsWriteTheirReports) {
  const std::string agents = agent("--tag A --value 1.25") + "," + agent("--tag B --value 2");
  // The spellings mix capitals, alternative names and, through the quoting below, a leading blank.
  // All must be accepted, so the test takes the pattern's name from the report.
  for (std::string pattern : {"preference", "Jacobi", "beer", "allocation"}) {
    SCOPED_TRACE(pattern);
    auto r = run("--goal g --session s-1 --max-rounds 3 --pattern ' " + pattern +
                 "' --report report.json --agents '" + agents + "'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Two agents over three epochs give 6 applied announcements, and each epoch is finalized once.
    EXPECT_NE(r.out.find("CONVERGE halt: paper-horizon\nCounters: applied=6 finalized=3 "
                         "rejected=0 deferred=0\n"),
              std::string::npos)
        << r.out;
    const auto report = nlohmann::json::parse(read_all(path("report.json")));
    const std::string name = report["pattern"];
    EXPECT_NE(r.out.find("pattern=" + name + ", horizon=3\n"), std::string::npos);
    EXPECT_EQ(report["session"], "s-1");
    EXPECT_EQ(report["halt"], "paper-horizon");
    EXPECT_EQ(report["epochs"].size(), 3u);
    EXPECT_EQ(report["counters"]["applied"], 6);
    EXPECT_EQ(report["counters"]["failed_announcements"], 0);
    EXPECT_EQ(report["agent_values"].size(), 2u);
    // Of the patterns run here, resource is the one whose metric should rise.
    EXPECT_EQ(report["lower_is_better"], name != "resource");
  }
}

TEST_F(CoordinateBinary, FailuresExitWithStatusOne) {
  auto none = run("--goal g --session s");
  EXPECT_EQ(none.status, 1);
  // The session line goes to stdout and the error to stderr, so scripts can separate them.
  EXPECT_EQ(none.out, "session=s\n");
  EXPECT_EQ(none.err,
            "error: no agents specified \u2014 use --agents claude-code,cursor-agent,copilot,codex "
            "or --agents generic-stdio:<cmd>\n");

  auto dead = run("--goal g --pattern cascade --max-rounds 2 --agents '" + agent("--tag A --fail") +
                  "," + agent("--tag B --fail") + "'");
  // Two agents over two rounds make the 4 announcements. The counters are still printed, since the
  // failure is reported after the run has gone through its epochs.
  EXPECT_EQ(dead.status, 1);
  EXPECT_NE(dead.out.find("\nCounters: applied="), std::string::npos);
  EXPECT_NE(dead.err.find("error: every agent call failed (4 of 4 announcements)"),
            std::string::npos)
      << dead.err;
}

}  // namespace
