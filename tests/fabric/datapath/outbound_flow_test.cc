// The rules by which a publication treats its target's outbound queue: offered while the queue
// is not judged stalled, or once it has drained to half; the watch of a full queue and the
// judgement at a wait's deadline, by what the reader took from the queue and what the far end's
// TCP acknowledged of its link; and the counting of drops into a line a second.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fabric/datapath/outbound_flow.h"

namespace parlanx::fabric::datapath {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kBound = 1s;
const rt::TimePoint kT0 = rt::TimePoint{} + 100s;

rt::ChannelFill fill(std::size_t size, std::size_t weight = 0, std::size_t budget = 0) {
  return rt::ChannelFill{size, 128, weight, budget, 0, false};
}

const char* name(Admission a) {
  switch (a) {
    case Admission::Offer:
      return "offer";
    case Admission::Drop:
      return "drop";
    case Admission::Recover:
      return "recover";
  }
  return "?";
}

TEST(OutboundFlowRules, Admission) {
  const struct {
    const char* title;
    bool stalled;
    rt::ChannelFill fill;
    Admission want;
  } cases[] = {
      {"a queue not judged stalled is offered, however full", false, fill(128), Admission::Offer},
      {"a stalled queue over half its slots drops", true, fill(65), Admission::Drop},
      {"a stalled queue at half its slots recovers", true, fill(64), Admission::Recover},
      {"an empty stalled queue recovers", true, fill(0), Admission::Recover},
      {"a stalled queue over half its byte budget drops", true, fill(10, 600, 1000),
       Admission::Drop},
      {"a stalled queue at half of both recovers", true, fill(10, 500, 1000), Admission::Recover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_STREQ(name(admit(FlowState{c.stalled, std::nullopt}, c.fill)), name(c.want));
  }
}

TEST(OutboundFlowRules, TheWatchOfAFullQueueAndTheJudgementAtItsDeadline) {
  struct Step {
    const char* what;
    bool at_deadline;  // judge_at_deadline; else watch_full
    rt::Duration at;   // since kT0
    std::uint64_t taken;
    std::optional<rt::Duration> deadline;               // since kT0; nullopt: judged stalled
    std::optional<std::uint64_t> acked = std::nullopt;  // what the far end's TCP acknowledged
  };
  const struct {
    const char* title;
    std::vector<Step> steps;
  } cases[] = {
      {"a queue that takes nothing is stalled one bound after it was found full",
       {{"found full", false, 0s, 5, 1s}, {"deadline", true, 1s, 5, std::nullopt}}},
      {"a second sender finding it full keeps the watch: nobody waits longer than the first",
       {{"found full", false, 0s, 5, 1s},
        {"found full again", false, 600ms, 5, 1s},
        {"deadline", true, 1s, 5, std::nullopt}}},
      {"a queue that took something meanwhile is slow, not stalled: the watch starts again",
       {{"found full", false, 0s, 5, 1s},
        {"deadline", true, 1s, 6, 2s},
        {"deadline", true, 2s, 6, std::nullopt}}},
      {"a sender finding it full after a take starts a new watch",
       {{"found full", false, 0s, 5, 1s}, {"found full after a take", false, 700ms, 6, 1700ms}}},
      {"a deadline not yet reached for the watch as it stands keeps it",
       {{"found full", false, 0s, 5, 1s},
        {"found full after a take", false, 700ms, 6, 1700ms},
        {"the first sender's deadline", true, 1s, 6, 1700ms}}},
      {"nothing taken while the far end reads what the kernel held: slow, not stalled",
       {{"found full", false, 0s, 5, 1s, 1000},
        {"deadline, more acknowledged", true, 1s, 5, 2s, 9000},
        {"deadline, nothing more", true, 2s, 5, std::nullopt, 9000}}},
      {"a link whose far end acknowledges nothing and takes nothing is stalled",
       {{"found full", false, 0s, 5, 1s, 1000}, {"deadline", true, 1s, 5, std::nullopt, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FlowState state;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.what);
      const rt::TimePoint now = kT0 + s.at;
      std::optional<rt::TimePoint> got;
      const QueueProgress progress{s.taken, s.acked};
      if (s.at_deadline)
        got = judge_at_deadline(state, progress, now, kBound);
      else
        got = watch_full(state, progress, now, kBound);
      ASSERT_EQ(got.has_value(), s.deadline.has_value());
      if (got) {
        EXPECT_EQ(*got - kT0, *s.deadline);
      }
      EXPECT_EQ(state.stalled, !s.deadline.has_value());
    }
  }
}

TEST(OutboundFlowRules, AQueueJudgedStalledByOneWaitIsStalledForTheOthers) {
  OutboundFlow flow;
  const QueueProgress still{3, std::nullopt};
  (void)flow.watch_full(still, kT0, kBound);
  bool first = false, second = false;
  EXPECT_FALSE(flow.judge_at_deadline(still, kT0 + kBound, kBound, first));
  EXPECT_FALSE(flow.judge_at_deadline(still, kT0 + kBound, kBound, second));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second) << "judged once";
  EXPECT_TRUE(flow.stalled());
  std::optional<DropLine> last;
  EXPECT_EQ(flow.admit(fill(100), last), Admission::Drop);
  EXPECT_EQ(flow.admit(fill(64), last), Admission::Recover);
  EXPECT_FALSE(flow.stalled());
  EXPECT_FALSE(last) << "nothing was dropped";
}

// Every drop is in some line: the first at once, the rest of each second in one line when it
// has passed (the caller is asked once to arrange it), and what is left when the queue recovers.
TEST(OutboundFlowRules, EveryDropIsCountedInALineASecondAtMost) {
  OutboundFlow flow;
  auto text = [](const std::optional<DropLine>& l) {
    return l ? std::to_string(l->dropped) + "/" + std::to_string(l->dropped_total)
             : std::string("none");
  };
  (void)flow.watch_full(QueueProgress{}, kT0, kBound);
  bool stalled = false;
  (void)flow.judge_at_deadline(QueueProgress{}, kT0 + kBound, kBound, stalled);
  ASSERT_TRUE(stalled);
  const rt::TimePoint t = kT0 + kBound;
  std::optional<rt::TimePoint> flush;
  EXPECT_EQ(text(flow.dropped(t, flush)), "1/1");
  EXPECT_FALSE(flush);
  EXPECT_EQ(text(flow.dropped(t + 100ms, flush)), "none");
  ASSERT_TRUE(flush) << "a line is due for it";
  EXPECT_EQ(*flush, t + 1s);
  flush.reset();
  EXPECT_EQ(text(flow.dropped(t + 200ms, flush)), "none");
  EXPECT_FALSE(flush) << "asked for once";
  EXPECT_EQ(text(flow.flush(t + 1s)), "2/3");
  EXPECT_EQ(text(flow.flush(t + 1s)), "none") << "nothing left to count";
  EXPECT_EQ(text(flow.dropped(t + 1500ms, flush)), "none");
  ASSERT_TRUE(flush);
  EXPECT_EQ(*flush, t + 2s);
  std::optional<DropLine> last;
  EXPECT_EQ(flow.admit(fill(0), last), Admission::Recover);
  EXPECT_EQ(text(last), "1/4") << "the last count when the drops end";
  EXPECT_EQ(text(flow.flush(t + 2s)), "none");
}

}  // namespace
}  // namespace parlanx::fabric::datapath
