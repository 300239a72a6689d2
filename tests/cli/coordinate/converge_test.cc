// The CONVERGE epoch driver of the scalar patterns, over in-process agents.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/commands/coordinate/converge_driver.h"
#include "fakes.h"
#include "korvo_mas/engines/preference.h"

namespace parlanx::cli::coordinate::testing {
namespace {

using korvo_mas::CoordinationPattern;
namespace eng = korvo_mas::engines;

// The search resumes one character after each hit, so overlapping matches would count as well.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ConvergeDriver, PromptHeadLinesAndAtLeastOneEpoch) {
  auto a = fake_agent("a", replying("ANNOUNCE value=1.0 agent=a epoch=0\nVOTE CONTINUE"));
  auto b = fake_agent("b", replying("ANNOUNCE value=2.0\nVOTE CONTINUE"));
  TestConsole t;
  // The 0 asks for no rounds at all; the driver raises it to one, as the horizon=1 in the heading
  // shows.
  auto run = run_converge_pattern(t.console, "the goal", agents_of({a, b}), 0,
                                  CoordinationPattern::Preference);
  ASSERT_TRUE(run.has_value()) << run.error().text();

  // This builds the same line of agents the driver is expected to build: same names, order and
  // constants. The expected prompt can then take its local view from the engine instead of a
  // copied text.
  auto instance =
      eng::PreferenceInstance::line({"a", "b"}, eng::kPreferenceLineSpan, eng::kPreferenceLineBeta);
  ASSERT_TRUE(instance.has_value());
  // No announcement has been applied to this engine, so its view is the one an agent sees in epoch
  // 0.
  const eng::PreferenceEngine fresh(std::move(*instance), 0);
  // The size is asserted first because the next lines index the first request.
  ASSERT_EQ(a.requests->size(), 1u);
  EXPECT_EQ((*a.requests)[0].payload,
            "phase=CONVERGE\nGoal: the goal\nepoch=0\n" + fresh.local_view("a") +
                "\nAnnounce the printed local value. Do not compute the next number.\n"
                "ANNOUNCE value=<f64> agent=a epoch=0\nThen VOTE CONTINUE or VOTE STOP.\n");
  EXPECT_EQ((*a.requests)[0].message_id, "converge-a-e0");

