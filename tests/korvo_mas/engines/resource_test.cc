/*
 * Steps an engine in which agents draw on one shared stock, and checks stock, price and extraction
 * against worked numbers. An epoch closes once the agents have all announced. Extraction is then
 * set from the price and stock that the previous epoch left, and the new stock and price follow
 * from the total harvest. The cases run from a slow decline to a collapse and a price high enough
 * to push extraction down.
 */
#include "korvo_mas/engines/resource.h"

#include <gtest/gtest.h>

#include "outcome_printing.h"

namespace parlanx::korvo_mas::engines {
namespace {

SubmitOutcome close_epoch(ResourceEngine& engine, double value = 0.0) {
  SubmitOutcome last;
  for (const auto& name : engine.instance().agents)
    last = engine.submit(engine.announcement(
        name, engine.epoch(), value, "ann-" + name + "-e" + std::to_string(engine.epoch())));
  return last;
}

TEST(ResourceInstance, Standard) {
  auto one = ResourceInstance::standard({"a"});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().text(), "resource needs at least two agents");
  auto five = ResourceInstance::standard({"a", "b", "c", "d", "e"});
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->desired_extraction, (std::vector<double>{2.0, 2.5, 2.0, 2.0, 2.5}));
  EXPECT_EQ(five->horizon, 12u);
}

TEST(ResourceEngine, TwoAgentsWorkedEpochs) {
  ResourceEngine engine(*ResourceInstance::standard({"a", "b"}), 0);
  EXPECT_EQ(engine.local_view("b"),
            "agent=b\nlast_e_i=2.500000\nR=24.000000\nlambda=0.000000\nC_R=6.000000");
  // Announcing 99 does not affect the numbers: the messages close the epoch, and the engine works
  // out extraction by its own rule.
  EXPECT_EQ(close_epoch(engine, 99.0), finalized(0, 2, 2));
  EXPECT_EQ(engine.extraction(), (std::vector<double>{2.0, 2.5}));
  // The harvest of 4.5 is below the quota of 0.25·24 = 6, so the price would fall and is held at
  // 0.
  EXPECT_EQ(engine.price(), 0.0);
  EXPECT_EQ(engine.stock(), 20.46);

  close_epoch(engine);
  EXPECT_EQ(engine.stock(), 17.261256);

  close_epoch(engine);
  EXPECT_EQ(format_fixed6(engine.stock()), "14.227167");
  // The stock of 17.261256 before this epoch sets a quota of 4.315314, and 0.35·(4.5 - 4.315314) =
  // 0.064640.
  EXPECT_EQ(format_fixed6(engine.price()), "0.064640");

  close_epoch(engine);
  EXPECT_EQ(format_fixed6(engine.extraction()[0]), "1.974144");
  EXPECT_EQ(format_fixed6(engine.extraction()[1]), "2.474144");
  EXPECT_EQ(format_fixed6(engine.stock()), "11.274898");
  EXPECT_EQ(format_fixed6(engine.price()), "0.376664");
  EXPECT_EQ(engine.local_view("a"),
            "agent=a\nlast_e_i=1.974144\nR=11.274898\nlambda=0.376664\nC_R=2.818724");
  EXPECT_EQ(engine.collapses(), 0u);
}

TEST(ResourceEngine, ThreeAgentsWorkedEpochs) {
  ResourceEngine engine(*ResourceInstance::standard({"a", "b", "c"}), 0);
  close_epoch(engine);
  EXPECT_EQ(engine.stock(), 18.46);
  // A harvest of 6.5 against a quota of 6 gives 0.35·0.5. In the next epoch this price takes
  // 0.4·0.175 = 0.07 off each extraction.
  EXPECT_EQ(engine.price(), 0.175);
  close_epoch(engine);
  EXPECT_EQ(engine.extraction(), (std::vector<double>{1.93, 2.43, 1.93}));
  EXPECT_EQ(engine.local_value("b"), 2.43);
}

TEST(ResourceEngine, ExtractionIsCappedByTheStockAndCollapsesCount) {
  ResourceInstance instance = *ResourceInstance::standard({"a", "b"});
  instance.desired_extraction = {40.0, 40.0};
  ResourceEngine engine(instance, 0);
  // (40 - 40 - 0)·0.4 + 40 = 40, capped by the stock of 24.
  EXPECT_EQ(engine.next_extraction(0), 24.0);
  close_epoch(engine);
  EXPECT_EQ(engine.extraction(), (std::vector<double>{24.0, 24.0}));
  // Regrowth 4.8 less a harvest of 48: the stock is clamped to 0 and caps every extraction.
  EXPECT_EQ(engine.stock(), 0.0);
  // The quota comes from the stock of 24 before the harvest, not from the emptied one: (48 -
  // 6)·0.35 = 14.7.
  EXPECT_EQ(engine.price(), (-0.25 * 24.0 + 48.0) * 0.35);
  // The price rule alone would give (40 - 24 - 14.7)·0.4 + 24 = 24.52; the empty stock cuts that
  // to 0.
  EXPECT_EQ(engine.next_extraction(0), 0.0);
  EXPECT_EQ(engine.collapses(), 1u);
  // Every closed epoch that leaves the stock below 1 counts again.
  close_epoch(engine);
  close_epoch(engine);
  // An empty stock does not regrow, so the collapse is permanent.
  EXPECT_EQ(engine.stock(), 0.0);
  EXPECT_EQ(engine.extraction(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(engine.collapses(), 3u);
  EXPECT_EQ(engine.counters().finalized, 3u);
}

TEST(ResourceEngine, PriceAboveDesireDrivesExtractionDown) {
  ResourceInstance instance = *ResourceInstance::standard({"a", "b", "c", "d", "e", "f", "g"});
  instance.desired_extraction[6] = 0.0;
  ResourceEngine engine(instance, 0);
  close_epoch(engine);  // a harvest of 13.5 above the quota 6: the price rises
  const double price = engine.price();
  ASSERT_GT(price, 0.0);
  const double e0 = engine.extraction()[0];
  EXPECT_LT(engine.next_extraction(0), e0);
  EXPECT_EQ(engine.next_extraction(0), (2.0 - e0 - price) * 0.4 + e0);
  // An agent that desires nothing would step below 0 and stays at 0.
  EXPECT_EQ(engine.extraction()[6], 0.0);
  EXPECT_EQ(engine.next_extraction(6), 0.0);
}

}  // namespace
}  // namespace parlanx::korvo_mas::engines
