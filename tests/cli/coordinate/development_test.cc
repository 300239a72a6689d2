// The development rounds: proposals, endorsements, finalization, retries and the forced
// choice after the last round.
#include <gtest/gtest.h>

#include "cli/commands/coordinate/development_rounds.h"
#include "fakes.h"

namespace parlanx::cli::coordinate::testing {
namespace {

using Result = std::expected<std::string, common::MessageError>;

/// An agent that proposes `proposal` (or fails when it is empty) and votes `vote`; `proposal`
/// may hold "{r}", replaced by the round.
Answer proposes_and_votes(std::string proposal, std::string vote) {
  // The lambda copies both texts, because it is called long after this function has returned. It
  // reads message_id without a check, so each request must carry an id.
  return [=](const korvo_mas::DispatchMessage& m) -> Result {
    // The vote is handled before the empty proposal is looked at, so an agent that fails to
    // propose can still vote.
    if (m.message_id->starts_with("vote-")) return vote;
    if (proposal.empty()) return std::unexpected(common::MessageError{"no proposal today"});
    std::string text = proposal;
    // Only the first "{r}" is replaced; a text without one is returned unchanged.
    if (auto at = text.find("{r}"); at != std::string::npos)
      text.replace(at, 3, std::to_string(m.epoch));
    return text;
  };
}

/// The round numbers of a message id ("prop-A-e1" -> 1): rounds are in the ids, not the epochs.
int round_of(const korvo_mas::DispatchMessage& m) {
  // The search runs from the end, so an agent name that itself contains "-e" does not disturb the
  // number. The id must end in "-e" and digits, as stoi throws when it finds no number.
  return std::stoi(m.message_id->substr(m.message_id->rfind("-e") + 2));
}

TEST(DevelopmentRounds, TwoAgentsBothEndorsingBFinalizeRoundZero) {
  auto a = fake_agent("A", proposes_and_votes("code of A", "B"));
  auto b = fake_agent("B", proposes_and_votes("code of B", "B"));
  TestConsole t;
  // The 2 and the 5 are the quorum and the round limit, as the heading below repeats them. The
  // last two arguments leave out the output file and the operator's approval.
  ASSERT_TRUE(
      run_development_rounds(t.console, "goal", agents_of({a, b}), 2, 5, std::nullopt, false));
  // The whole output is compared, so the order of the phases and each blank line are fixed here.
  // The 4 applied are two proposals and two votes, and "code of B" has the 9 bytes shown.
  EXPECT_EQ(t.text(),
            "Starting autonomous coordination: 2 agents, quorum=2, max_rounds=5\nGoal: goal\n\n"
            "\u2500\u2500\u2500 Epoch 0: proposal phase \u2500\u2500\u2500\n"
            "  [A] proposed 9 bytes\n  [B] proposed 9 bytes\n"
            "\n\u2500\u2500\u2500 Epoch 0: endorsement phase \u2500\u2500\u2500\n"
            "  [A] endorses 'B'\n  [B] endorses 'B'\n"
            "\n  \U0001F3C6 Finalized at epoch 0 (2 participants)\n"
            "\n\u2550\u2550 Winning artifact (9 bytes) \u2550\u2550\n\ncode of B\n"
            "\nCounters: applied=4 finalized=1 rejected=0 deferred=0\n");
  EXPECT_EQ(a.requests->size(), 2u);  // one proposal, one vote: the run ended after round 0
}

TEST(DevelopmentRounds, PromptsShowPriorProposalsAndReviewLines) {
  // The blank first line and the indentation are there to show that the two prompts shorten a
  // proposal differently.
  auto a = fake_agent("A", proposes_and_votes("\n  fn a() {}  \nrest", "B"));
  auto b = fake_agent("B", proposes_and_votes("code of B", "B"));
  TestConsole t;
  ASSERT_TRUE(run_development_rounds(t.console, "g", agents_of({a, b}), 2, 1, std::nullopt, false));
  const std::string tail =
      "Reply with ONLY source code \u2014 no markdown fences, no explanations.";
  EXPECT_EQ((*a.requests)[0].payload,
            "Epoch 0. Goal: g\n\nProduce a complete, compilable implementation. " + tail);
  // B is asked after A and already sees A's text. This list keeps the text's blanks and line
  // breaks and ends it with an ellipsis even though nothing was cut.
  EXPECT_EQ((*b.requests)[0].payload,
            "Epoch 0. Goal: g\n\nYou have seen these prior proposals from other agents:\n"
            "  [A]: \n  fn a() {}  \nrest\u2026\n\nNow produce your own complete, compilable "
            "implementation. Aim to differentiate from or improve on the proposals above. " +
                tail);
  EXPECT_EQ((*b.requests)[0].message_id, "prop-B-e0");
  // The review reduces A's proposal to its first line with text, trimmed, so "rest" is gone. The
  // agent who votes finds its own proposal in the list too.
  EXPECT_EQ((*a.requests)[1].payload,
            "Epoch 0. Goal: g\n\nReview these proposed implementations:\n[A]: fn a() {}\n"
            "[B]: code of B\n\nWhich agent produced the best implementation for the stated goal? "
            "Consider: correctness, idiomatic style, error handling, and API design.\nReply with "
            "ONLY the agent name (e.g. \"claude-code\"). No other words.");
  EXPECT_EQ((*a.requests)[1].message_id, "vote-A-e0");
}

TEST(DevelopmentRounds, AfterAFailedProposalTheNextAgentGetsTheShortPromptAndStillVotes) {
  auto a = fake_agent("A", proposes_and_votes("", " B \n"));       // blanks around the name
  auto b = fake_agent("B", proposes_and_votes("code of B", "b"));  // wrong case
  TestConsole t;
  ASSERT_TRUE(run_development_rounds(t.console, "g", agents_of({a, b}), 2, 1, std::nullopt, false));
  // A's failure leaves nothing to show, so B gets the prompt of a first proposer.
  EXPECT_TRUE((*b.requests)[0].payload.find("prior proposals") == std::string::npos);
  const std::string out = t.text();
  EXPECT_NE(out.find("  [A] proposal failed: no proposal today\n"), std::string::npos);
  // The vote " B \n" is trimmed before it is matched, and A may vote although it has no proposal
  // in the round.
  EXPECT_NE(out.find("  [A] endorses 'B'\n"), std::string::npos);
  // Names are matched with their case, so "b" is not taken for B; the vote is skipped and the run
  // goes on.
  EXPECT_NE(out.find("  [B] endorses 'b' (unrecognised \u2014 skipped)\n"), std::string::npos);
}

TEST(DevelopmentRounds, SingleAgentHasQuorumOne) {
  auto a = fake_agent("solo", proposes_and_votes("mine", "solo"));
  TestConsole t;
  ASSERT_TRUE(run_development_rounds(t.console, "g", agents_of({a}), 2, 5, std::nullopt, false));
  // A quorum of 2 was asked for, but it is lowered to the number of agents, since one agent could
  // never reach it.
  EXPECT_NE(t.text().find("1 agents, quorum=1,"), std::string::npos);
  EXPECT_NE(t.text().find("Finalized at epoch 0 (1 participants)\n"), std::string::npos);
  EXPECT_NE(t.text().find("\n\nmine\n"), std::string::npos);
}

TEST(DevelopmentRounds, ZeroRoundsCallsNoAgent) {
  auto a = fake_agent("A", proposes_and_votes("x", "A"));
  TestConsole t;
  // Zero rounds is accepted and ends in success with no artifact; the scalar driver, in contrast,
  // raises 0 to one epoch.
  ASSERT_TRUE(run_development_rounds(t.console, "g", agents_of({a}), 2, 0, std::nullopt, false));
  EXPECT_EQ(t.text(),
            "Starting autonomous coordination: 1 agents, quorum=1, max_rounds=0\nGoal: g\n\n"
            "No artifact finalized.\n\nCounters: applied=0 finalized=0 rejected=0 deferred=0\n");
  EXPECT_TRUE(a.requests->empty());
}

TEST(DevelopmentRounds, EveryProposalFailingEndsTheRun) {
  auto a = fake_agent("A", proposes_and_votes("", "A"));
  auto b = fake_agent("B", proposes_and_votes("", "A"));
  TestConsole t;
  auto r = run_development_rounds(t.console, "g", agents_of({a, b}), 2, 3, std::nullopt, false);
  ASSERT_FALSE(r.has_value());
  // Three rounds were allowed, but a round without any proposal ends the run at once instead of
  // being retried.
  EXPECT_EQ(r.error().text(), "all agents failed to propose at epoch 0");
}

TEST(DevelopmentRounds, VotesDecideWhenTheRoundHasMoreProposalsThanTheQuorum) {
  // Three proposals, quorum 2, every vote for A, the first author: the epoch closes on the
  // votes, not on the first two proposals to arrive.
  auto a = fake_agent("A", proposes_and_votes("code of A", "A"));
  auto b = fake_agent("B", proposes_and_votes("code of B", "A"));
  auto c = fake_agent("C", proposes_and_votes("code of C", "A"));
  TestConsole t;
  ASSERT_TRUE(
      run_development_rounds(t.console, "g", agents_of({a, b, c}), 2, 5, std::nullopt, false));
  const std::string out = t.text();
  // All three agents vote, yet the line says 2 participants: the epoch closes once the quorum is
  // reached.
  EXPECT_NE(out.find("Finalized at epoch 0 (2 participants)\n"), std::string::npos) << out;
  // Ties between authors go to the later name, so A, the first name, can win here only through its
  // votes.
  EXPECT_NE(out.find("\n\ncode of A\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("quorum not met"), std::string::npos);
}

TEST(DevelopmentRounds, ALaterRoundCanFinalize) {
  // B fails its proposal in round 0 only: round 0 misses the quorum, round 1 reaches it.
  auto a = fake_agent("A", proposes_and_votes("A round {r}", "B"));
  auto b = fake_agent("B", [](const korvo_mas::DispatchMessage& m) -> Result {
    // B gets a vote in round 0 as well, when it has no proposal that could win.
    if (m.message_id->starts_with("vote-")) return std::string("B");
    if (round_of(m) == 0) return std::unexpected(common::MessageError{"busy"});
    return std::string("B round 1");
  });
  TestConsole t;
  ASSERT_TRUE(run_development_rounds(t.console, "g", agents_of({a, b}), 2, 5, std::nullopt, false));
  const std::string out = t.text();
  // The search text runs on into the next heading, so the retry must follow the message directly.
  EXPECT_NE(out.find("(quorum not met \u2014 will retry next round)\n\n\u2500\u2500\u2500 Epoch 1"),
            std::string::npos)
      << out;
  // The line says epoch 0 although round 1 decided. The missed round closed no epoch, so this
  // number and the one in the round headings can differ.
  EXPECT_NE(out.find("Finalized at epoch 0 (2 participants)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nB round 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Max rounds reached"), std::string::npos);
}

TEST(DevelopmentRounds, VotesOfAnEarlierRoundDoNotCount) {
  // Round 0 misses quorum 3 (C's proposal fails) with every vote for B. In round 1 only A's
  // vote (for A) arrives: the epoch closes on round 1's votes alone, as the ranking counts them.
  auto fails_in = [](int round, std::string what) {
    // The returned lambda copies its round and text, because it is used after this call has ended.
    return [round, what](const korvo_mas::DispatchMessage& m, std::string ok) -> Result {
      if (round_of(m) == round) return std::unexpected(common::MessageError{what + " failed"});
      return ok;
    };
  };
  auto a = fake_agent("A", [](const korvo_mas::DispatchMessage& m) -> Result {
    // A changes its vote from B to A between the rounds, so the winner shows which round's votes
    // were counted.
    if (m.message_id->starts_with("vote-")) return std::string(round_of(m) == 0 ? "B" : "A");
    return "A round " + std::to_string(round_of(m));
  });
  auto voter = [&](std::string name, int no_proposal_in) {
    // The inner lambda copies the name, the round and fails_in; the agent is called after voter's
    // parameters are gone.
    return fake_agent(name, [=](const korvo_mas::DispatchMessage& m) -> Result {
      if (m.message_id->starts_with("vote-")) return fails_in(1, "vote")(m, "B");
      return fails_in(no_proposal_in, "proposal")(m,
                                                  name + " round " + std::to_string(round_of(m)));
    });
  };
  // Round numbers start at 0, so -1 matches none and B proposes in both rounds, while C misses
  // round 0.
  auto b = voter("B", -1);
  auto c = voter("C", 0);
  TestConsole t;
  ASSERT_TRUE(
      run_development_rounds(t.console, "g", agents_of({a, b, c}), 3, 2, std::nullopt, false));
  const std::string out = t.text();
  EXPECT_NE(out.find("(quorum not met \u2014 will retry next round)"), std::string::npos) << out;
  EXPECT_NE(out.find("  [B] vote failed: vote failed\n"), std::string::npos) << out;
  // Round 1 has three proposals but a single vote, and the epoch still closes with 3 participants.
  EXPECT_NE(out.find("Finalized at epoch 0 (3 participants)\n"), std::string::npos) << out;
  // If round 0 counted, B's three votes would beat A's one; A can win only if they are left out.
  EXPECT_NE(out.find("\n\nA round 1\n"), std::string::npos) << out;
}

TEST(DevelopmentRounds, ForceFinalizingPicksTheBestEndorsedProposalOfTheLastRound) {
  // Quorum 3 is never met (C never proposes). The last round has A and B with one endorsement
  // each: the tie goes to the author that sorts last, B.
  auto a = fake_agent("A", proposes_and_votes("A round {r}", "A"));
  auto b = fake_agent("B", proposes_and_votes("B round {r}", "B"));
  // C's vote names no agent, so it is skipped and does not disturb the tie between A and B.
  auto c = fake_agent("C", proposes_and_votes("", "nobody"));
  TestConsole t;
  ASSERT_TRUE(
      run_development_rounds(t.console, "g", agents_of({a, b, c}), 3, 2, std::nullopt, false));
  const std::string out = t.text();
  // Two rounds were allowed, so the last one is round 1 and the artifact must come from it. Both
  // authors also proposed in round 0, and those texts are no longer candidates.
  EXPECT_NE(out.find("Max rounds reached \u2014 force-finalizing best artifact.\n"
                     "\n\u2550\u2550 Winning artifact (9 bytes) \u2550\u2550\n\nB round 1\n"),
            std::string::npos)
      << out;

  // With a clear favourite, the favourite wins whatever its name.
  auto a2 = fake_agent("A", proposes_and_votes("A round {r}", "A"));
  auto b2 = fake_agent("B", proposes_and_votes("B round {r}", "A"));
  auto c2 = fake_agent("C", proposes_and_votes("", "A"));
  TestConsole t2;
  ASSERT_TRUE(
      run_development_rounds(t2.console, "g", agents_of({a2, b2, c2}), 3, 1, std::nullopt, false));
  // A has all three votes and B none, so the rule that prefers the later name does not come into
  // play.
  EXPECT_NE(t2.text().find("\n\nA round 0\n"), std::string::npos) << t2.text();
}

TEST(DevelopmentRounds, RankingAndLineCuts) {
  // The votes come first in the order: A has 2, C has 1 and B has 0.
  EXPECT_EQ(rank_proposals({{"A", "a"}, {"B", "b"}, {"C", "c"}}, {"A", "C", "A"}),
            (std::vector<Proposal>{{"A", "a"}, {"C", "c"}, {"B", "b"}}));
  // Without votes all are level, so the names alone decide, the later one first.
  EXPECT_EQ(rank_proposals({{"A", "a"}, {"B", "b"}}, {}),
            (std::vector<Proposal>{{"B", "b"}, {"A", "a"}}));

  // The last character takes two bytes, 80 and 81. A plain cut at 80 bytes would split it, so the
  // cut moves back to 79.
  const std::string e79 = std::string(79, 'x') + "\u00e9";  // the 80th byte starts a character
  EXPECT_EQ(format_prior_proposals({{"A", e79}, {"B", "short"}}),
            "  [A]: " + std::string(79, 'x') + "\u2026\n  [B]: short\u2026");
  const std::string long_line = std::string(101, 'y');
  // A line of 101 characters is cut to 100 and marked with an ellipsis, while "z" fits and gets
  // none. A proposal of nothing but blanks keeps its entry with an empty text, so its author still
  // appears in the review.
  EXPECT_EQ(format_review_lines({{"A", " \n\t" + long_line + " \n"}, {"B", "  \n "}, {"C", "z"}}),
            "[A]: " + std::string(100, 'y') + "\u2026\n[B]: \n[C]: z");
}

}  // namespace
}  // namespace parlanx::cli::coordinate::testing
