// The message processor end to end: local applications, links between processors over
// in-memory streams (negotiated, header MACs checked), dispatch, acknowledgements, the
// connection tasks and their clean-up, and the faults mended on the way.
#include <gtest/gtest.h>

#include "fabric/datapath/error_payload.h"
#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/header_mac.h"
#include "fakes.h"
#include "log/capture.h"

namespace parlanx::fabric::datapath::testing {
namespace {

proto::Message with_recv_from(proto::Message m, std::uint64_t conn) {
  m.get_kova_header_mut().recv_from = conn;
  return m;
}
proto::Message with_forward_to(proto::Message m, std::uint64_t conn) {
  m.get_kova_header_mut().forward_to = conn;
  return m;
}

std::size_t count_field(const log::ScopedCapture& cap, std::string_view field, std::string_view value) {
  std::size_t n = 0;
  for (const auto& e : cap.events())
    if (e.field(field) == std::optional<std::string>(value)) ++n;
  return n;
}

TEST(Processor, LocalPublishReachesLocalSubscriberAndAcks) {
  World w;
  auto p = w.add("n1");
  auto sub = w.app(p);
  auto pub = w.app(p);
  sub.send(subscribe("x", 5));
  auto acks = sub.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].subscription_id, 5u);
  EXPECT_TRUE(acks[0].success);

  auto m = publish("x", "hello");
  m.get_kova_header_mut().header_mac = proto::Bytes(32, 1);  // a local app never sees a MAC
  pub.send(std::move(m));
  auto got = sub.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), "hello");
  EXPECT_FALSE(got[0].get_kova_header().header_mac);
  EXPECT_EQ(got[0].get_kova_header().incoming_conn, pub.conn->conn_id);
  EXPECT_EQ(got[0].get_ttl(), 8u) << "local messages keep their ttl";

  // A subscription id of 0 asks for no acknowledgement.
  sub.send(subscribe("y", 0));
  EXPECT_TRUE(sub.acks().empty());
}

TEST(Processor, FanoutOneGoesToOneSubscriberOtherValuesToAll) {
  World w;
  auto p = w.add("n1");
  std::vector<App> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(w.app(p));
    subs.back().send(subscribe("x", 10 + i));
    subs.back().received();
  }
  auto pub = w.app(p);
  const struct {
    std::uint32_t fanout;
    std::size_t receivers;
  } kCases[] = {{1, 1}, {0, 3}, {2, 3}, {256, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fanout);
    pub.send(publish("x", "m", c.fanout));
    std::size_t n = 0;
    for (auto& s : subs) n += s.messages().size();
    EXPECT_EQ(n, c.receivers);
  }
}

TEST(Processor, MalformedMessagesAreReportedToTheAppNotFatal) {
  World w;
  auto p = w.add("n1");
  auto app = w.app(p);
  log::ScopedCapture cap;
  // An untyped message, and a publication without a session header: refused as malformed.
  app.send(proto::Message{});
  proto::Message no_session = publish("x", "m");
  std::get<proto::Publish>(no_session.message_type).session.reset();
  app.send(std::move(no_session));
  auto items = app.received();
  ASSERT_EQ(items.size(), 2u);
  for (auto& item : items) {
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().code, net::grpc::Code::Internal);
    auto payload = ErrorPayload::from_json(item.error().message);
    ASSERT_TRUE(payload) << item.error().message;
    EXPECT_EQ(payload->error, "message processing error: malformed message");
    EXPECT_FALSE(payload->session_context);
  }
  EXPECT_EQ(count_field(cap, "monotonic_counter.num_messages_by_type", "1"), 2u);
  // The connection is still served.
  app.send(subscribe("x", 1));
  EXPECT_EQ(app.acks().size(), 1u);
}

TEST(Processor, NoSubscriberErrorCarriesTheSessionContext) {
  World w;
  auto p = w.add("n1");
  auto app = w.app(p);
  app.send(publish("nobody", "m"));
  auto items = app.received();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].has_value());
  auto payload = ErrorPayload::from_json(items[0].error().message);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->error.starts_with("message processing error: no matching found for ["));
  ASSERT_TRUE(payload->session_context);
  EXPECT_EQ(payload->session_context->session_id, 7u);
  EXPECT_EQ(payload->session_context->message_id, 9u);
  EXPECT_EQ(payload->session_context->session_message_type, 1);
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing

