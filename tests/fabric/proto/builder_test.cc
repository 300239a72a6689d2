// MessageBuilder: defaults, replace-on-repeat and the two refusals.
#include <gtest/gtest.h>

#include <set>

#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"
#include "test_util.h"

namespace parlanx::fabric::proto {
namespace {

using K = MessageError::Kind;
using test_util::encoded_name;

// Checks what a message builder puts into the publish, subscribe and unsubscribe messages it
// builds: the defaults it fills in, what a repeated or later call replaces, and the errors it
// gives when a name is not set. Tests that need valid names start from this helper, which sets
// source and destination so that a build gets past the name checks, then chain the setters under
// test and read the result through the message's getters. The builder is returned by value, so no
// state passes from one test to another.
MessageBuilder named() {
  MessageBuilder b;
  b.source(encoded_name(1, 2, 3)).destination(encoded_name(4, 5, 6));
  return b;
}

TEST(MessageBuilder, PublishDefaults) {
  auto m = named().build_publish();
  ASSERT_TRUE(m.has_value());
  const KovaHeader& h = m->get_kova_header();
  // The expected header is made with an empty identity, so this one comparison covers the names
  // and the defaults together. The checks below pin the defaults as plain values, which a change
  // made to both create and the builder would otherwise get past.
  EXPECT_EQ(h, KovaHeader::create(encoded_name(1, 2, 3), encoded_name(4, 5, 6), ""));
  EXPECT_EQ(h.fanout, 1u);
  EXPECT_EQ(h.ttl, 8u);
  EXPECT_EQ(h.version, "2.3.2");
  EXPECT_TRUE(h.identity.empty());
  EXPECT_FALSE(h.recv_from || h.forward_to || h.incoming_conn || h.error || h.header_mac ||
               h.e2e_header_sig);
  EXPECT_FALSE(m->get_payload().has_value());
  EXPECT_EQ(m->get_session_header(), SessionHeader{});
  EXPECT_TRUE(m->validate().has_value());
}

TEST(MessageBuilder, SessionHeaderRules) {
  // Only a message type: PointToPoint, session 0, a random message id.
  std::set<std::uint32_t> ids;
  // The check after the loop asks for two different ids among the eight, not for eight different
  // ones, so a chance repeat does no harm.
  for (int i = 0; i < 8; ++i) {
    auto m = named().session_message_type(SessionMessageType::Msg).build_publish();
    ASSERT_TRUE(m);
    const SessionHeader& s = m->get_session_header();
    EXPECT_EQ(s.session_type, SessionType::PointToPoint);
    EXPECT_EQ(s.session_message_type, SessionMessageType::Msg);
    EXPECT_EQ(s.session_id, 0u);
    ids.insert(s.message_id);
  }
  EXPECT_GT(ids.size(), 1u);  // drawn afresh each time
  auto fixed = named().session_message_type(SessionMessageType::Msg).message_id(7).build_publish();
  EXPECT_EQ(fixed->get_message_id(), 7u);
  // A session type alone is enough for the session header to be used; the message type then falls
  // back to Msg.
  auto type_only = named().session_type(SessionType::Multicast).session_id(4).build_publish();
  EXPECT_EQ(type_only->get_session_message_type(), SessionMessageType::Msg);
  EXPECT_EQ(type_only->get_session_header().session_id, 4u);
  // A session id without either type is not used: four zeros.
  auto ignored = named().session_id(5).message_id(6).build_publish();
  EXPECT_EQ(ignored->get_session_header(), SessionHeader{});
}

TEST(MessageBuilder, Flags) {
  auto ttl_only = named().ttl(3).build_publish();
  EXPECT_EQ(ttl_only->get_fanout(), 1u);
  EXPECT_EQ(ttl_only->get_ttl(), 3u);
  auto fanout_only = named().fanout(256).build_subscribe();
  EXPECT_EQ(fanout_only->get_fanout(), 256u);
  EXPECT_EQ(fanout_only->get_ttl(), 8u);
  auto hints = named().recv_from(1).forward_to(2).incoming_conn(3).error(false).build_unsubscribe();
  // The hints get different values so that a swap shows: the initializer takes recv_from, then
  // incoming_conn, then forward_to, hence 1, 3, 2.
  EXPECT_EQ(hints->get_kova_header().get_forwarding_info(), (ForwardingInfo{1, 3, 2}));
  EXPECT_EQ(hints->get_error(), false);
}

TEST(MessageBuilder, RefusesWithoutNames) {
  MessageBuilder only_dst;
  only_dst.destination(encoded_name(1, 1, 1));
  EXPECT_EQ(only_dst.build_publish().error().kind, K::BuilderErrorSourceRequired);
  // With both names missing it is the source that is reported, so the source is looked at before
  // the destination.
  EXPECT_EQ(MessageBuilder().build_subscribe().error().kind, K::BuilderErrorSourceRequired);
  MessageBuilder only_src;
  only_src.source(encoded_name(1, 1, 1));
  auto r = only_src.build_unsubscribe();
  EXPECT_EQ(r.error().kind, K::BuilderErrorDestinationRequired);
  EXPECT_EQ(r.error().text(), "builder error: destination is required");
}

TEST(MessageBuilder, SubscribeDropsPublishParts) {
  auto m =
      named().application_payload("t", {1}).session_id(3).metadata({{"a", "1"}}).build_subscribe();
  ASSERT_TRUE(m);
  const auto& sub = std::get<Subscribe>(m->message_type);
  EXPECT_EQ(sub.subscription_id, 0u);
  EXPECT_EQ(m->metadata, (MetadataMap{{"a", "1"}}));
  auto with_id = named().subscription_id(42).build_subscribe();
  EXPECT_EQ(std::get<Subscribe>(with_id->message_type).subscription_id, 42u);
}

TEST(MessageBuilder, FromExistingHeader) {
  KovaHeader h = KovaHeader::create(encoded_name(7, 7, 7), encoded_name(8, 8, 8), "");
  h.header_mac = Bytes{1, 2, 3};
  h.e2e_header_sig = Bytes{4};
  h.version = "0.0.1";
  h.ttl = 2;
  h.forward_to = 11;
  MessageBuilder b;
  b.identity("kept").kova_header(h);
  auto m = b.build_publish();
  ASSERT_TRUE(m);
  const KovaHeader& got = m->get_kova_header();
  EXPECT_EQ(got.identity, "kept");  // an empty identity in the header does not replace it
  EXPECT_EQ(got.source, encoded_name(7, 7, 7));
  EXPECT_EQ(got.ttl, 2u);
  EXPECT_EQ(got.forward_to, 11u);
  // Version, MAC and end-to-end signature are not taken from the given header: 0.0.1 gives way to
  // 2.3.2, and both integrity fields come out absent although they were set.
  EXPECT_EQ(got.version, "2.3.2");
  EXPECT_FALSE(got.header_mac.has_value());
  EXPECT_FALSE(got.e2e_header_sig.has_value());

  KovaHeader partial;  // no names: the builder keeps its own
  partial.identity = "token";
  auto kept = named().kova_header(partial).build_publish();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get_source(), encoded_name(1, 2, 3));
  EXPECT_EQ(kept->get_identity(), "token");
  EXPECT_EQ(kept->get_fanout(), 0u);  // the flags come from the header as they are
}

TEST(MessageBuilder, MetadataAndPayloadReplace) {
  Content cmd{ContentType{CommandPayload{GroupAckPayload{}}}};
  auto m = named()
               .metadata({{"k", "1"}, {"j", "x"}})
               .metadata({{"k", "2"}})
               .application_payload("first", {1})
               .payload(cmd)
               .build_publish();
  ASSERT_TRUE(m);
  // The second metadata call adds to the first by key: k goes from 1 to 2 and j stays. The later
  // payload call replaces the application payload whole.
  EXPECT_EQ(m->metadata, (MetadataMap{{"k", "2"}, {"j", "x"}}));
  EXPECT_EQ(m->get_payload(), cmd);
}

}  // namespace
}  // namespace parlanx::fabric::proto
