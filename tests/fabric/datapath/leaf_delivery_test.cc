// A leaf node: publications come in on its keyed link and go to the one application that
// subscribed to their name here, whatever their fanout. Each is checked against the link's
// MAC, reaches the application without a MAC or routing hints, in order, and one that finds
// the application's queue full makes the link wait for room instead of being dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fabric/datapath/header_mac.h"
#include "log/capture.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing::leaf_delivery {
namespace {

constexpr std::uint32_t kFanouts[] = {1, 2, 100};

std::size_t warnings(const log::ScopedCapture& cap) {
  std::size_t n = 0;
  for (const auto& e : cap.events()) n += e.level <= log::Level::Warn ? 1 : 0;
  return n;
}

// The node's one application, subscribed to "me", and the link the publications come in on.
struct Leaf {
  log::ScopedCapture cap;
  World w;
  std::shared_ptr<MessageProcessor> node = w.add("leaf");
  RawPeer up = w.raw(node, "up-link");
  App app = w.app(node);
};

TEST(LeafDelivery, AFanOutFromTheLinkReachesItsOneApplicationInOrderWithNothingDropped) {
  for (const std::uint32_t fanout : kFanouts) {
    SCOPED_TRACE(fanout);
    Leaf l;
    ASSERT_TRUE(l.up.negotiate(ConnType::Remote));
    ASSERT_TRUE(l.up.conn && l.up.conn->link_mac_key());
    l.app.send(subscribe("me", 1));
    ASSERT_EQ(l.app.acks().size(), 1u);

    // More than the application's queue holds before it reads anything.
    const int total = static_cast<int>(kLocalChannelCapacity) + 40;
    for (int i = 0; i < total; ++i) {
      proto::Message m = publish("me", std::to_string(i), fanout);
      m.get_kova_header_mut().recv_from = 5;  // a hint the node does not pass on
      l.up.send(std::move(m));
    }
    std::vector<std::string> got;
    for (int turn = 0; turn < 8 && got.size() < static_cast<std::size_t>(total); ++turn) {
      for (const proto::Message& m : l.app.messages()) {
        const proto::KovaHeader& h = m.get_kova_header();
        EXPECT_FALSE(h.header_mac) << "an application gets no MAC";
        EXPECT_FALSE(h.recv_from);
        EXPECT_EQ(h.fanout, fanout);
        got.push_back(payload_of(m));
      }
    }
    std::vector<std::string> want;
    for (int i = 0; i < total; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(warnings(l.cap), 0u) << "nothing dropped, nothing judged stalled";
  }
}

TEST(LeafDelivery, AFanOutWhoseMacWasNotMadeForTheLinkNeverReachesTheApplication) {
  for (const std::uint32_t fanout : kFanouts) {
    SCOPED_TRACE(fanout);
    Leaf l;
    ASSERT_TRUE(l.up.negotiate(ConnType::Remote));
    l.app.send(subscribe("me", 1));
    ASSERT_EQ(l.app.acks().size(), 1u);

    l.up.send(publish("me", "unsigned", fanout), /*sign=*/false);
    proto::Message tampered = publish("me", "tampered", fanout);
    (void)sign_header_mac(*l.up.conn->link_mac_key(), tampered.get_kova_header_mut(), "up-link");
    tampered.get_kova_header_mut().ttl += 1;  // changed after it was signed
    l.up.send(std::move(tampered), /*sign=*/false);
    l.up.send(publish("me", "signed", fanout));

    std::vector<std::string> got;
    for (const proto::Message& m : l.app.messages()) got.push_back(payload_of(m));
    EXPECT_EQ(got, std::vector<std::string>{"signed"});
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing::leaf_delivery