namespace parlanx::fabric::datapath::testing {
namespace {

// A publication from a local application on one processor reaches a subscriber on another
// over a negotiated link whose headers are signed and checked (both ends strict), classical
// and hybrid.
TEST(ProcessorLinks, PublicationCrossesANegotiatedMacCheckedLink) {
  for (bool pqc : {false, true}) {
    SCOPED_TRACE(pqc ? "hybrid" : "classical");
    World w;
    auto a = w.add("a");
    auto b = w.add("b");
    config::ClientConfig cfg;
    cfg.connection_type = ConnType::Remote;
    cfg.tls_setting.config.enforce_pqc = pqc;
    auto link = w.connect(a, "b", cfg);
    ASSERT_TRUE(link) << link.error().text();
    auto a_side = a->forwarder().get_connection(*link);
    ASSERT_TRUE(a_side && a_side->link_mac_key());
    auto b_id = b->connection_id_by_link_id(cfg.link_id);
    ASSERT_TRUE(b_id);
    auto b_side = b->forwarder().get_connection(*b_id);
    ASSERT_TRUE(b_side && b_side->link_mac_key());
    EXPECT_EQ(*a_side->link_mac_key(), *b_side->link_mac_key()) << "both ends hold one key";
    EXPECT_EQ(b_side->remote_node_id(), "a");
    EXPECT_EQ(a_side->remote_node_id(), "b");

    auto sub = w.app(b);
    sub.send(subscribe("x", 3));
    ASSERT_EQ(sub.acks().size(), 1u);
    // The route on a: the name is reachable through the link (a control connection's entry).
    auto control = w.app(a, true);
    control.send(with_recv_from(subscribe("x", 4), *link));
    ASSERT_EQ(control.acks().size(), 1u);

    log::ScopedCapture cap;
    auto pub = w.app(a);
    pub.send(publish("x", "over the link"));
    auto got = sub.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payload_of(got[0]), "over the link");
    EXPECT_EQ(got[0].get_ttl(), 7u) << "one hop";
    EXPECT_FALSE(got[0].get_kova_header().header_mac) << "stripped before the local application";
    EXPECT_EQ(cap.count(log::Level::Error, "KOVA header integrity verification failed"), 0u);
  }
}

TEST(ProcessorLinks, ASubscriptionForwardedToALinkIsAcknowledgedFromThere) {
  World w;
  auto a = w.add("a");
  auto b = w.add("b");
  auto link = w.connect(a, "b", ConnType::Edge);
  ASSERT_TRUE(link) << link.error().text();
  auto b_id = *b->connection_id_by_link_id(a->forwarder().get_connection(*link)->link_id().value());
  EXPECT_EQ(b->forwarder().get_connection(b_id)->connection_type(), ConnType::Edge);

  // a's application subscribes to a name that lives behind b: the subscription is recorded
  // for it on a and forwarded over the link, where b records it for the link.
  auto sub = w.app(a);
  sub.send(with_forward_to(subscribe("far", 21), *link));
  auto acks = sub.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].success) << acks[0].error;
  EXPECT_EQ(a->remote_subscriptions().get_subscriptions(*link).size(), 1u);
  auto on_b = b->forwarder().subscriptions().match_all(name("far"), kNoConnection, kAllKinds);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(*on_b, std::vector<std::uint64_t>{b_id});

  // A publication on b now reaches a's application, signed by b and checked by a.
  auto pub = w.app(b);
  pub.send(publish("far", "back"));
  auto got = sub.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), "back");
  EXPECT_EQ(a->peer_forwarder()->num_pending_acks(), 0u);
}

// A dialled link whose remote never answers: the starter learns it after the negotiation
// timeout, on the virtual clock.
class SilentDialer final : public LinkDialer {
 public:
  asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig&,
                                                 rt::CancellationToken) override {
    auto [tx, rx] = rt::bounded_channel<ResponseItem>(8);
    keep_ = tx;
    auto [out_tx, out_rx] = rt::bounded_channel<proto::Message>(8);
    sink_ = out_rx;
    co_return LinkEnds{inbound_from_responses(std::move(rx)), ClientChannel{out_tx}, {}, {}};
  }
  std::optional<rt::Sender<ResponseItem>> keep_;
  std::optional<rt::Receiver<proto::Message>> sink_;
};

TEST(ProcessorLinks, NegotiationTimesOutOnTheVirtualClock) {
  World w;
  auto a = w.add("a");
  SilentDialer dialer;
  log::ScopedCapture cap;
  std::optional<DataPathResult<std::uint64_t>> out;
  asio::co_spawn(w.io, [&]() -> asio::awaitable<void> {
    out = co_await a->connect_dataplane_client(dialer, config::ClientConfig::with_endpoint("s"));
  }, rt::log_failure("connect"));
  w.run();
  w.advance(4s);
  EXPECT_FALSE(out);
  w.advance(1s);
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text(), "link negotiation error timed out waiting for link negotiation");
  EXPECT_EQ(cap.count(log::Level::Error, "link negotiation failed, closing connection"), 1u);
  EXPECT_EQ(count_field(cap, "counter.num_active_connections", "-1"), 0u)
      << "a link that never registered is not counted";
  EXPECT_EQ(a->forwarder().connections().snapshot()->len(), 0u);
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
