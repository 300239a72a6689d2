// The exact bytes of the control-plane encoding.
#include <gtest/gtest.h>

#include "fabric/proto/codec.h"
#include "test_util.h"

namespace parlanx::fabric::proto::control {
namespace {

using test_util::hex;
using test_util::hex_bytes;

// Leaves message_id empty, and an empty id is not written, so the expected bytes of cases built
// this way start at the payload's key.
ControlMessage with(ControlPayload payload) {
  return ControlMessage{"", std::move(payload)};
}

// Checks each vector in both directions: the message must encode to exactly these bytes, and the
// bytes must decode to an equal message. Several cases pin presence, where an empty or zero member
// must still put its key on the wire.
TEST(ControlPlaneEncoding, Vectors) {
  Route outgoing;
  // Outgoing is number 0, yet a direction that is set must be written: 18 00 is field 3, varint 0.
  // Dropping it as a default would make the route read back without a direction.
  outgoing.direction = RouteDirection::Outgoing;
  ConnectionEntry empty_link;
  empty_link.link_id = "";
  ConfigurationCommand one_empty_delete;
  // A repeated string keeps its empty elements: this one is written as 22 00, field 4 with length
  // 0, so the element count survives.
  one_empty_delete.connections_to_delete = {""};
  ConfigurationCommand reconcile;
  reconcile.reconcile = true;
  // Keys are field number times 8 plus wire type, as a varint. Member 20 gives 20 * 8 + 2 = 162,
  // which no longer fits in seven bits and becomes A2 01.
  const struct {
    const char* what;
    ControlMessage msg;
    const char* bytes;
  } kCases[] = {
      {"empty", ControlMessage{}, ""},
      {"route list request", with(RouteListRequest{}), "22 00"},
      {"connection list request", with(ConnectionListRequest{}), "32 00"},
      {"command ack, member 20", with(ConfigurationCommandAck{"x", {}, {}}), "A2 01 03 0A 01 78"},
      {"route with direction Outgoing",
       with(ConfigurationCommand{{}, {outgoing}, {}, {}, false, {}}), "12 04 12 02 18 00"},
      {"entry with empty link id", with(ConnectionListResponse{"", {empty_link}, false}),
       "3A 04 12 02 22 00"},
      {"empty connection to delete", with(one_empty_delete), "12 02 22 00"},
      {"reconcile true", with(reconcile), "12 02 28 01"},
      {"done false, success false", with(RouteListResponse{}), "2A 00"},
      {"deregister without node", with(DeregisterNodeRequest{}), "52 00"},
      {"deregister with empty node", with(DeregisterNodeRequest{Node{}}), "52 02 0A 00"},
      {"message id", ControlMessage{"id", Ack{"o", true, {"m"}}},
       "0A 02 69 64 1A 08 0A 01 6F 10 01 1A 01 6D"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes want = hex_bytes(c.bytes);
    EXPECT_EQ(hex(encode_to_bytes(c.msg)), hex(want));
    auto back = decode_control_message(want);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.msg);
  }
}

// Presence follows the keys seen, not the values: 0A 00 is field 1 with length 0, so name exists
// with nothing in it, while the fields without a key stay empty optionals.
TEST(ControlPlaneDecoding, AbsentOptionalsStayAbsent) {
  auto r = decode<Route>(hex_bytes("0A 00"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->name.has_value());
  EXPECT_FALSE(r->direction.has_value());
  EXPECT_FALSE(r->link_id.has_value());
  auto e = decode<ConnectionEntry>(hex_bytes("10 01 28 01"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->connection_type, 1);
  EXPECT_EQ(e->direction, 1);
  EXPECT_FALSE(e->link_id.has_value());
  EXPECT_FALSE(e->peer_node_id.has_value());
}

TEST(ControlPlaneDecoding, UnknownMembersAndRepeatedPayloads) {
  // Tags 12 to 19 carry no member: skipped.
  for (std::uint8_t key : {0x62, 0x6A, 0x72, 0x7A}) {
    SCOPED_TRACE(int(key));
    // The bytes are message_id "a" followed by an empty length-delimited field. The four keys
    // stand for fields 12 to 15, the ones in that range whose key fits in one byte.
    auto m = decode_control_message(Bytes{0x0A, 0x01, 0x61, key, 0x00});
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->message_id, "a");
    EXPECT_EQ(m->payload.index(), 0u);
  }
  // Two different members of the payload oneof: the later one replaces the earlier.
  auto two = decode_control_message(hex_bytes("22 00 32 00"));
  ASSERT_TRUE(two);
  EXPECT_TRUE(std::holds_alternative<ConnectionListRequest>(two->payload));

  // The same member twice is merged instead: the first part gives the original id "a", the second
  // gives success and the message "b", and neither resets the other.
  auto merged = decode_control_message(hex_bytes("1A 03 0A 01 61 1A 05 10 01 1A 01 62"));
  ASSERT_TRUE(merged);
  const auto& ack = std::get<Ack>(merged->payload);
  EXPECT_EQ(ack.original_message_id, "a");
  EXPECT_TRUE(ack.success);
  EXPECT_EQ(ack.messages, std::vector<std::string>{"b"});
}

// The expected texts list the path from the innermost field out to ControlMessage.payload, then
// the cause. In the truncated case 42 05 announces five bytes and only one follows.
TEST(ControlPlaneDecoding, ErrorsNameTheField) {
  const struct {
    const char* what;
    const char* bytes;
    const char* text;
  } kCases[] = {
      {"message id not UTF-8", "0A 01 FF",
       "failed to decode Protobuf message: ControlMessage.message_id: invalid string value: data "
       "is not UTF-8 encoded"},
      {"config data not UTF-8", "12 05 0A 03 12 01 80",
       "failed to decode Protobuf message: Connection.config_data: "
       "ConfigurationCommand.connections_to_create: ControlMessage.payload: invalid string "
       "value: data is not UTF-8 encoded"},
      {"route direction as bytes", "12 04 12 02 1A 00",
       "failed to decode Protobuf message: Route.direction: ConfigurationCommand.routes_to_set: "
       "ControlMessage.payload: invalid wire type: LengthDelimited (expected Varint)"},
      {"truncated", "42 05 0A",
       "failed to decode Protobuf message: ControlMessage.payload: buffer underflow"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = decode_control_message(hex_bytes(c.bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ControlPlaneDecoding, DeepStructHitsTheRecursionLimit) {
  // Struct -> entry -> Value -> Struct ... nested beyond 100 levels inside ConnectionDetails.
  auto nest = [](int levels) {
    // Each pass wraps the value in one more Struct, which adds three message levels: 30 passes
    // give about 90, below the limit of 100, and 40 give about 120. At least one pass is needed,
    // since the starting value is a double and std::get<Struct> would throw.
    Value v;
    v.kind = 1.5;
    for (int i = 0; i < levels; ++i) {
      Struct s;
      s.fields["k"] = std::move(v);
      v = Value{};
      v.kind = std::move(s);
    }
    ConnectionDetails d;
    d.metadata = std::get<Struct>(v.kind);
    return encode_to_bytes(d);
  };
  EXPECT_TRUE(decode<ConnectionDetails>(nest(30)).has_value());
  auto r = decode<ConnectionDetails>(nest(40));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("recursion limit reached"), std::string::npos);
  // Steps are added from the inside out, so the last one is the outermost field.
  EXPECT_EQ(r.error().path.back(), (DecodeError::Step{"ConnectionDetails", "metadata"}));
}

}  // namespace
}  // namespace parlanx::fabric::proto::control
