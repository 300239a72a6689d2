// The acceptance checks that every scalar engine applies, run against each of the three.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvo_mas/engines/cascade.h"
#include "korvo_mas/engines/preference.h"
#include "korvo_mas/engines/resource.h"
#include "outcome_printing.h"

namespace parlanx::korvo_mas::engines {
namespace {

// The three engines share these names, so the third accepted value of an epoch closes it.
const std::vector<std::string> kNames{"a", "b", "c"};

// Adapts one engine to the shared tests: its pattern, a factory that takes the first epoch, and
// which error it reports for a value that is both non-finite and a second one from the same agent.
// Another scalar engine would need a struct of this shape and an entry in Engines.
struct PreferenceTraits {
  using Engine = PreferenceEngine;
  static constexpr CoordinationPattern kPattern = CoordinationPattern::Preference;
  static constexpr bool kInvalidBeforeDuplicate = true;
  static Engine make(std::uint64_t start) {
    return Engine(*PreferenceInstance::line(kNames, 8.0, 0.75), start);
  }
};
struct CascadeTraits {
  using Engine = CascadeEngine;
  static constexpr CoordinationPattern kPattern = CoordinationPattern::Cascade;
  static constexpr bool kInvalidBeforeDuplicate = false;
  static Engine make(std::uint64_t start) {
    return Engine(*CascadeInstance::standard(kNames), start);
  }
};
struct ResourceTraits {
  using Engine = ResourceEngine;
  static constexpr CoordinationPattern kPattern = CoordinationPattern::Resource;
  static constexpr bool kInvalidBeforeDuplicate = false;
  static Engine make(std::uint64_t start) {
    return Engine(*ResourceInstance::standard(kNames), start);
  }
};

template <class T>
class ScalarContract : public ::testing::Test {
 protected:
  // Starting at 3 and not at 0 leaves room for stale epochs below as well as future ones above.
  typename T::Engine engine_ = T::make(3);

