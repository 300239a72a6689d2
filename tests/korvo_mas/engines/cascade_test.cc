/*
 * Runs a chain of ordering stages through whole epochs and checks orders, stock, deliveries under
 * way and cost against numbers worked out by hand. An epoch closes once every stage has announced,
 * and closing it moves the model on by one period. The last stage faces the demand series, while
 * the stage before it faces the last stage's order. Tests therefore drive the engine through one
 * helper and then read its state.
 */
#include "korvo_mas/engines/cascade.h"

#include <gtest/gtest.h>

#include "outcome_printing.h"

namespace parlanx::korvo_mas::engines {
namespace {

SubmitOutcome close_epoch(CascadeEngine& engine, double value = 0.0) {
  SubmitOutcome last;
  // The epoch is read afresh for each message and also goes into the identifier, so announcements
  // of different epochs never share one. The outcome returned is that of the last stage, whose
  // message closes the epoch.
  for (const auto& name : engine.instance().stages)
    last = engine.submit(engine.announcement(
        name, engine.epoch(), value, "ann-" + name + "-e" + std::to_string(engine.epoch())));
  return last;
}

TEST(CascadeInstance, StandardDemandSeries) {
  auto one = CascadeInstance::standard({"a"});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text(), "cascade needs at least two stages");
  const std::vector<double> kBase{4, 4, 4, 8, 8, 8, 4, 4};
  for (std::size_t n = 2; n <= 7; ++n) {
    SCOPED_TRACE(n);
    auto instance = CascadeInstance::standard(std::vector<std::string>(n, "s"));
    ASSERT_TRUE(instance.has_value());
    // The series is padded with 4 up to n + 3 entries. Up to five stages the eight base values
    // suffice; six stages need 9 and seven need 10.
    std::vector<double> want = kBase;
    while (want.size() < n + 3) want.push_back(4.0);
    EXPECT_EQ(instance->demand, want);
    EXPECT_EQ(instance->horizon(), want.size());
    EXPECT_EQ(instance->lead_time, 2u);
  }
}

TEST(CascadeEngine, TwoStagesWorkedEpochs) {
  CascadeEngine engine(*CascadeInstance::standard({"retail", "factory"}), 0);
  EXPECT_EQ(engine.local_view("retail"),
            "agent=retail\nI_i=8.000000\npipeline_sum=8.000000\nlast_order=4.000000\n"
            "observed_demand=4.000000");
  EXPECT_EQ(engine.order_for(0), 2.0);
  EXPECT_EQ(engine.order_for(1), 2.0);

  // The announced numbers do not enter the model.
  EXPECT_EQ(close_epoch(engine, 123.0), finalized(0, 2, 2));
  EXPECT_EQ(engine.last_order(), (std::vector<double>{2.0, 2.0}));
  // Each stage starts with 8 and receives 4. The last one ships the demand of 4 and keeps 8; the
  // first ships the last one's order of 2 and keeps 10.
  EXPECT_EQ(engine.inventory(), (std::vector<double>{10.0, 8.0}));
  EXPECT_EQ(engine.pipelines()[0], (std::deque<double>{4.0, 2.0}));
  EXPECT_EQ(engine.pipelines()[1], (std::deque<double>{4.0, 2.0}));
  EXPECT_EQ(engine.observed_demand(), (std::vector<double>{2.0, 4.0}));
  // Holding costs 10 + 8 = 18. Each order fell from 4 to 2, and half the squared change adds 2 per
  // stage, which gives 22.
  EXPECT_EQ(engine.total_cost(), 22.0);
  EXPECT_EQ(engine.local_value("factory"), 2.0);

  const struct {
    double q0, q1, cost;
  } kNext[] = {{1.0, 3.0, 42.0}, {1.5, 3.5, 57.75}, {3.25, 7.75, 72.0625}};
  // In the second epoch the stages hold 11 and 8, and both orders change by 1, so 19 + 0.5 + 0.5
  // brings the total from 22 to 42.
  for (const auto& step : kNext) {
    SCOPED_TRACE(step.cost);
    ASSERT_TRUE(close_epoch(engine).finalized().has_value());
    EXPECT_EQ(engine.last_order(), (std::vector<double>{step.q0, step.q1}));
    EXPECT_EQ(engine.total_cost(), step.cost);
  }
  EXPECT_EQ(engine.period(), 4u);
  EXPECT_EQ(engine.epoch(), 4u);
  EXPECT_EQ(engine.counters().finalized, 4u);
}

TEST(CascadeEngine, ViewShowsDemandSignalNotLastObservedDemand) {
  CascadeEngine engine(*CascadeInstance::standard({"a", "b"}), 0);
  for (int k = 0; k < 3; ++k) close_epoch(engine);
  // Period 3 faces demand 8 while the last closed epoch saw 4.
  EXPECT_EQ(engine.observed_demand()[1], 4.0);
  EXPECT_TRUE(engine.local_view("b").ends_with("\nobserved_demand=8.000000"));
}

TEST(CascadeEngine, LastDemandEntryRepeatsPastTheSeries) {
  CascadeInstance instance = *CascadeInstance::standard({"a", "b"});
  instance.demand = {4.0, 9.0};
  CascadeEngine engine(instance, 0);
  // The series has entries for periods 0 and 1 only, so periods 2 and 3 already run on the
  // repeated 9.
  for (int k = 0; k < 4; ++k) close_epoch(engine);
  EXPECT_EQ(engine.period(), 4u);
  EXPECT_EQ(engine.observed_demand()[1], 9.0);
  EXPECT_TRUE(engine.local_view("b").ends_with("\nobserved_demand=9.000000"));
}

TEST(CascadeEngine, HoldingAndBacklogCosts) {
  // Order changes cost nothing here; demand 12 leaves the last stage at exactly 0 inventory,
  // demand 15 leaves it 3 short. The first stage's share is worked out beside each case.
  const struct {
    double demand;
    double cost;
  } kCases[] = {
      {12.0, 2.0},  // first stage holds 2 (ships 10 of 4 + 8), last stage holds 0
      {15.0, 8.0},  // first stage 1 short (2), last stage 3 short (6)
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.demand);
    CascadeInstance instance = *CascadeInstance::standard({"a", "b"});
    instance.demand = {c.demand};
    instance.order_change_cost = 0.0;
    CascadeEngine engine(instance, 0);
    close_epoch(engine);
    EXPECT_EQ(engine.total_cost(), c.cost);
  }
}

}  // namespace
}  // namespace parlanx::korvo_mas::engines
