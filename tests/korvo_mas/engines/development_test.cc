/*
 * Feeds proposals and votes to an engine that picks one proposal per epoch, and checks each
 * outcome, the chosen text and the counters. Only proposals count towards the quorum, by distinct
 * author; votes merely decide which proposal wins. The proposal that reaches the quorum closes the
 * epoch at once, so votes have to arrive before it. Messages are remembered by identifier, which
 * is why tests that send twice for one author or voter must change it.
 */
#include "korvo_mas/engines/development.h"

#include <gtest/gtest.h>

#include "outcome_printing.h"

namespace parlanx::korvo_mas::engines {
namespace {

constexpr std::uint8_t kDev = pattern_code(CoordinationPattern::Development);

// The identifier is built from author and epoch alone, so a second proposal by the same author in
// the same epoch collides unless the caller sets another one.
ConvergeMessage proposal(std::string author, std::uint64_t epoch, std::string text) {
  ConvergeMessage m;
  m.claim.value = SenderClaim::Agent{author};
  m.message_id = "prop-" + author + "-e" + std::to_string(epoch);
  m.epoch = epoch;
  m.kind = kDevelopmentProposalKind;
  m.body = std::move(text);
  m.pattern = kDev;
  return m;
}

// The body carries the author whose proposal is endorsed, not the identifier of that proposal.
ConvergeMessage vote(std::string voter, std::uint64_t epoch, std::string target,
                     bool recognised = true) {
  ConvergeMessage m;
  m.claim.value = SenderClaim::Agent{voter};
  m.message_id = "vote-" + voter + "-e" + std::to_string(epoch);
  m.epoch = epoch;
  m.kind = kDevelopmentVoteKind;
  m.recognised = recognised;
  m.body = std::move(target);
  m.pattern = kDev;
  return m;
}

TEST(DevelopmentEngine, QuorumOfProposalsClosesEpochWithMostEndorsed) {
  DevelopmentEngine engine({"A", "B"}, 2);
  EXPECT_EQ(engine.submit(proposal("A", 0, "code A")), applied());
  EXPECT_EQ(engine.submit(vote("A", 0, "B")), applied());
  EXPECT_EQ(engine.submit(vote("B", 0, "B")), applied());
  // The closing message goes through the free function instead of submit, and the outcome has the
  // same form. Three messages came before it, but only A's was a proposal, so the quorum of 2 is
  // met only now.
  EXPECT_EQ(apply_coordination_message(engine, proposal("B", 0, "code B")), finalized(0, 2, 2));
  EXPECT_EQ(engine.artifact(0), "code B");
  EXPECT_EQ(engine.epoch(), 1u);
  // The closing proposal counts as applied as well as finalized, which gives four applied messages
  // for one epoch.
  EXPECT_EQ(engine.counters(), (EngineCounters{.applied = 4,
                                               .rejected = 0,
                                               .deferred = 0,
                                               .duplicates = 0,
                                               .stale = 0,
                                               .finalized = 1}));
  EXPECT_EQ(engine.artifact(1), std::nullopt);
}

// The winner has the most endorsements, and among equals the author that sorts last. With one vote
// each for A and B, B wins; a vote for Z finds no proposal and leaves A ahead by one to none.
TEST(DevelopmentEngine, WinnerAmongEndorsements) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> votes;  // voter -> target
    std::string artifact;
  } kCases[] = {
      {"tie goes to the author sorting last", {{"A", "B"}, {"B", "A"}}, "code B"},
      {"no votes: author sorting last", {}, "code B"},
      {"most endorsements wins over sort order", {{"A", "A"}, {"B", "A"}}, "code A"},
      {"vote naming no proposal counts for nothing", {{"A", "Z"}, {"B", "A"}}, "code A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty member list admits any sender, while the tests that list A and B refuse others.
    DevelopmentEngine engine({}, 2);
    ASSERT_EQ(engine.submit(proposal("A", 0, "code A")), applied());
    int n = 0;
    for (const auto& [voter, target] : c.votes) {
      auto m = vote(voter, 0, target);
      m.message_id += "-" + std::to_string(n++);
      EXPECT_EQ(engine.submit(m), applied());
    }
    ASSERT_EQ(engine.submit(proposal("B", 0, "code B")), finalized(0, 2, 2));
    EXPECT_EQ(engine.artifact(0), c.artifact);
  }
}

TEST(DevelopmentEngine, LaterVoteOfSameVoterReplacesEarlier) {
  DevelopmentEngine engine({}, 2);
  engine.submit(proposal("A", 0, "code A"));
  auto first = vote("C", 0, "A");
  auto second = vote("C", 0, "B");
  // Without a new identifier the second vote would be refused as a duplicate and could not replace
  // the first.
  second.message_id = "vote-C-e0-again";
  EXPECT_EQ(engine.submit(first), applied());
  EXPECT_EQ(engine.submit(second), applied());
  auto other = vote("D", 0, "A");
  EXPECT_EQ(engine.submit(other), applied());
  auto third = vote("E", 0, "B");
  EXPECT_EQ(engine.submit(third), applied());
  // A: D; B: C (moved) and E. Had C's first vote stayed, A would lead two to one.
  engine.submit(proposal("B", 0, "code B"));
  EXPECT_EQ(engine.artifact(0), "code B");
}

// A replacement keeps the author count at one, so the epoch stays open until B proposes. The vote
// names the author, so it endorses whichever text A sent last.
TEST(DevelopmentEngine, SecondProposalOfAuthorReplacesFirst) {
  DevelopmentEngine engine({}, 2);
  EXPECT_EQ(engine.submit(proposal("A", 0, "first")), applied());
  auto again = proposal("A", 0, "second");
  again.message_id = "prop-A-e0-2";
  EXPECT_EQ(engine.submit(again), applied());  // still one author
  EXPECT_EQ(engine.submit(vote("B", 0, "A")), applied());
  EXPECT_EQ(engine.submit(proposal("B", 0, "code B")), finalized(0, 2, 2));
  EXPECT_EQ(engine.artifact(0), "second");
}

TEST(DevelopmentEngine, RefusalsAndTheirCounters) {
  DevelopmentEngine engine({"A", "B"}, 2);
  ASSERT_EQ(engine.submit(proposal("A", 0, "a")), applied());
  ASSERT_EQ(engine.submit(proposal("B", 0, "b")), finalized(0, 2, 2));

  // The first two proposals closed epoch 0, so the engine now stands at epoch 1, and the messages
  // below are judged against that.
  auto wrong = proposal("A", 1, "x");
  wrong.pattern = pattern_code(CoordinationPattern::Cascade);
  EXPECT_EQ(engine.submit(wrong), rejected(RejectReason::WrongPattern{}));
  EXPECT_EQ(engine.submit(proposal("A", 0, "late")), rejected(RejectReason::AlreadyFinalized{0}));
  // A message for a later epoch is deferred, not rejected. The outcome names the current epoch 1
  // and the message's epoch 5.
  EXPECT_EQ(engine.submit(proposal("A", 5, "early")), deferred(1, 5));

  auto outsider = proposal("Z", 1, "z");
  EXPECT_EQ(engine.submit(outsider), rejected(RejectReason::UnknownSender{}));
  // The refused proposal's identifier was already recorded.
  outsider.claim.value = SenderClaim::Agent{"A"};
  EXPECT_EQ(engine.submit(outsider), rejected(RejectReason::Duplicate{}));

  // The four rejections are the wrong pattern, the late proposal, the outsider and the repeated
  // identifier. The late one also counts as stale and the repeated one as a duplicate, so those
  // two counters overlap with rejected.
  EXPECT_EQ(engine.counters(), (EngineCounters{.applied = 2,
                                               .rejected = 4,
                                               .deferred = 1,
                                               .duplicates = 1,
                                               .stale = 1,
                                               .finalized = 1}));
}

TEST(DevelopmentEngine, QuorumZeroClosesOnFirstProposal) {
  DevelopmentEngine engine({}, 0);
  // A quorum of 0 acts as 1: the outcome reports one proposal against a quorum of one, and an
  // epoch cannot close without a proposal to choose.
  EXPECT_EQ(engine.submit(proposal("A", 0, "a")), finalized(0, 1, 1));  // quorum 0
  EXPECT_EQ(engine.artifact(0), "a");
  // Votes are tied to their epoch just as proposals are, so one that arrives after the close is
  // refused and counted as stale.
  EXPECT_EQ(engine.submit(vote("A", 0, "A")), rejected(RejectReason::AlreadyFinalized{0}));
  EXPECT_EQ(engine.counters().stale, 1u);
}

TEST(DevelopmentEngine, DuplicateIdentifierWithDifferentContent) {
  // A quorum of 3 keeps the epoch open throughout, so the refusal below can only come from the
  // identifier. Author and text differ, which shows that neither enters the comparison.
  DevelopmentEngine engine({}, 3);
  EXPECT_EQ(engine.submit(proposal("A", 0, "a")), applied());
  auto same_id = proposal("B", 0, "b");
  same_id.message_id = "prop-A-e0";
  EXPECT_EQ(engine.submit(same_id), rejected(RejectReason::Duplicate{}));
  EXPECT_EQ(engine.counters().duplicates, 1u);
}

TEST(DevelopmentEngine, ClaimsOfProposalsAndVotes) {
  DevelopmentEngine engine({}, 2);
  // An unclaimed proposal is the local author's.
  auto local = proposal("ignored", 0, "local code");
  local.claim.value = SenderClaim::Unclaimed{};
  EXPECT_EQ(engine.submit(local), applied());
  // A proposal with any other claim is refused.
  for (auto claim : {SenderClaim{SenderClaim::AgentText{"A"}}, SenderClaim{SenderClaim::Node{"n"}},
                     SenderClaim{SenderClaim::Did{"did:key:z"}}}) {
    auto m = proposal("A", 0, "x");
    m.claim = claim;
    // A refused message still leaves its identifier behind. The claim's index makes each one
    // distinct, so the second and third are refused for their claim and not as duplicates.
    m.message_id += std::to_string(claim.value.index());
    EXPECT_EQ(engine.submit(m), rejected(RejectReason::UnknownSender{}));
  }
  // A vote whose claim is not Agent counts as the local voter's; an unrecognised vote and an
  // unknown kind are applied without effect.
  auto v = vote("x", 0, "B");
  v.claim.value = SenderClaim::Node{"n"};
  EXPECT_EQ(engine.submit(v), applied());
  auto unrecognised = vote("Q", 0, "A", /*recognised=*/false);
  EXPECT_EQ(engine.submit(unrecognised), applied());
  auto odd = proposal("Q", 0, "?");
  // Had kind 9 been taken for a proposal, Q would have been the second author after the local one,
  // and the epoch would have closed here instead of at B's proposal.
  odd.kind = 9;
  odd.message_id = "odd";
  EXPECT_EQ(engine.submit(odd), applied());
  auto b = proposal("B", 0, "code B");
  EXPECT_EQ(engine.submit(b), finalized(0, 2, 2));
  // The local voter's endorsement of B beats "local", which would win a tie by sorting last.
  EXPECT_EQ(engine.artifact(0), "code B");
}

}  // namespace
}  // namespace parlanx::korvo_mas::engines
