/*
 * Exercises the rules that end a run of voting agents and the parsers that turn free-text replies
 * into votes and numbers. The monitor tests feed votes through record_vote and metrics through
 * observe, then compare the halt reason, which both routes share. Call order matters there,
 * because the monitor keeps state between calls. The parser tests are tables from text to an
 * optional result, with nullopt for text that holds nothing usable.
 */
#include "korvo_mas/engines/halt_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parlanx::korvo_mas::engines {
namespace {

using V = VoteDecision;

// An empty optional has a printed name of its own: with no halt reason set, the run ended at
// max-rounds.
TEST(HaltReason, PrintedNames) {
  EXPECT_EQ(halt_reason_name(std::nullopt), "max-rounds");
  EXPECT_EQ(halt_reason_name(HaltReason::MajorityStop), "majority-stop");
  EXPECT_EQ(halt_reason_name(HaltReason::Plateau), "plateau");
  EXPECT_EQ(halt_reason_name(HaltReason::PaperHorizon), "paper-horizon");
  EXPECT_EQ(halt_reason_name(HaltReason::Unmapped), "unmapped");
  EXPECT_EQ(halt_reason_name(HaltReason::NoSolution), "no-solution");
}

// Stop votes must exceed half of the agent list, silent agents included: 2 of 3 is above 1.5 and
// halts, 2 of 4 only equals 2 and does not. Names match by exact case, so "A" is a stranger.
TEST(HaltMonitor, MajorityStopNeedsStrictMajorityOfAllAgents) {
  const struct {
    const char* name;
    std::vector<std::string> agents;
    std::vector<std::pair<std::string, V>> votes;
    bool halts;
  } kCases[] = {
      {"two of three", {"a", "b", "c"}, {{"a", V::Stop}, {"b", V::Stop}}, true},
      {"two of four", {"a", "b", "c", "d"}, {{"a", V::Stop}, {"b", V::Stop}}, false},
      {"one of three, others silent", {"a", "b", "c"}, {{"a", V::Stop}}, false},
      {"strangers do not count",
       {"a", "b", "c"},
       {{"a", V::Stop}, {"x", V::Stop}, {"A", V::Stop}},
       false},
      {"a repeated vote counts once",
       {"a", "b", "c"},
       {{"a", V::Stop}, {"a", V::Stop}, {"b", V::Continue}},
       false},
      {"the last vote of an agent counts",
       {"a", "b", "c"},
       {{"a", V::Stop}, {"b", V::Continue}, {"b", V::Stop}},
       true},
      {"a changed mind is withdrawn",
       {"a", "b", "c"},
       {{"a", V::Stop}, {"b", V::Stop}, {"b", V::Continue}},
       false},
      {"no agents: one stop would be needed", {}, {{"a", V::Stop}}, false},
      {"single agent", {"a"}, {{"a", V::Stop}}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh monitor for each row, since votes and a halt would otherwise carry over.
    HaltMonitor monitor(c.agents, 10, true, 3);
    for (const auto& [name, vote] : c.votes) monitor.record_vote(name, vote);
    auto halt = monitor.majority_stop();
    EXPECT_EQ(halt.has_value(), c.halts);
    if (c.halts) {
      EXPECT_EQ(halt, HaltReason::MajorityStop);
    }
  }
}

TEST(HaltMonitor, VotesLiveForOneRoundAndHaltStays) {
  HaltMonitor monitor({"a", "b", "c"}, 10, true, 3);
  monitor.record_vote("a", V::Stop);
  monitor.clear_votes();
  monitor.record_vote("b", V::Stop);
  EXPECT_EQ(monitor.majority_stop(), std::nullopt);  // a's vote of the last round is gone

  HaltMonitor horizon_one({"a", "b", "c"}, 1, true, 3);
  horizon_one.observe(5.0);
  // Has to hold before going on: the last check shows that an earlier reason outlives a later
  // majority, two stops of three agents.
  ASSERT_EQ(horizon_one.halt(), HaltReason::PaperHorizon);
  horizon_one.record_vote("a", V::Stop);
  horizon_one.record_vote("b", V::Stop);
  EXPECT_EQ(horizon_one.majority_stop(), HaltReason::PaperHorizon);  // set once, kept
}

// The first metric counts as an improvement with delta 0, as there is nothing to compare it with.
// The fall to 9 is another, and the next three 9s bring the stagnant count to 1, 2 and 3, so with
// patience 3 the fifth observation halts.
TEST(HaltMonitor, PlateauWithoutImprovementEndsInNoSolution) {
  HaltMonitor monitor({"a"}, 100, /*lower_is_better=*/true, 3);
  const struct {
    double metric;
    Observation want;
    std::optional<HaltReason> halt;
  } kSteps[] = {
      {10.0, {0.0, true}, std::nullopt},           {9.0, {-1.0, true}, std::nullopt},
      {9.0, {0.0, false}, std::nullopt},           {9.0, {0.0, false}, std::nullopt},
      {9.0, {0.0, false}, HaltReason::NoSolution},
  };
  int step = 0;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(step++);
    EXPECT_EQ(monitor.observe(s.metric), s.want);
    EXPECT_EQ(monitor.halt(), s.halt);
  }
  EXPECT_EQ(monitor.observed(), 5u);
}

// The direction flag decides which sign of a change is progress. A double near 10.0 still resolves
// 5e-10, so those rows are turned down by the tolerance and not by rounding.
TEST(HaltMonitor, ImprovementNeedsMoreThanTolerance) {
  const struct {
    const char* name;
    bool lower_is_better;
    double first, second;
    bool improved;
  } kCases[] = {
      {"lower: fall by 5e-10", true, 10.0, 10.0 - 5e-10, false},
      {"lower: fall by 1e-6", true, 10.0, 10.0 - 1e-6, true},
      {"lower: rise", true, 10.0, 11.0, false},
      {"higher: rise by 5e-10", false, 10.0, 10.0 + 5e-10, false},
      {"higher: rise by 1e-6", false, 10.0, 10.0 + 1e-6, true},
      {"higher: fall", false, 10.0, 9.0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HaltMonitor monitor({"a"}, 100, c.lower_is_better, 3);
    monitor.observe(c.first);
    auto obs = monitor.observe(c.second);
    EXPECT_EQ(obs.improved, c.improved);
    // The delta keeps its plain sign whichever direction is better: 10 to 11 gives +1 in a
    // lower-is-better run too.
    EXPECT_EQ(obs.delta, c.second - c.first);
    EXPECT_EQ(monitor.stagnant(), c.improved ? 0u : 1u);
  }
}

// Zero is raised to 1 and does not mean "no limit". Even patience 1 cannot halt on the first
// value, which counts as an improvement; the second equal value is the one stagnant round it
// allows.
TEST(HaltMonitor, HorizonAndPatienceOfZeroCountAsOne) {
  HaltMonitor horizon_zero({"a"}, 0, false, 3);
  EXPECT_EQ(horizon_zero.horizon(), 1u);
  horizon_zero.observe(1.0);
  EXPECT_EQ(horizon_zero.halt(), HaltReason::PaperHorizon);

  HaltMonitor patience_zero({"a"}, 10, false, 0);
  EXPECT_EQ(patience_zero.patience(), 1u);
  patience_zero.observe(1.0);
  EXPECT_EQ(patience_zero.halt(), std::nullopt);
  patience_zero.observe(1.0);
  EXPECT_EQ(patience_zero.halt(), HaltReason::NoSolution);
}

TEST(HaltMonitor, HorizonReachedWinsOverPatience) {
  HaltMonitor monitor({"a"}, 4, true, 3);
  // The first value counts as an improvement, so the stagnant count is now 2 of 3, and 3
  // observations are below the horizon of 4.
  for (double m : {5.0, 5.0, 5.0}) monitor.observe(m);
  EXPECT_EQ(monitor.halt(), std::nullopt);
  monitor.observe(5.0);  // fourth observation: stagnant 3 and horizon 4 at once
  EXPECT_EQ(monitor.halt(), HaltReason::PaperHorizon);
}

// The first line that starts with VOTE STOP or VOTE CONTINUE, in either case, decides. CONTINUING
// fails where STOPPING passes, because it does not contain the full word CONTINUE. Without a vote
// line the whole trimmed reply must be the bare word, which rules out "STOP!" and "please STOP".
TEST(ParseVote, Replies) {
  const struct {
    std::string_view reply;
    std::optional<V> want;
  } kCases[] = {
      {"I think we are close.\nvote stop", V::Stop},
      {"VOTE CONTINUE please", V::Continue},
      {"VOTE CONTINUING", std::nullopt},
      {"STOP!", std::nullopt},
      {"  continue \r\n", V::Continue},
      {"\n\n  Stop\n", V::Stop},
      {"VOTE STOPPING now", V::Stop},  // text after the prefix does not matter
      {"vote stop\nVOTE CONTINUE", V::Stop},
      {"ANNOUNCE value=1\nVOTE CONTINUE\nVOTE STOP", V::Continue},
      {"VOTE", std::nullopt},
      {"", std::nullopt},
      {"please STOP", std::nullopt},
      {"\u00a0STOP\u2003", V::Stop},  // Unicode white space is trimmed
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parse_vote(c.reply), c.want);
  }
}

// Unlike in parse_vote, a line that does not start with ANNOUNCE or COMMIT in capitals ends the
// scan. A line that does, but has an unusable or non-finite number, is passed over for the next
// one. A comma or blank ends the token, so "7,8" gives 7, but the token itself must parse in full,
// so "1.5x" gives nothing.
TEST(ParseAnnouncedValue, Replies) {
  const struct {
    std::string_view reply;
    std::optional<double> want;
  } kCases[] = {
      {"ANNOUNCE value=3.25 agent=a epoch=0", 3.25},
      {"ANNOUNCE 7,8", 7.0},
      {"ANNOUNCE value=abc\nANNOUNCE value=2", 2.0},
      {"ANNOUNCE value=inf\nANNOUNCE value=1e3", 1000.0},
      {"ANNOUNCE value=NaN\nCOMMIT proposal=-4.5", -4.5},
      {"Sure!\nANNOUNCE value=5", std::nullopt},
      {"\nANNOUNCE value=5", std::nullopt},  // an empty first line ends the scan
      {"announce value=5", std::nullopt},
      {"  ANNOUNCE value=+.5e1\t\r\nVOTE STOP", 5.0},
      {"COMMIT proposal=12", 12.0},
      {"ANNOUNCE value=1e400\nANNOUNCE 6", 6.0},  // out of range: infinite, skipped
      {"ANNOUNCE value=1e-400", 0.0},             // underflows to zero
      {"ANNOUNCE value=", std::nullopt},
      {"ANNOUNCE value=1.5x", std::nullopt},
      {"ANNOUNCE 0x10", std::nullopt},
      {"ANNOUNCE 1_000", std::nullopt},
      {"ANNOUNCE value=4.\u00a0agent=a", 4.0},  // a Unicode blank ends the token
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parse_announced_value(c.reply), c.want);
  }
}

