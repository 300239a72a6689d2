// A subscription that would go to peers on a node that has none: nothing is forwarded, and its
// acknowledgement is sent by a task of its own (so that it never holds up its link's reading),
// unless a forward connection still carries it.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "fabric/datapath/subscription_plan.h"

namespace parlanx::fabric::datapath {
namespace {

TEST(SubscriptionPlanNoPeers, NothingGoesToPeersThatAreNotThere) {
  constexpr std::uint64_t kSub = 9, kIn = 4, kForward = 6;
  const proto::Name name = proto::Name::from_strings("org", "ns", "topic");
  const struct {
    const char* title;
    bool add;
    bool from_peer;
    std::optional<std::uint64_t> forward_conn;
    bool no_other_peers;
    bool forwarded;  // a Forward plan (else Acknowledge)
    bool to_peers;   // (Forward) its targets name peers
    bool apart;      // (Acknowledge) sent by a task of its own
  } cases[] = {
      {"first subscription, peers there", true, false, std::nullopt, false, true, true, false},
      {"first subscription, no peers", true, false, std::nullopt, true, false, false, true},
      {"last unsubscription, no peers", false, false, std::nullopt, true, false, false, true},
      {"a peer's, no other peer", true, true, std::nullopt, true, false, false, true},
      {"no peers, a forward connection", true, false, kForward, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SubscriptionRequest request;
    request.add = c.add;
    request.sub_id = kSub;
    request.recorded_for = kIn;
    request.recorded_kind = c.from_peer ? ConnType::Peer : ConnType::Local;
    RecordingOutcome outcome{SubscriptionUpdate{c.forward_conn, true, c.from_peer},
                             false,
                             8,
                             8,
                             "node-a",
                             name,
                             std::nullopt};
    outcome.no_other_peers = c.no_other_peers;
    const SubscriptionPlan plan = plan_after_recording(request, std::move(outcome));
    if (c.forwarded) {
      const auto* forward = std::get_if<SubscriptionPlan::Forward>(&plan.step);
      ASSERT_NE(forward, nullptr);
      EXPECT_EQ(forward->targets.peers.has_value(), c.to_peers);
      EXPECT_EQ(forward->targets.forward_conn, c.forward_conn);
      EXPECT_EQ(forward->ack_sub_id, std::optional<std::uint64_t>(kSub));
    } else {
      const auto* ack = std::get_if<SubscriptionPlan::Acknowledge>(&plan.step);
      ASSERT_NE(ack, nullptr);
      EXPECT_TRUE(ack->ack);
      EXPECT_EQ(ack->apart, c.apart);
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath
