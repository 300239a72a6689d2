// A publication delivered to many targets: each target gets the bytes a delivery to it alone
// gives, while the content is encoded once and shared by every target's copy.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "fabric/proto/codec.h"
#include "log/capture.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::datapath::testing {
namespace {

// One node whose targets of every kind subscribe to "x": a local application, keyed remote
// links (one a remote opened, one this node dialled), a local connection on a client channel
// and a peer link. `pub` publishes.
struct FanOut {
  struct Target {
    const char* kind;
    std::uint64_t id = 0;
    std::optional<std::string> link_id;  // a keyed link's id: its messages carry a valid MAC
    std::function<std::vector<proto::Message>()> take;
  };

  World w;
  std::shared_ptr<MessageProcessor> node = w.add("node");
  LinkMacKey key = *LinkMacKey::from_bytes(proto::Bytes(32, 7));
  App app = w.app(node);
  App pub = w.app(node);
  std::vector<Target> targets;

  explicit FanOut(std::size_t client_queue = kLinkChannelCapacity) {
    app.send(subscribe("x", 1));
    EXPECT_EQ(app.acks().size(), 1u);
    targets.push_back(
        {"local application", app.conn->conn_id, std::nullopt, [this] { return app.messages(); }});
    auto [srv_tx, srv_rx] = rt::bounded_channel<ResponseItem>(kLinkChannelCapacity);
    add("keyed remote link a remote opened", ServerChannel{srv_tx}, ConnType::Remote, "l1",
        [rx = srv_rx]() mutable {
          std::vector<proto::Message> out;
          while (auto item = rx.try_recv())
            if (*item) out.push_back(std::move(**item));
          return out;
        });
    add("keyed remote link this node dialled", client_target(kLinkChannelCapacity),
        ConnType::Remote, "l2");
    add("local client channel", client_target(client_queue), ConnType::Local, std::nullopt);
    add("peer link", client_target(kLinkChannelCapacity), ConnType::Peer, std::nullopt);
  }

  // A client channel of `capacity` messages, its receiver kept for the target added next.
  ClientChannel client_target(std::size_t capacity) {
    auto [tx, rx] = rt::bounded_channel<proto::Message>(capacity);
    next_rx_.emplace(std::move(rx));
    return ClientChannel{std::move(tx)};
  }

  void add(const char* kind, ConnectionChannel channel, ConnType type,
           std::optional<std::string> link_id,
           std::function<std::vector<proto::Message>()> take = {}) {
    DataplaneConnection c(std::move(channel), type);
    if (link_id) {
      c = std::move(c).with_link_id(*link_id);
      c.set_link_mac_key(key);
    }
    if (!take) {
      take = [rx = std::move(*next_rx_)]() mutable {
        std::vector<proto::Message> out;
        while (auto m = rx.try_recv()) out.push_back(std::move(*m));
        return out;
      };
    }
    const auto id = node->forwarder().connections().insert(std::move(c));
    node->forwarder().subscriptions().add_subscription(name("x"), id, type, 1);
    targets.push_back({kind, id, std::move(link_id), std::move(take)});
  }

  // A publication with a MAC and a routing hint, which the targets change as their kind asks.
  static proto::Message publication(std::uint32_t fanout,
                                    const std::string& payload = std::string(1024, 'p')) {
    proto::Message m = publish("x", payload, fanout);
    m.get_kova_header_mut().header_mac = proto::Bytes(32, 9);
    m.get_kova_header_mut().recv_from = 3;
    return m;
  }

