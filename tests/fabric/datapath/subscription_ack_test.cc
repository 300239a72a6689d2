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

}  // namespace
}  // namespace parlanx::fabric::datapath::testing::subscription_acks
