// The coordinate command end to end in process: agent specs, ASSEMBLY, the choice of the
// continuation, the reports it writes and the errors that end it. Local agents are the
// scripted line-protocol agent of fixtures/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/commands/coordinate/agent_specs.h"
#include "cli/commands/coordinate/command.h"
#include "cli/commands/coordinate/remote_agent.h"
#include "fakes.h"
#include "rt/runtime.h"
#include "scripted.h"

namespace parlanx::cli::coordinate::testing {
namespace {

namespace fs = std::filesystem;
using korvo_mas::CoordinationPattern;

// The returned spec is also the agent's name in the run, so two agents need different args to be
// told apart.
std::string scripted(const std::string& args) {
  return "generic-stdio:" + python() + " " COORDINATE_FIXTURES_DIR "/scripted_agent.py " + args;
}

// The session is fixed so that tests can compare the first output line exactly. The pattern is
// left at its default, which leads to the development rounds; tests of scalar patterns set it
// themselves.
CoordinateOptions options_for(std::vector<std::string> agents, std::string goal = "plain goal") {
  CoordinateOptions o;
  o.goal = std::move(goal);
  o.agents = std::move(agents);
  o.kova_endpoint = "127.0.0.1:47357";
  o.session = "sess-1";
  return o;
}

class CoordinateCommand : public TempDirTest {
 protected:
  rt::Runtime runtime_{1};
};

TEST_F(CoordinateCommand, NoAgentsAfterTheSessionLine) {
  TestConsole t;
  auto r = run_coordinate(runtime_, t.console, options_for({}));
  ASSERT_FALSE(r.has_value());
  // This is the bare error text; the "error: " in front of it on stderr is added outside
  // run_coordinate.
  EXPECT_EQ(r.error().text(),
            "no agents specified \u2014 use --agents claude-code,cursor-agent,copilot,codex or "
            "--agents generic-stdio:<cmd>");
  // The session line is printed before the agent list is checked, so it appears even when the run
  // cannot start.
  EXPECT_EQ(t.text(), "session=sess-1\n");

  auto o = options_for({});
  o.session.reset();
  TestConsole generated;
  (void)run_coordinate(runtime_, generated.console, o);
  // regex_match must cover the whole text, so this also proves that nothing follows the session
  // line. The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      generated.text(),
      std::regex("session=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << generated.text();
}

TEST_F(CoordinateCommand, SpecsThatNameNoAgent) {
  // Two kinds of error are covered. Without its colon, generic-stdio is an unknown spec; with a
  // colon and no command it is accepted as a spec and fails on spawning, which is why that message
  // shows two colons. Only the start is compared, because a spawn error ends with a reason that
  // depends on the system.
  const struct {
    std::string spec;
    std::string error_start;
  } kCases[] = {
      {"generic-stdio",
       "unknown agent spec 'generic-stdio'. Supported: a profile id "
       "(claude-code[:/path], \u2026), generic-stdio:<command>, "
       "kova:<agent-id>[@ <host:port>]"},
      {"", "unknown agent spec ''. "},
      {"kova", "unknown agent spec 'kova'. "},
      {"no-such-profile-here", "unknown agent spec 'no-such-profile-here'. "},
      {"generic-stdio:", "failed to spawn generic-stdio:: "},
      {"generic-stdio:/nonexistent/agent-cli run.txt",
       "failed to spawn generic-stdio:/nonexistent/agent-cli run.txt: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    TestConsole t;
    // A valid agent stands before the bad spec, so the case also shows that one bad spec stops the
    // whole run.
    auto r = run_coordinate(runtime_, t.console, options_for({scripted("--tag A"), c.spec}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
    // No proposal line follows, so the valid agent was not put to work before the other spec was
    // refused.
    EXPECT_EQ(t.text(), "session=sess-1\n");
  }
}

TEST_F(CoordinateCommand, DuplicateNamesAreRefusedBeforeAnyCall) {
  const std::string spec = scripted("--tag A");
  TestConsole t;
  // The equal specs are first and third with another between them, so a check of neighbours alone
  // would miss the clash.
  auto r = run_coordinate(runtime_, t.console, options_for({spec, scripted("--tag B"), spec}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "duplicate agent name '" + spec +
                                  "': each agent of a run must have its own name (two agents of "
                                  "one profile need distinct specs)");
  EXPECT_EQ(t.text(), "session=sess-1\n");
}

TEST_F(CoordinateCommand, RemoteAgentFailsAfterItsRequestBox) {
  // The agent is called worker, the part between "kova:" and "@"; unlike a local agent, it is not
  // named after its whole spec.
  auto o = options_for({"kova:worker@127.0.0.1:1"});
  TestConsole t;
  auto r = run_coordinate(runtime_, t.console, o);
  ASSERT_FALSE(r.has_value());
  // With a single agent, its one failed proposal means that all have failed, and that ends the run
  // in round 0.
  EXPECT_EQ(r.error().text(), "all agents failed to propose at epoch 0");
  const std::string out = t.text();
  // The box's bottom edge is the corner and 57 dashes. It is built in a loop so that the length
  // can be read as a number.
  const std::string footer = "\u2514" + [] {
    std::string s;
    for (int i = 0; i < 57; ++i) s += "\u2500";
    return s;
  }();
  // The search text runs from the box's top edge to the failure line, so the request must be shown
  // in full before the error. The "prop" in the heading is the label cut from the message id.
  EXPECT_NE(
      out.find("\n\u250c\u2500 A2A \u2500\u2192 worker [prop] epoch 0\n\u2502  Epoch 0. Goal: "
               "plain goal\n" +
               footer + "\n  [worker] proposal failed: "),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("A2A \u2190\u2500"), std::string::npos);  // no reply box
}

TEST(RemoteAgent, LabelsAndSpecParsing) {
  // The label is the id up to its first dash, an id without a dash is used whole, and a missing id
  // shows as "?".
  EXPECT_EQ(request_label(std::string("prop-a-e0")), "prop");
  EXPECT_EQ(request_label(std::string("plain")), "plain");
  EXPECT_EQ(request_label(std::nullopt), "?");

  rt::Runtime runtime(1);
  std::ostringstream trace;
  // The name ends at the first "@", so "a@b@c" gives a. A spec without any address builds as well,
  // with the default endpoint passed in below.
  for (const auto& [spec, name] :
       {std::pair{"kova:a@b@c", "a"}, std::pair{"kova:worker", "worker"}}) {
    SCOPED_TRACE(spec);
    auto agent = build_coordination_agent(runtime, spec, "127.0.0.1:47357", "s", trace);
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    EXPECT_EQ(agent->name, name);
  }
  auto adapter =
      std::make_unique<korvo_a2a::task::LiveA2aTaskAdapter>(korvo_a2a::task::LiveTaskSettings{
          .local_agent = "coordinator",
          .remote_agent = "w",
          .local_kova_name = "vexmar/korvo/coordinator-s-a2a-client",
          .route = korvo_a2a::FabricRoute{"ep", korvo_a2a::agent_fabric_name("w")}});
  // The adapter moves into the agent and is reached through remote.adapter() from here on. The
  // agent writes to trace itself, so trace must outlive it.
  RemoteAgent remote(runtime, "w", std::move(adapter), trace);
  // The message has no id, which gives the "?" label expected in the trace below; the 7 is shown
  // as its epoch.
  auto r = remote.remote_agent_dispatch(korvo_mas::DispatchMessage{"hi", std::nullopt, 7});
  ASSERT_FALSE(r.has_value());
  // The task's failure is kept as it is, and shows its own text.
  const auto* delivery = r.error().get<korvo_mas::DispatchError::Delivery>();
  // get returns a pointer that is null for another kind of error, so each step is asserted before
  // the next line follows the pointer.
  ASSERT_NE(delivery, nullptr) << r.error().text();
  const auto* task_error = delivery->cause.get<korvo_a2a::task::LiveTaskError>();
  ASSERT_NE(task_error, nullptr);
  EXPECT_EQ(r.error().text(), task_error->text());
  EXPECT_NE(trace.str().find("\u250c\u2500 A2A \u2500\u2192 w [?] epoch 7\n\u2502  hi\n"),
            std::string::npos);
  // The route still holds the name that agent_fabric_name made from "w".
  EXPECT_EQ(std::get<korvo_a2a::FabricRoute>(remote.adapter().route).name, "vexmar/korvo/w-a2a");
}

TEST_F(CoordinateCommand, UnmappedClassWritesItsReportAndFails) {
  auto o = options_for({scripted("--tag A"), scripted("--tag B")});
  // The assembly option is not set here, yet the ASSEMBLY phase runs: asking for the unmapped
  // class is enough to start it.
  o.pattern = CoordinationPattern::Unmapped;
  o.report = path("report.json");
  TestConsole t;
  auto r = run_coordinate(runtime_, t.console, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ASSEMBLY inferred an unmapped class; CONVERGE will not start");
  EXPECT_NE(t.text().find("\u2500\u2500\u2500 ASSEMBLY: model the problem \u2500\u2500\u2500\n"
                          "Goal: plain goal\n\n"),
            std::string::npos);
  EXPECT_NE(t.text().find("] A model of the problem.\n"), std::string::npos);
  // The output ends at the inferred class, so no continuation was started.
  EXPECT_TRUE(t.text().ends_with("ASSEMBLY inferred unmapped\n\n")) << t.text();
  // The report is written even though the command returns an error, and its halt field gives the
  // reason.
  EXPECT_NE(read_all(path("report.json")).find("\"halt\": \"unmapped\""), std::string::npos);
}

TEST_F(CoordinateCommand, AssemblyChoosesTheContinuation) {
  // Each case gives the pattern asked for and what the agents and the goal say about the class. A
  // class from a reply replaces the requested pattern, and with two of them the later agent's
  // counts: resource, then jacobi, gives preference. If no reply names one, the goal's wording can
  // decide, and a plain goal leaves the pattern alone.
  const struct {
    const char* name;
    CoordinationPattern pattern;
    std::vector<std::string> agents;
    std::string goal;
    std::string expect;
  } kCases[] = {
      {"no class keeps the scalar pattern",
       CoordinationPattern::Cascade,
       {scripted("--tag A"), scripted("--tag B")},
       "plain goal",
       "ASSEMBLY inferred cascade\n\nStarting CONVERGE: 2 agents, pattern=cascade"},
      {"a reply naming development switches",
       CoordinationPattern::Cascade,
       {scripted("--tag A --class development"), scripted("--tag B")},
       "plain goal",
       "ASSEMBLY inferred development\n\nStarting autonomous coordination: 2 agents"},
      {"the last class wins",
       CoordinationPattern::Development,
       {scripted("--tag A --class resource"), scripted("--tag B --class jacobi")},
       "plain goal",
       "ASSEMBLY inferred preference\n\nStarting CONVERGE"},
      {"the goal decides without a class",
       CoordinationPattern::Development,
       {scripted("--tag A --fail"), scripted("--tag B")},
       "inventory across a supply chain",
       "ASSEMBLY inferred cascade\n\nStarting CONVERGE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = options_for(c.agents, c.goal);
    o.pattern = c.pattern;
    o.assembly = true;
    // One round is enough, since the expected text ends where the continuation starts. The run's
    // result is dropped for the same reason.
    o.max_rounds = 1;
    TestConsole t;
    (void)run_coordinate(runtime_, t.console, o);
    // The expected text spans the inferred class and the first words of the continuation, so a
    // right class followed by the wrong kind of run fails too.
    EXPECT_NE(t.text().find(c.expect), std::string::npos) << t.text();
  }
}

TEST_F(CoordinateCommand, EachContinuationWritesOnlyItsOwnOutput) {
  // Development: the artifact goes to --output, no report is written.
  auto dev = options_for({scripted("--tag A --vote tag:B"), scripted("--tag B --vote tag:B")});
  // A report path is given on purpose: the test needs the option set to show that this
  // continuation ignores it.
  dev.report = path("dev-report.json");
  dev.output = path("artifact.txt");
  TestConsole t;
  ASSERT_TRUE(run_coordinate(runtime_, t.console, dev)) << t.text();
  EXPECT_EQ(read_all(path("artifact.txt")), "// proposal by B\nint main() { return 0; }\n");
  EXPECT_FALSE(fs::exists(path("dev-report.json")));

  // Scalar: the report is written, --output and --require-human play no part.
  auto scalar = options_for({scripted("--tag A"), scripted("--tag B")});
  scalar.pattern = CoordinationPattern::Resource;
  scalar.max_rounds = 2;
  scalar.output = path("unused.txt");
  // Approval is asked for but no answer is prepared, and the run must still succeed.
  scalar.require_human = true;
  scalar.report = path("resource.json");
  TestConsole s;
  ASSERT_TRUE(run_coordinate(runtime_, s.console, scalar)) << s.text();
  EXPECT_FALSE(fs::exists(path("unused.txt")));
  const std::string report = read_all(path("resource.json"));
  EXPECT_NE(report.find("\"pattern\": \"resource\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"session\": \"sess-1\""), std::string::npos) << report;
}

TEST_F(CoordinateCommand, ScalarRunWithEveryCallFailingIsAnError) {
  auto o = options_for({scripted("--tag A --fail"), scripted("--tag B --fail")});
  o.pattern = CoordinationPattern::Preference;
  o.max_rounds = 2;
  o.report = path("report.json");
  TestConsole t;
  auto r = run_coordinate(runtime_, t.console, o);
  ASSERT_FALSE(r.has_value());
  // Two agents over two rounds make 4 calls, all failed. The engine can still finish on its own
  // values, so this error is what keeps such a run from passing as a result of the agents.
  EXPECT_EQ(r.error().text(),
            "every agent call failed (4 of 4 announcements); CONVERGE ran on the engine's own "
            "values only");
  EXPECT_NE(t.text().find("\nCounters: applied="), std::string::npos);
  // The report is written before the error is returned, so the failed run can be examined.
  EXPECT_NE(read_all(path("report.json")).find("\"failed_announcements\": 4"), std::string::npos);

  // One agent answering is enough for a result.
  auto mixed = options_for({scripted("--tag A --fail"), scripted("--tag B")});
  mixed.pattern = CoordinationPattern::Preference;
  mixed.max_rounds = 2;
  TestConsole m;
  // A fails in each round and B answers, so failures stay below the number of calls and the result
  // stands.
  EXPECT_TRUE(run_coordinate(runtime_, m.console, mixed)) << m.text();
}

}  // namespace
}  // namespace parlanx::cli::coordinate::testing