  ConvergeMessage ann(std::string_view agent, std::uint64_t epoch, double value,
                      std::string id = "") {
    // The default identifier depends on agent and epoch alone, so a test that sends the same pair
    // twice has to pass its own.
    if (id.empty()) id = "ann-" + std::string(agent) + "-e" + std::to_string(epoch);
    return engine_.announcement(agent, epoch, value, id);
  }
};

using Engines = ::testing::Types<PreferenceTraits, CascadeTraits, ResourceTraits>;
TYPED_TEST_SUITE(ScalarContract, Engines);

TYPED_TEST(ScalarContract, AnnouncementRecord) {
  // Building a message neither submits nor checks it: epoch 7 is fine here while the engine stands
  // at 3.
  auto m = this->engine_.announcement("b", 7, 1.5, "ann-b-e7");
  EXPECT_EQ(m.claim, SenderClaim{SenderClaim::Agent{"b"}});
  EXPECT_EQ(m.message_id, "ann-b-e7");
  EXPECT_EQ(m.in_reply_to, std::nullopt);
  EXPECT_EQ(m.epoch, 7u);
  EXPECT_EQ(m.kind, kScalarAnnouncementKind);
  EXPECT_EQ(m.body, "b");
  EXPECT_EQ(m.value, 1.5);
  EXPECT_EQ(m.pattern, pattern_code(TypeParam::kPattern));
}

TYPED_TEST(ScalarContract, EpochClosesWhenEveryParticipantAnnounced) {
  auto& e = this->engine_;
  // Arrival order is free: c comes first, and b closes the epoch because it is the last one
  // missing.
  EXPECT_EQ(e.submit(this->ann("c", 3, 1.0)), applied());
  EXPECT_EQ(e.submit(this->ann("a", 3, 1.0)), applied());
  EXPECT_EQ(e.submit(this->ann("b", 3, 1.0)), finalized(3, 3, 3));
  EXPECT_EQ(e.epoch(), 4u);
  // The next epoch starts with an empty inbox: one value does not close it.
  EXPECT_EQ(e.submit(this->ann("a", 4, 1.0)), applied());
  // The closing message counts as applied as well as finalized, so three values in epoch 3 and one
  // in epoch 4 make 4.
  EXPECT_EQ(e.counters(), (EngineCounters{.applied = 4, .finalized = 1}));
}

TYPED_TEST(ScalarContract, EpochAndPatternChecks) {
  auto& e = this->engine_;
  auto wrong = this->ann("a", 1, 1.0);  // also stale: the pattern is checked first
  // Cascade is a wrong pattern for the other two engines; the Cascade engine itself gets Resource.
  wrong.pattern = pattern_code(TypeParam::kPattern == CoordinationPattern::Cascade
                                   ? CoordinationPattern::Resource
                                   : CoordinationPattern::Cascade);
  EXPECT_EQ(e.submit(wrong), rejected(RejectReason::WrongPattern{}));
  EXPECT_EQ(e.submit(this->ann("a", 2, 1.0)), rejected(RejectReason::Stale{3}));
  // The outcome carries the engine's epoch and the announced one. The helper names this message
  // ann-a-e5, the identifier that is sent again below.
  EXPECT_EQ(e.submit(this->ann("a", 5, 1.0)), deferred(3, 5));
  // The deferred message was dropped: its identifier is free and the inbox is unchanged.
  auto again = this->ann("a", 3, 1.0, "ann-a-e5");
  EXPECT_EQ(e.submit(again), applied());
  EXPECT_EQ(e.submit(this->ann("b", 3, 1.0)), applied());
  // The two rejections are the wrong pattern and the stale message, which also has a counter of
  // its own. A deferral does not count as a rejection.
  EXPECT_EQ(e.counters(), (EngineCounters{.applied = 2,
                                          .rejected = 2,
                                          .deferred = 1,
                                          .duplicates = 0,
                                          .stale = 1,
                                          .finalized = 0}));
}

TYPED_TEST(ScalarContract, IdentifierIsRememberedWhateverFollows) {
  auto& e = this->engine_;
  EXPECT_EQ(e.submit(this->ann("a", 3, 1.0, "x")), applied());
  // Identifiers are shared by all senders, so b cannot reuse one that a has sent.
  EXPECT_EQ(e.submit(this->ann("b", 3, 2.0, "x")), rejected(RejectReason::Duplicate{}));

  auto bad_kind = this->ann("b", 3, 1.0, "y");
  bad_kind.kind = kDevelopmentProposalKind;
  // The identifier is recorded even though the kind is refused, so a corrected message needs a new
  // one. A deferred message differs in that its identifier stays free.
  EXPECT_EQ(e.submit(bad_kind), rejected(RejectReason::Invalid{}));
  EXPECT_EQ(e.submit(this->ann("b", 3, 1.0, "y")), rejected(RejectReason::Duplicate{}));

  EXPECT_EQ(e.submit(this->ann("zed", 3, 1.0, "z")), rejected(RejectReason::UnknownSender{}));
  EXPECT_EQ(e.submit(this->ann("b", 3, 1.0, "z")), rejected(RejectReason::Duplicate{}));
  // The five rejections are one bad kind, one unknown sender and three repeated identifiers.
  EXPECT_EQ(e.counters(), (EngineCounters{.applied = 1,
                                          .rejected = 5,
                                          .deferred = 0,
                                          .duplicates = 3,
                                          .stale = 0,
                                          .finalized = 0}));
}

// announcement puts the participant's name in the body, and a claim has to agree with it. Making
// no claim passes, but a node or DID claim fails even when its text is the same.
TYPED_TEST(ScalarContract, SenderClaims) {
  const struct {
    const char* name;
    SenderClaim claim;
    bool accepted;
  } kCases[] = {
      {"unclaimed", SenderClaim{SenderClaim::Unclaimed{}}, true},
      {"agent, same", SenderClaim{SenderClaim::Agent{"b"}}, true},
      {"agent text, same", SenderClaim{SenderClaim::AgentText{"b"}}, true},
      {"agent, other participant", SenderClaim{SenderClaim::Agent{"a"}}, false},
      {"agent text, stranger", SenderClaim{SenderClaim::AgentText{"q"}}, false},
      {"agent, other case", SenderClaim{SenderClaim::Agent{"B"}}, false},
      {"node", SenderClaim{SenderClaim::Node{"b"}}, false},
      {"did", SenderClaim{SenderClaim::Did{"b"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The rows reuse one identifier, so on a shared engine the rows after an accepted one would
    // fail as duplicates.
    auto engine = TypeParam::make(0);
    auto m = engine.announcement("b", 0, 1.0, "ann-b-e0");
    m.claim = c.claim;
    EXPECT_EQ(engine.submit(m), c.accepted ? applied() : rejected(RejectReason::UnknownSender{}));
  }
}

TYPED_TEST(ScalarContract, NonFiniteValuesAndSecondValues) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  auto& e = this->engine_;
  // The identifiers differ throughout, so Duplicate below means a second value from the same
  // agent. A refused value does not take up a's place in the epoch: the 1.0 after two non-finite
  // ones is still applied.
  EXPECT_EQ(e.submit(this->ann("a", 3, kNan, "1")), rejected(RejectReason::Invalid{}));
  EXPECT_EQ(e.submit(this->ann("a", 3, -kInf, "2")), rejected(RejectReason::Invalid{}));
  EXPECT_EQ(e.submit(this->ann("a", 3, 1.0, "3")), applied());
  EXPECT_EQ(e.submit(this->ann("a", 3, 2.0, "4")), rejected(RejectReason::Duplicate{}));
  // Both problems at once: the engines differ in which one they report.
  EXPECT_EQ(e.submit(this->ann("a", 3, kInf, "5")), TypeParam::kInvalidBeforeDuplicate
                                                        ? rejected(RejectReason::Invalid{})
                                                        : rejected(RejectReason::Duplicate{}));
  // Message 4 is a duplicate for all three engines. Message 5 adds another only where the
  // duplicate check runs before the finite check.
  const std::uint64_t duplicates = TypeParam::kInvalidBeforeDuplicate ? 1 : 2;
  EXPECT_EQ(e.counters(), (EngineCounters{.applied = 1,
                                          .rejected = 4,
                                          .deferred = 0,
                                          .duplicates = duplicates,
                                          .stale = 0,
                                          .finalized = 0}));
}

TYPED_TEST(ScalarContract, ViewsAndValuesOfNonParticipants) {
  // A name that is not a participant gives an empty view and an empty optional, not an error. Case
  // matters here too, so "A" has no value although "a" has one.
  EXPECT_EQ(this->engine_.local_view("nobody"), "");
  EXPECT_EQ(this->engine_.local_value("nobody"), std::nullopt);
  EXPECT_EQ(engine_agent_value(this->engine_, "A"), std::nullopt);
  EXPECT_EQ(engine_agent_value(this->engine_, "a"), this->engine_.local_value("a"));
  EXPECT_TRUE(this->engine_.local_view("a").starts_with("agent=a\n"));
}

TEST(SubmitOutcome, TagsAndCodes) {
  EXPECT_EQ(applied().tag(), 0);
  EXPECT_EQ(deferred(1, 2).tag(), 1);
  EXPECT_EQ(finalized(0, 1, 1).tag(), 2);
  EXPECT_EQ(finalized(4, 2, 3).finalized(), (EpochReport{4, 2, 3}));
  // The report is there only for a finalized outcome; asking another kind for it gives nullopt.
  EXPECT_EQ(applied().finalized(), std::nullopt);
  EXPECT_EQ(rejected(RejectReason::Duplicate{}).tag(), 3);
  // Ties each reason to its number, so a change in the order of the reasons that shifts the codes
  // fails here.
  const std::pair<RejectReason, int> kCodes[] = {
      {{RejectReason::Duplicate{}}, 0},         {{RejectReason::Stale{1}}, 1},
      {{RejectReason::AlreadyFinalized{1}}, 2}, {{RejectReason::WrongPattern{}}, 3},
      {{RejectReason::Invalid{}}, 4},           {{RejectReason::UnknownSender{}}, 5},
  };
  for (const auto& [reason, code] : kCodes) EXPECT_EQ(reason.code(), code);
  // The printed form includes the data a reason carries, here the epoch 4, and it is also the text
  // PrintTo shows in a failed comparison.
  EXPECT_EQ(describe_outcome(rejected(RejectReason::Stale{4})), "Rejected(Stale(4))");
  EXPECT_EQ(describe_outcome(finalized(0, 2, 2)), "Finalized(epoch=0, updated=2, participants=2)");
}

}  // namespace
}  // namespace parlanx::korvo_mas::engines
