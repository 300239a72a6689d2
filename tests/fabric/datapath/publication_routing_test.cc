// A publication routed to the one subscriber its destination has here, whatever its fanout: a
// keyed link gets it signed for that link and without routing hints, an application without
// a MAC, and a publication no one subscribed to comes back to its sender as the same error.
#include <gtest/gtest.h>

#include <string>

#include "fabric/datapath/error_payload.h"
#include "fabric/datapath/header_mac.h"
#include "log/capture.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing::publication_routing {
namespace {

constexpr std::uint32_t kFanouts[] = {1, 2, 100};

std::size_t published_count(const log::ScopedCapture& cap) {
  std::size_t n = 0;
  for (const auto& e : cap.events())
    if (e.field("method") == std::optional<std::string>("publish")) ++n;
  return n;
}

// One node, with what it logs captured.
struct OneNode {
  log::ScopedCapture cap;
  World w;
  std::shared_ptr<MessageProcessor> node = w.add("n1");
};

TEST(PublicationRouting, OneSubscriberGetsItReadiedForItsConnectionWhateverTheFanout) {
  for (const std::uint32_t fanout : kFanouts) {
    SCOPED_TRACE(fanout);
    OneNode n;
    World& w = n.w;
    RawPeer link = w.raw(n.node, "keyed-link");
    ASSERT_TRUE(link.negotiate(ConnType::Remote));
    ASSERT_TRUE(link.conn && link.conn->link_mac_key());
    link.send(subscribe("linked", 1));
    ASSERT_EQ(link.messages().size(), 1u);  // the acknowledgement
    App app = w.app(n.node);
    app.send(subscribe("local", 2));
    ASSERT_EQ(app.acks().size(), 1u);
    App pub = w.app(n.node);

    proto::Message to_link = publish("linked", "over the link", fanout);
    to_link.get_kova_header_mut().recv_from = 77;  // a hint this node does not pass on
    pub.send(std::move(to_link));
    auto got = link.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payload_of(got[0]), "over the link");
    const proto::KovaHeader& h = got[0].get_kova_header();
    EXPECT_EQ(h.fanout, fanout);
    EXPECT_FALSE(h.recv_from);
    EXPECT_FALSE(h.forward_to);
    EXPECT_TRUE(verify_header_mac(*link.conn->link_mac_key(), h, link.link_id))
        << "signed for the link it leaves on";

    pub.send(publish("local", "to the app", fanout));
    auto local = app.messages();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(payload_of(local[0]), "to the app");
    EXPECT_FALSE(local[0].get_kova_header().header_mac);
    EXPECT_TRUE(pub.received().empty()) << "the publisher is told of no error";
    EXPECT_EQ(published_count(n.cap), 2u) << "each publication counted once";
  }
}

TEST(PublicationRouting, NoSubscriberIsTheSameErrorWhateverTheFanout) {
  for (const std::uint32_t fanout : kFanouts) {
    SCOPED_TRACE(fanout);
    OneNode n;
    App pub = n.w.app(n.node);
    pub.send(publish("nobody", "m", fanout));
    auto items = pub.received();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].has_value());
    auto payload = ErrorPayload::from_json(items[0].error().message);
    ASSERT_TRUE(payload) << items[0].error().message;
    EXPECT_TRUE(payload->error.starts_with("message processing error: no matching found for ["))
        << payload->error;
    ASSERT_TRUE(payload->session_context);
    EXPECT_EQ(payload->session_context->message_id, 9u);
    EXPECT_EQ(published_count(n.cap), 1u);
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing::publication_routing
