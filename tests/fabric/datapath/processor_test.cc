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