  const std::string out = t.text();
  // The comparison stops at "metric=", so the metric's value is not pinned here. The announce
  // lines repeat the agents' text, which is why 1.0 keeps its form and b's shorter line is shown
  // as it came.
  EXPECT_TRUE(
      out.starts_with("Starting CONVERGE: 2 agents, pattern=preference, horizon=1\n"
                      "Goal: the goal\n\n\u2500\u2500\u2500 CONVERGE epoch 0: announce "
                      "\u2500\u2500\u2500\n  [a] ANNOUNCE value=1.0 agent=a epoch=0\n"
                      "  [b] ANNOUNCE value=2.0\n  finalized epoch 0 metric="))
      << out;
  // The first epoch has no earlier metric to compare with; it reports a delta of zero and counts
  // as improved.
  EXPECT_TRUE(
      out.ends_with(" delta=0.000000 improved=true\nCONVERGE halt: paper-horizon\n"
                    "Counters: applied=2 finalized=1 rejected=0 deferred=0\n"))
      << out;
  ASSERT_EQ(run->report.epochs.size(), 1u);
  EXPECT_EQ(run->report.halt, "paper-horizon");
  EXPECT_TRUE(run->report.lower_is_better);
  // With a single epoch, the terminal metric must be exactly that epoch's metric.
  EXPECT_EQ(run->report.terminal_metric, run->report.epochs[0].metric);
  EXPECT_EQ(run->announcement_calls, 2u);
}

TEST(ConvergeDriver, FailingAgentAnnouncesItsOwnValueEveryEpoch) {
  auto a = fake_agent("a", failing("agent down"));
  auto b = fake_agent("b", replying("ANNOUNCE value=3\nVOTE CONTINUE"));
  TestConsole t;
  auto run =
      run_converge_pattern(t.console, "g", agents_of({a, b}), 4, CoordinationPattern::Cascade);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  const std::string out = t.text();
  // The failing agent is asked again in each of the 4 epochs; one failure does not drop it from
  // the run.
  EXPECT_EQ(count_of(out, "  [a] announce failed: agent down\n"), 4u) << out;
  EXPECT_EQ(count_of(out, "  finalized epoch "), run->report.epochs.size());
  // A failed call and a reply without a number are counted apart, so these 4 failures leave the
  // unparsed count at 0.
  EXPECT_EQ(run->report.counters.failed_announcements, 4u);
  EXPECT_EQ(run->report.counters.unparsed_announcements, 0u);
  // Failed calls count too: 2 agents times 4 epochs.
  EXPECT_EQ(run->announcement_calls, 8u);
  EXPECT_FALSE(run->report.epochs.empty());
  // The values used in place of a's missing announcements are accepted by the engine like any
  // other.
  EXPECT_EQ(run->report.counters.rejected, 0u);
}

TEST(ConvergeDriver, MajorityStopVotesWithoutAnnouncements) {
  // Two of three vote STOP without announcing: a strict majority halts after epoch 0, and each
  // missing number counts as unparsed.
  auto a = fake_agent("a", replying("VOTE STOP"));
  // The vote is found on a later line and in lower case, so neither position nor case matters.
  auto b = fake_agent("b", replying("thinking...\nvote stop"));
  auto c = fake_agent("c", replying("ANNOUNCE value=1\nVOTE CONTINUE"));
  TestConsole t;
  auto run =
      run_converge_pattern(t.console, "g", agents_of({a, b, c}), 5, CoordinationPattern::Resource);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_NE(t.text().find("CONVERGE halt: majority-stop\n"), std::string::npos) << t.text();
  // One request per agent, with five rounds allowed, shows that the halt came straight after epoch
  // 0.
  EXPECT_EQ(a.requests->size(), 1u);
  EXPECT_EQ(run->report.counters.unparsed_announcements, 2u);
  EXPECT_FALSE(run->report.lower_is_better);
  EXPECT_EQ(run->report.halt, "majority-stop");
}

TEST(ConvergeDriver, ResourceHorizonIsCappedAtTwelve) {
  // These replies have no VOTE line, and that alone must not be an error.
  auto a = fake_agent("a", replying("ANNOUNCE value=0.5"));
  auto b = fake_agent("b", replying("ANNOUNCE value=0.5"));
  TestConsole t;
  auto run =
      run_converge_pattern(t.console, "g", agents_of({a, b}), 40, CoordinationPattern::Resource);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_NE(t.text().find("pattern=resource, horizon=12\n"), std::string::npos);
  // This is an upper bound and not an exact count, because the run may halt before its horizon.
  EXPECT_LE(a.requests->size(), 12u);
  EXPECT_LE(run->report.epochs.size(), 12u);
  // The size is asserted before the first element is read; each entry pairs an agent with its
  // final value.
  ASSERT_EQ(run->report.agent_values.size(), 2u);
  EXPECT_FALSE(std::isnan(run->report.agent_values[0].second));
}

TEST(ConvergeDriver, InstanceErrorsComeBeforeAnyOutput) {
  for (auto pattern : {CoordinationPattern::Preference, CoordinationPattern::Cascade,
                       CoordinationPattern::Resource}) {
    SCOPED_TRACE(korvo_mas::pattern_name(pattern));
    // One agent is too few for any of these three engines, so building the instance fails.
    auto solo = fake_agent("solo", replying("ANNOUNCE value=1"));
    TestConsole t;
    auto run = run_converge_pattern(t.console, "g", agents_of({solo}), 3, pattern);
    ASSERT_FALSE(run.has_value());
    EXPECT_FALSE(run.error().text().empty());
    // The heading must not appear and the agent must not be called, so the instance has to be
    // built before either happens.
    EXPECT_EQ(t.text(), "");
    EXPECT_TRUE(solo.requests->empty());
  }
}

}  // namespace
}  // namespace parlanx::cli::coordinate::testing
