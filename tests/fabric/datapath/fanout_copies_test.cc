// A publication to many subscribers of one name, keyed links and applications mixed in every
// order: each target gets the bytes a copy of the publication made ready for it alone would
// encode to (no routing hints; signed for its own link, or no MAC for an application), so
// that nothing one target's copy was given reaches the next one's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fabric/datapath/header_mac.h"
#include "fabric/proto/codec.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing::fanout_copies {
namespace {

enum class Kind { Link, App };

struct Target {
  Kind kind;
  std::unique_ptr<RawPeer> link;
  std::unique_ptr<App> app;
};

// The publication every case sends, with a hint the node does not pass on.
proto::Message the_publication(std::uint32_t fanout) {
  proto::Message m = publish("shared", "to all of them", fanout);
  m.get_kova_header_mut().recv_from = 77;
  return m;
}

// What a target alone would be sent: the publication without its hints, marked as come from
// connection `from`, signed for `link` when there is one.
proto::Bytes expected_bytes(std::uint32_t fanout, std::uint64_t from, const RawPeer* link) {
  proto::Message m = the_publication(fanout);
  m.clear_routing_hints();
  m.get_kova_header_mut().incoming_conn = from;
  if (link) {
    auto signed_ =
        sign_header_mac(*link->conn->link_mac_key(), m.get_kova_header_mut(), link->link_id);
    EXPECT_TRUE(signed_);
  }
  return proto::encode_to_bytes(m);
}

TEST(FanoutCopies, EachTargetGetsWhatItsOwnCopyWouldEncodeTo) {
  const std::vector<std::vector<Kind>> orders = {
      {Kind::Link, Kind::App, Kind::Link, Kind::App},
      {Kind::App, Kind::Link, Kind::Link},
      {Kind::Link, Kind::Link, Kind::Link, Kind::App, Kind::App},
      {Kind::App, Kind::App, Kind::Link},
  };
  for (const std::uint32_t fanout : {2u, 100u}) {
    for (std::size_t o = 0; o < orders.size(); ++o) {
      SCOPED_TRACE("fanout " + std::to_string(fanout) + ", order " + std::to_string(o));
      World w;
      auto node = w.add("n1");
      std::vector<Target> targets;
      std::uint64_t sub_id = 1;
      for (const Kind kind : orders[o]) {
        Target t{kind, nullptr, nullptr};
        if (kind == Kind::Link) {
          t.link = std::make_unique<RawPeer>(w.raw(node, "link-" + std::to_string(sub_id)));
          ASSERT_TRUE(t.link->negotiate(ConnType::Remote, false, "raw-" + std::to_string(sub_id)));
          ASSERT_TRUE(t.link->conn && t.link->conn->link_mac_key());
          t.link->send(subscribe("shared", sub_id));
          ASSERT_EQ(t.link->messages().size(), 1u);  // the acknowledgement
        } else {
          t.app = std::make_unique<App>(w.app(node));
          t.app->send(subscribe("shared", sub_id));
          ASSERT_EQ(t.app->acks().size(), 1u);
        }
        ++sub_id;
        targets.push_back(std::move(t));
      }
      App pub = w.app(node);
      pub.send(the_publication(fanout));
      EXPECT_TRUE(pub.received().empty()) << "the publisher is told of no error";
      for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE("target " + std::to_string(i));
        Target& t = targets[i];
        auto got = t.link ? t.link->messages() : t.app->messages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(proto::encode_to_bytes(got[0]),
                  expected_bytes(fanout, pub.conn->conn_id, t.link.get()))
            << proto::to_text(got[0]);
      }
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing::fanout_copies