  std::optional<rt::Receiver<proto::Message>> next_rx_;
};

const proto::Bytes& blob_of(const proto::Message& m) {
  return std::get<proto::ApplicationPayload>(m.get_payload()->content_type).blob;
}

// How the writers of a link encode: alone, and through a stream's name encodings.
proto::Bytes written(const proto::Message& m, proto::NameEncodings& names) {
  const proto::SizedEncoding<proto::Message> sized(m, names);
  proto::Bytes out(sized.size());
  EXPECT_TRUE(sized.write_to(out).has_value());
  return out;
}

TEST(FanOutPublication, EveryTargetGetsWhatItGotAloneFromOneSharedEncoding) {
  FanOut f;
  // What each target gets when the publication is sent to it alone (forward_to): the whole
  // message copied, readied for the target and encoded on its own.
  std::map<std::uint64_t, proto::Bytes> alone;
  for (const auto& t : f.targets) {
    proto::Message m = FanOut::publication(2);
    m.get_kova_header_mut().forward_to = t.id;
    f.pub.send(std::move(m));
    auto got = t.take();
    ASSERT_EQ(got.size(), 1u) << t.kind;
    alone[t.id] = proto::encode_to_bytes(got[0]);
  }

  f.pub.send(FanOut::publication(2));
  std::set<const std::uint8_t*> blobs;
  std::set<const proto::Bytes*> encodings;
  std::vector<proto::Message> kept;  // held until the end, so no buffer is reused meanwhile
  for (const auto& t : f.targets) {
    SCOPED_TRACE(t.kind);
    auto got = t.take();
    ASSERT_EQ(got.size(), 1u);
    const proto::Message& m = got[0];
    proto::NameEncodings names;
    EXPECT_EQ(proto::encode_to_bytes(m), alone[t.id]);
    EXPECT_EQ(written(m, names), alone[t.id]);
    EXPECT_EQ(proto::encoded_len(m), alone[t.id].size());
    const proto::KovaHeader& h = m.get_kova_header();
    EXPECT_FALSE(h.recv_from) << "routing hints cleared";
    if (t.link_id) {
      EXPECT_TRUE(verify_header_mac(f.key, h, *t.link_id));
    }
    blobs.insert(blob_of(m).data());
    encodings.insert(m.get_payload().encoding());
    kept.push_back(std::move(got[0]));
  }
  EXPECT_EQ(blobs.size(), 1u) << "one payload for every target, not a copy each";
  EXPECT_EQ(encodings.size(), 1u) << "one encoding of it";
  EXPECT_NE(*encodings.begin(), nullptr);
}

// A target whose queue is full holds up its own copy alone: the others get theirs at once, the
// shared content intact for them, and the copy goes in once the queue has room. A queue that
// takes nothing for the stall bound loses its copy, and the next fan-out after it has drained
// reaches every target again.
TEST(FanOutPublication, AFullQueueHoldsUpOnlyItsOwnCopy) {
  log::ScopedCapture cap;  // the warnings of the stall
  FanOut f(/*client_queue=*/1);
  const auto& full = f.targets[3];
  ASSERT_STREQ(full.kind, "local client channel");
  auto fill = [&](const std::string& what) {
    proto::Message filler = FanOut::publication(1, what);
    filler.get_kova_header_mut().forward_to = full.id;
    f.pub.send(std::move(filler));
  };
  auto others_got_one = [&] {
    for (const auto& t : f.targets) {
      if (t.id == full.id) continue;
      SCOPED_TRACE(t.kind);
      auto got = t.take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(payload_of(got[0]), std::string(1024, 'p'));
    }
  };
  auto payloads_at_full = [&] {
    std::vector<std::string> out;
    for (const auto& m : full.take()) out.push_back(payload_of(m));
    return out;
  };
  fill("filler");
  f.pub.send(FanOut::publication(2));
  others_got_one();
  EXPECT_EQ(payloads_at_full(), std::vector<std::string>{"filler"});
  f.w.run();
  EXPECT_EQ(payloads_at_full(), std::vector<std::string>{std::string(1024, 'p')})
      << "in once there was room";

  fill("filler again");
  f.pub.send(FanOut::publication(2));
  others_got_one();
  f.w.advance(ProcessorSettings{}.stall_bound);
  EXPECT_EQ(cap.count(log::Level::Warn,
                      "dropping publications for a connection whose outbound queue is full"),
            1u);
  EXPECT_EQ(payloads_at_full(), std::vector<std::string>{"filler again"});
  f.pub.send(FanOut::publication(2));
  for (const auto& t : f.targets) EXPECT_EQ(t.take().size(), 1u) << t.kind;
  EXPECT_TRUE(f.pub.received().empty()) << "the publisher is told of no error";
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
