// A link's subscriptions are each acknowledged once, in order of arrival while its queue has
// room (in place, no task) and by a task that waits for room once the queue is full; the link is
// read on meanwhile, so every subscription past the full queue is recorded and acknowledged too.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log/capture.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing::subscription_acks {
namespace {

TEST(SubscriptionAcks, EachIsAcknowledgedOnceWhetherItsQueueHadRoomOrNot) {
  log::ScopedCapture cap;
  World w;
  auto node = w.add("n1", unkeyed_settings("n1"));
  RawPeer peer = w.raw(node, "sub-link");
  ASSERT_TRUE(peer.negotiate(ConnType::Remote));
  // The peer reads nothing until it has sent them all: the queue fills with the first acks.
  const int total = static_cast<int>(kLinkChannelCapacity) + 20;
  for (int i = 0; i < total; ++i) peer.send(subscribe("name-" + std::to_string(i), i + 1));
  std::vector<std::uint64_t> order;
  std::map<std::uint64_t, int> seen;
  std::size_t first_batch = 0;
  for (int round = 0; round < 10 && static_cast<int>(order.size()) < total; ++round) {
    for (const auto& m : peer.messages()) {
      const auto* a = std::get_if<proto::SubscriptionAck>(&m.message_type);
      ASSERT_NE(a, nullptr);
      EXPECT_TRUE(a->success) << a->error;
      order.push_back(a->subscription_id);
      ++seen[a->subscription_id];
    }
    if (round == 0) first_batch = order.size();
    w.run();
  }
  EXPECT_EQ(first_batch, kLinkChannelCapacity) << "the queue was full before the peer read";
  ASSERT_EQ(order.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(seen[static_cast<std::uint64_t>(i + 1)], 1) << i;
  // Those the queue had room for came in the order they were sent.
  for (std::size_t i = 0; i < kLinkChannelCapacity; ++i) EXPECT_EQ(order[i], i + 1);
  for (const auto& e : cap.events()) EXPECT_GT(e.level, log::Level::Warn) << e.message;
}

// Subscriptions queued together on a link are recorded together, but each is answered as if it
// came alone, in order: one past the link's bound is refused in its place, and what comes
// behind them (an unsubscription) finds them recorded and makes room for the next.
TEST(SubscriptionAcks, SubscriptionsQueuedTogetherAreAnsweredEachInItsPlace) {
  log::ScopedCapture cap;
  World w;
  auto settings = unkeyed_settings("n1");
  settings.max_subscriptions_per_link = 3;
  auto node = w.add("n1", settings);
  RawPeer peer = w.raw(node, "sub-link");
  ASSERT_TRUE(peer.negotiate(ConnType::Remote));
  struct Step {
    proto::Message msg;
    std::uint64_t ack_id;
    bool ok;
  };
  const std::vector<Step> steps{
      {subscribe("a", 1), 1, true},  {subscribe("b", 2), 2, true},   {subscribe("c", 3), 3, true},
      {subscribe("d", 4), 4, false}, {unsubscribe("a", 1), 1, true}, {subscribe("d", 5), 5, true},
      {subscribe("e", 6), 6, false}, {subscribe("b", 2), 2, true},
  };
  // Queued together before the node reads any of them.
  for (const auto& s : steps) ASSERT_TRUE(peer.tx.try_send(s.msg).has_value());
  w.run();
  std::vector<std::pair<std::uint64_t, bool>> got, want;
  for (const auto& s : steps) want.emplace_back(s.ack_id, s.ok);
  for (const auto& m : peer.messages()) {
    const auto* a = std::get_if<proto::SubscriptionAck>(&m.message_type);
    ASSERT_NE(a, nullptr);
    got.emplace_back(a->subscription_id, a->success);
    if (!a->success) {
      EXPECT_NE(a->error.find("maximum of 3"), std::string::npos) << a->error;
    }
  }
  EXPECT_EQ(got, want);
  const auto link = peer.id();
  ASSERT_TRUE(link);
  auto held = [&](std::string_view agent) {
    auto all = node->forwarder().subscriptions().match_all(name(agent), kNoConnection, kAllKinds);
    return all && *all == std::vector<std::uint64_t>{*link};
  };
  EXPECT_FALSE(held("a"));
  EXPECT_TRUE(held("b"));
  EXPECT_TRUE(held("c"));
  EXPECT_TRUE(held("d"));
  EXPECT_FALSE(held("e"));
  for (const auto& e : cap.events()) EXPECT_GT(e.level, log::Level::Warn) << e.message;
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing::subscription_acks