// The whole token must be a number: at most one sign, a digit on at least one side of the point,
// and digits after an e. Surrounding blanks are refused, so trimming is up to the caller.
TEST(ParseDecimal, Grammar) {
  const struct {
    std::string_view token;
    std::optional<double> want;
  } kCases[] = {
      {"0", 0.0},
      {"-2", -2.0},
      {"+2", 2.0},
      {"2.", 2.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"e5", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(parse_decimal(c.token), c.want);
  }
  // Infinity and NaN words are accepted at this level; parse_announced_value is where they are
  // skipped.
  for (std::string_view word : {"inf", "INF", "-Infinity", "+infinity"}) {
    SCOPED_TRACE(word);
    auto v = parse_decimal(word);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isinf(*v));
    EXPECT_EQ(*v < 0, word.front() == '-');
  }
  // NaN is unequal to itself, so these words cannot go into the table above, which compares with
  // EXPECT_EQ.
  for (std::string_view word : {"nan", "NaN", "-nan"}) {
    SCOPED_TRACE(word);
    auto v = parse_decimal(word);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(*v));
  }
  // -0.0 == 0.0 is true, so only the sign bit shows that the minus was kept.
  auto negative_zero = parse_decimal("-0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(*negative_zero));
}

}  // namespace
}  // namespace parlanx::korvo_mas::engines
