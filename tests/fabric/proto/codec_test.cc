// The exact bytes of the data-plane encoding and what the decoder makes of unusual input.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fabric/proto/codec.h"
#include "test_util.h"

namespace parlanx::fabric::proto {
namespace {

using test_util::encoded_name;
using test_util::hex;
using test_util::hex_bytes;

// Pins the wire format of the data-plane messages byte by byte, and the exact values and error
// texts the decoder gives for odd or broken input. Vector tests write the bytes as hex text and
// compare in both directions; decode_ok reports a failed decode and hands back an empty value so
// that the test can go on. Later tests run streams of messages through one NameMemo or
// NameEncodings and compare the results with plain decoding or encoding. The order of those
// streams matters, because an entry tests what the ones before it left behind.
template <class T>
T decode_ok(std::string_view h) {
  auto r = decode<T>(hex_bytes(h));
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : T{};
}

// A field starts with a key, the field number times 8 plus the wire type, and a record field then
// gives its length. Heartbeat is member 13, so its key is 13 * 8 + 2 = 0x6A; member 16 gives 130,
// which no longer fits seven bits and takes the two bytes 82 01.
TEST(DataPlaneEncoding, CommandPayloadVectors) {
  JoinRequestPayload join_with_mls;
  // The zero settings and the empty key package below are present though they hold nothing to
  // write, so their key and a length of 0 must still appear.
  join_with_mls.mls_settings = MlsSettings{0};
  JoinReplyPayload reply_empty_key;
  reply_empty_key.key_package = Bytes{};
  const struct {
    const char* what;
    CommandPayload cmd;
    const char* bytes;
  } kCases[] = {
      {"group ack", {GroupAckPayload{}}, "5A 00"},
      {"discovery request", {DiscoveryRequestPayload{}}, "0A 00"},
      {"heartbeat epoch 0", {HeartbeatPayload{0}}, "6A 00"},
      {"heartbeat epoch 300", {HeartbeatPayload{300}}, "6A 03 08 AC 02"},
      {"rejoin reply, member 16", {RejoinReplyPayload{1, {}}}, "82 01 02 08 01"},
      {"join reply with empty key package", {reply_empty_key}, "22 02 0A 00"},
      {"join request with zero mls settings", {join_with_mls}, "1A 02 22 00"},
      {"unset oneof", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(encode_to_bytes(c.cmd)), hex(hex_bytes(c.bytes)));
    // The measured length has to match the bytes written, since a length prefix or a buffer sized
    // from a wrong measure would spoil the output.
    EXPECT_EQ(encoded_len(c.cmd), hex_bytes(c.bytes).size());
    auto back = decode<CommandPayload>(hex_bytes(c.bytes));
    // ASSERT rather than EXPECT, because the next line reads the decoded value, which exists just
    // on success.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.cmd);
  }
}

TEST(DataPlaneEncoding, PresenceOfEmptyRecordsAndOptionalScalars) {
  // A present key package stays distinct from an absent one after a round trip.
  auto reply = decode_ok<CommandPayload>("22 02 0A 00");
  auto* jr = std::get_if<JoinReplyPayload>(&reply.command_payload_type);
  ASSERT_NE(jr, nullptr);
  ASSERT_TRUE(jr->key_package.has_value());
  EXPECT_TRUE(jr->key_package->empty());
  EXPECT_FALSE(jr->participant.has_value());

  Participant with_settings;
  with_settings.settings = ParticipantSettings{};
  // Default settings write no members, yet key 0x12 with length 0 shows that they are there. A
  // participant without settings writes nothing at all.
  EXPECT_EQ(hex(encode_to_bytes(with_settings)), "12 00");
  EXPECT_EQ(hex(encode_to_bytes(Participant{})), "");

  KovaHeader h;
  h.error = false;
  h.header_mac = Bytes{};
  h.fanout = 0;
  // Fanout 0 is left out, as this plain number has no presence of its own. Error false (field 10)
  // and the empty MAC (field 11) are optional and were set, so they are written with a zero value
  // or length.
  EXPECT_EQ(hex(encode_to_bytes(h)), "50 00 5A 00");
  KovaHeader zeros;
  zeros.recv_from = 0;
  zeros.forward_to = 0;
  zeros.incoming_conn = 0;
  zeros.e2e_header_sig = Bytes{};
  EXPECT_EQ(hex(encode_to_bytes(zeros)), "38 00 40 00 48 00 62 00");
  auto back = decode<KovaHeader>(encode_to_bytes(zeros));
  ASSERT_TRUE(back);
  // Equality tells a present zero from an absent field, so a decoder that took 38 00 for no hint
  // would fail here.
  EXPECT_EQ(*back, zeros);

  LinkNegotiationPayload no_kem, empty_kem;
  empty_kem.link_kem_payload = Bytes{};
  EXPECT_EQ(hex(encode_to_bytes(no_kem)), "");
  EXPECT_EQ(hex(encode_to_bytes(empty_kem)), "42 00");
  // With no bytes at all the connection type comes out as Remote, which is therefore also the
  // value left unwritten in the two encodings above.
  EXPECT_EQ(decode_ok<LinkNegotiationPayload>("").connection_type, ConnectionType::Remote);
}

TEST(DataPlaneEncoding, HeaderIntegrityAadVectors) {
  HeaderIntegrityAad small;
  small.version = 1;
  small.session_type = SessionType::PointToPoint;
  small.session_message_type = SessionMessageType::Msg;
  small.session_id = 5;
  small.message_id = 7;
  // Absent names leave no placeholder: the keys go from 08 (version, field 1) straight to 28
  // (session type, field 5).
  EXPECT_EQ(hex(encode_to_bytes(small)), "08 01 28 01 30 01 38 05 40 07");

  HeaderIntegrityAad aad;
  aad.version = 1;
  aad.source = encoded_name(1, 2, 3);
  aad.source->str_name = StringName{"org", "ns", "a"};
  aad.destination = encoded_name(4, 5, 6);
  aad.session_type = SessionType::PointToPoint;
  aad.session_message_type = SessionMessageType::Msg;
  aad.session_id = 300;
  aad.message_id = 7;
  const char* k45 =
      "08 01 12 16 0A 06 08 01 10 02 18 03 12 0C 0A 03 6F 72 67 12 02 6E 73 1A 01 61 1A 08 0A "
      "06 08 04 10 05 18 06 28 01 30 01 38 AC 02 40 07";
  // The 45 bytes are 2 for the version, 24 for the source, 10 for the destination, 2 for each of
  // the two types, 3 for session id 300 (its key and AC 02) and 2 for the message id. The source's
  // length 0x16 is 22: 8 bytes of encoded components and 14 of strings.
  Bytes got = encode_to_bytes(aad);
  EXPECT_EQ(got.size(), 45u);
  EXPECT_EQ(hex(got), hex(hex_bytes(k45)));
  EXPECT_EQ(decode_ok<HeaderIntegrityAad>(k45), aad);
}

TEST(DataPlaneEncoding, MessageVectors) {
  EXPECT_TRUE(encode_to_bytes(Message{}).empty());
  EXPECT_EQ(decode_ok<Message>(""), Message{});

  Message sub;
  KovaHeader h;
  h.source = encoded_name(1, 2, 3);
  h.destination = encoded_name(4, 5, 6);
  h.fanout = 1;
  h.ttl = 8;
  sub.message_type = Subscribe{h, 42};
  sub.metadata["k"] = "v";
  const char* k38 =
      "0A 1C 0A 18 0A 08 0A 06 08 01 10 02 18 03 12 08 0A 06 08 04 10 05 18 06 20 01 30 08 10 2A "
      "22 06 0A 01 6B 12 01 76";
  // The subscribe record declares 0x1C = 28 bytes: 26 for the header with its key and length, and
  // 2 for subscription id 42 (0x2A). The metadata entry follows as a small record of its own, with
  // the key in field 1 and the value in field 2.
  EXPECT_EQ(hex(encode_to_bytes(sub)), hex(hex_bytes(k38)));
  EXPECT_EQ(decode_ok<Message>(k38), sub);

  Message link;
  link.message_type = Link{};
  EXPECT_EQ(hex(encode_to_bytes(link)), "2A 00");
  Message ack;
  ack.message_type = SubscriptionAck{5, true, ""};
  EXPECT_EQ(hex(encode_to_bytes(ack)), "32 04 08 05 10 01");

  Message empty_value;
  empty_value.message_type = Link{};
  empty_value.metadata["k"] = "";
  // Metadata is field 4 (0x22) and link is field 5 (0x2A), yet the link comes first: the encoder
  // writes the message type before the metadata whatever their numbers. The empty value is left
  // out of its entry, which then has 3 bytes.
  EXPECT_EQ(hex(encode_to_bytes(empty_value)), "2A 00 22 03 0A 01 6B");
  Message both_empty;
  both_empty.metadata[""] = "";
  // An entry with empty key and value shrinks to a bare 22 00 but is still written; without it the
  // map would come back with no entry.
  EXPECT_EQ(hex(encode_to_bytes(both_empty)), "22 00");

  Publish no_member;
  no_member.msg = Content{};
  // Content{} holds no member but is present, so it costs the two bytes 1A 00. A publish without
  // content writes nothing, and the two must decode back to different values.
  EXPECT_EQ(hex(encode_to_bytes(no_member)), "1A 00");
  EXPECT_EQ(hex(encode_to_bytes(Publish{})), "");
  EXPECT_EQ(decode_ok<Publish>("1A 00").msg, Content{});
  EXPECT_FALSE(decode_ok<Publish>("").msg.has_value());
}

TEST(DataPlaneEncoding, EnumerationsKeepUnknownNumbers) {
  SessionHeader s;
  s.session_type = static_cast<SessionType>(-1);
  s.session_message_type = static_cast<SessionMessageType>(7);
  // A negative enumeration number is sign-extended to 64 bits, so -1 takes ten bytes: nine of FF,
  // which carry 63 bits, and a last 01 for bit 63.
  EXPECT_EQ(hex(encode_to_bytes(s)), "08 FF FF FF FF FF FF FF FF FF 01 10 07");
  auto back = decode_ok<SessionHeader>("08 FF FF FF FF FF FF FF FF FF 01 10 07");
  EXPECT_EQ(to_i32(back.session_type), -1);
  // The raw number stays in the field as it arrived; the typed getter turns -1 into Unspecified.
  EXPECT_EQ(back.typed_session_type(), SessionType::Unspecified);
  EXPECT_EQ(back.typed_session_message_type(), SessionMessageType::JoinRequest);

  auto p = decode_ok<Participant>("18 07");
  EXPECT_EQ(to_i32(p.status), 7);
  EXPECT_EQ(hex(encode_to_bytes(p)), "18 07");

  // A 32-bit field keeps the low 32 bits of a wider varint; a bool is true for any non-zero.
  auto wide = decode_ok<SessionHeader>("18 FF FF FF FF 1F");
  // FF FF FF FF 1F carries 4 * 7 + 5 = 33 set bits; cutting them to 32 leaves 0xFFFFFFFF and is
  // not an error.
  EXPECT_EQ(wide.session_id, 0xFFFFFFFFu);
  EXPECT_EQ(decode_ok<SubscriptionAck>("10 02").success, true);
}

TEST(DataPlaneEncoding, VarintsOfEveryLength) {
  // Each length from one to ten bytes at both of its edges, written and read back; read both
  // where the input ends with the varint and where at least ten bytes are left from its start.
  const struct {
    // The edges follow from seven bits to a byte: 0x7F is the last value of one byte and 0x80 the
    // first of two, and so on up to 2^63, the first that needs a tenth byte.
    std::uint64_t value;
    const char* bytes;
  } kCases[] = {
      {1, "01"},
      {0x7F, "7F"},
      {0x80, "80 01"},
      {0x3FFF, "FF 7F"},
      {0x4000, "80 80 01"},
      {0x1FFFFF, "FF FF 7F"},
      {0x200000, "80 80 80 01"},
      {0xFFFFFFF, "FF FF FF 7F"},
      {0x10000000, "80 80 80 80 01"},
      {0x7FFFFFFFFULL, "FF FF FF FF 7F"},
      {0x800000000ULL, "80 80 80 80 80 01"},
      {0x3FFFFFFFFFFULL, "FF FF FF FF FF 7F"},
      {0x40000000000ULL, "80 80 80 80 80 80 01"},
      {0x1FFFFFFFFFFFFULL, "FF FF FF FF FF FF 7F"},
      {0x2000000000000ULL, "80 80 80 80 80 80 80 01"},
      {0xFFFFFFFFFFFFFFULL, "FF FF FF FF FF FF FF 7F"},
      {0x100000000000000ULL, "80 80 80 80 80 80 80 80 01"},
      {0x7FFFFFFFFFFFFFFFULL, "FF FF FF FF FF FF FF FF 7F"},
      {0x8000000000000000ULL, "80 80 80 80 80 80 80 80 80 01"},
      {0xFFFFFFFFFFFFFFFFULL, "FF FF FF FF FF FF FF FF FF 01"},
      {0x0123456789ABCDEFULL, "EF 9B AF CD F8 AC D1 91 01"},
      {0xFEDCBA9876543210ULL, "90 E4 D0 B2 87 D3 AE EE FE 01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EncodedName n;
    n.component_0 = c.value;
    // 08 is the key of component_0. The text uses single spaces and capital digits because hex
    // gives that form and the encoding is compared with it directly.
    const std::string field = std::string("08 ") + c.bytes;
    EXPECT_EQ(hex(encode_to_bytes(n)), field);
    EXPECT_EQ(decode_ok<EncodedName>(field).component_0, c.value);
    // An unknown fixed64 after it (field 15) leaves more than ten bytes from the varint's start.
    EXPECT_EQ(decode_ok<EncodedName>(field + " 79 01 02 03 04 05 06 07 08").component_0, c.value);
  }
}

TEST(DataPlaneDecoding, StringsMustBeWellFormedUtf8) {
  const struct {
    const char* bytes;
    bool valid;
  } kCases[] = {
      {"", true},
      {"61 62 63", true},
      {"C3 A9", true},         // two bytes
      {"E2 82 AC", true},      // three bytes
      {"F0 9F 98 80", true},   // four bytes
      {"F4 8F BF BF", true},   // U+10FFFF
      {"FF", false},           // never in UTF-8
      {"80", false},           // a stray continuation byte
      {"C0 80", false},        // overlong
      {"E0 80 80", false},     // overlong
      {"ED A0 80", false},     // a surrogate
      {"F4 90 80 80", false},  // above U+10FFFF
      {"E2 82", false},        // cut short
      {"C3 41", false},        // a continuation that is not one
  };
  // Each case alone, after three and after eight ASCII bytes, and followed by two more.
  const char* kBefore[] = {"", "61 61 61 ", "61 61 61 61 61 61 61 61 "};
  // The bytes put after a case are ASCII, so they cannot complete a sequence: E2 82 followed by 62
  // 62 is as broken as E2 82 at the end. With 14 cases, 3 prefixes and 2 suffixes this makes 84
  // texts.
  const char* kAfter[] = {"", " 62 62"};
  for (const auto& c : kCases) {
    for (const char* before : kBefore) {
      for (const char* after : kAfter) {
        const Bytes text = hex_bytes(std::string(before) + c.bytes + after);
        SCOPED_TRACE(hex(text));
        // Key 0A for field 1, then a one-byte length. The cast is enough because the longest text
        // is 8 + 4 + 2 = 14 bytes, far below 128, where a length would need a second byte.
        Bytes in = {0x0A, static_cast<std::uint8_t>(text.size())};
        in.insert(in.end(), text.begin(), text.end());
        auto got = decode<StringName>(in);
        ASSERT_EQ(got.has_value(), c.valid);
        if (c.valid) {
          EXPECT_EQ(got->str_component_0, std::string(text.begin(), text.end()));
        } else {
          EXPECT_EQ(got.error().text(),
                    "failed to decode Protobuf message: StringName.str_component_0: invalid "
                    "string value: data is not UTF-8 encoded");
        }
      }
    }
  }
}

TEST(DataPlaneDecoding, ShortStringsAreCheckedAtEveryByte) {
  // Texts shorter than a word are checked in few loads: a byte that is not ASCII is found at
  // every place of every such length, alone (a stray continuation) and as a whole character.
  for (std::size_t len = 1; len <= 17; ++len) {
    // Lengths 1 to 17 give 1 + 2 + ... + 17 = 153 positions. Counting a word as 8 bytes, they
    // reach one past two words, so whole words occur as well as leftovers of 1 to 7 bytes.
    for (std::size_t at = 0; at < len; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", byte " << at);
      Bytes text(len, 'a');
      text[at] = 0x80;
      Bytes in = {0x0A, static_cast<std::uint8_t>(len)};
      in.insert(in.end(), text.begin(), text.end());
      EXPECT_FALSE(decode<StringName>(in).has_value());
      // A two-byte character needs one more byte after this one, so the last position is left out.
      // The offset 2 skips the key and the length; C3 A9 overwrites the stray 80 and the letter
      // after it, and the length in front stays right.
      if (at + 1 < len) {
        in[2 + at] = 0xC3;
        in[3 + at] = 0xA9;
        auto got = decode<StringName>(in);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->str_component_0.size(), len);
      }
    }
  }
}

TEST(DataPlaneDecoding, UnknownFieldsAreDroppedAtEveryLevel) {
  // Unknown fields of every wire type in Message, Subscribe, KovaHeader and Name.
  const char* in =
      "78 05 "                                   // Message field 15, varint
      "0A 20 "                                   // subscribe
      "   0A 17 "                                // header
      "      0A 11 0A 06 08 01 10 02 18 03 "     // source: encoded components 1 2 3 ...
      "            79 01 02 03 04 05 06 07 08 "  // ... and an unknown fixed64 inside Name
      "      20 01 30 08 "                       //   fanout 1, ttl 8
      "   10 2A "                                // subscription id 42
      "   7D 01 02 03 04 "                       // Subscribe field 15, fixed32
      "8B 01 08 01 8C 01";                       // Message field 17: a group holding a varint
  // The lengths in front count the unknown bytes too: the name declares 0x11 = 17, 8 for its
  // components and 9 for the fixed64. A decoder that skipped an unknown field by the wrong size
  // would lose its place and misread the fields after it.
  auto m = decode<Message>(hex_bytes(in));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  const auto& sub = std::get<Subscribe>(m->message_type);
  EXPECT_EQ(sub.subscription_id, 42u);
  EXPECT_EQ(sub.header->source->name->component_2, 3u);
  EXPECT_EQ(sub.header->ttl, 8u);
  // Re-encoding drops what was unknown.
  Message expect;
  KovaHeader h;
  h.source = encoded_name(1, 2, 3);
  h.fanout = 1;
  h.ttl = 8;
  expect.message_type = Subscribe{h, 42};
  // Compared as bytes, so an unknown field carried along inside one of the records would show.
  EXPECT_EQ(hex(encode_to_bytes(*m)), hex(encode_to_bytes(expect)));

  // A command payload holding only member 17 is an unset oneof.
  EXPECT_EQ(decode_ok<CommandPayload>("8A 01 00").command_payload_type.index(), 0u);
  // An empty payload ignores whatever fields it carries.
  EXPECT_EQ(decode_ok<CommandPayload>("5A 04 08 01 12 00"), CommandPayload{GroupAckPayload{}});
}

TEST(DataPlaneDecoding, OneofAndRepeatedMerging) {
  // subscribe then unsubscribe: the later member wins.
  auto m = decode_ok<Message>("0A 02 10 01 12 02 10 02");
  // The first member was a subscribe with id 1; it is dropped when another member arrives, and
  // nothing of it carries over.
  ASSERT_TRUE(std::holds_alternative<Unsubscribe>(m.message_type));
  EXPECT_EQ(std::get<Unsubscribe>(m.message_type).subscription_id, 2u);

  // Two publish members merge: the second's session over the first's header.
  auto p = decode_ok<Message>("1A 04 0A 02 20 03 1A 04 12 02 18 09");
  const auto& pub = std::get<Publish>(p.message_type);
  // Both parts are present although the two publish records held one each: the second occurrence
  // is merged into the first instead of replacing it.
  ASSERT_TRUE(pub.header && pub.session);
  EXPECT_EQ(pub.header->fanout, 3u);
  EXPECT_EQ(pub.session->session_id, 9u);

  // The same command member twice merges: lists concatenate, a later op replaces.
  GroupUpdatePayload a, b;
  a.op = GroupUpdateOp::Add;
  a.participants.resize(1);
  a.participants[0].status = ParticipantStatus::Offline;
  // Different ops and list lengths tell the outcomes apart: 1 + 2 = 3 participants if the lists
  // join, 2 if the second list replaced the first.
  b.op = GroupUpdateOp::Remove;
  b.participants.resize(2);
  // Joining two encodings end to end is the same as sending the member twice within one record,
  // which is how the merge is brought about.
  Bytes both = encode_to_bytes(CommandPayload{a});
  Bytes second = encode_to_bytes(CommandPayload{b});
  both.insert(both.end(), second.begin(), second.end());
  auto merged = decode<CommandPayload>(both);
  ASSERT_TRUE(merged);
  const auto& gu = std::get<GroupUpdatePayload>(merged->command_payload_type);
  EXPECT_EQ(gu.op, GroupUpdateOp::Remove);
  ASSERT_EQ(gu.participants.size(), 3u);
  EXPECT_EQ(gu.participants[0].status, ParticipantStatus::Offline);

  // Two different members: the later one.
  Bytes two = encode_to_bytes(CommandPayload{HeartbeatPayload{4}});
  Bytes ack = encode_to_bytes(CommandPayload{GroupAckPayload{}});
  two.insert(two.end(), ack.begin(), ack.end());
  EXPECT_EQ(decode<CommandPayload>(two).value(), CommandPayload{GroupAckPayload{}});

  // The same metadata key twice keeps the last value.
  auto md = decode_ok<Message>("22 06 0A 01 6B 12 01 31 22 06 0A 01 6B 12 01 32");
  EXPECT_EQ(md.metadata.at("k"), "2");
  EXPECT_EQ(md.metadata.size(), 1u);
}

TEST(DataPlaneDecoding, ErrorTexts) {
  const struct {
    const char* what;
    // A length that is too large gives one of two errors. 1A 05 0A 00 asks for more than the whole
    // input and gives a buffer underflow, while the 0A 03 inside 1A 02 is followed by three bytes,
    // so it fits the input but leaves its record and gives delimited length exceeded.
    const char* bytes;
    // Field names in the text run from the innermost outward: Subscribe.subscription_id comes
    // first, then Message.message_type, which contains it. An error in a key itself names the
    // records around it but no field of its own, as the field number was not accepted.
    const char* text;
  } kCases[] = {
      {"wire type 7 at the top", "0F",
       "failed to decode Protobuf message: invalid wire type value: 7"},
      {"publish as a varint", "18 01",
       "failed to decode Protobuf message: Message.message_type: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"field number 0", "00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"key above 32 bits", "80 80 80 80 80 01",
       "failed to decode Protobuf message: invalid key value: 34359738368"},
      {"input ends in a varint", "78 80", "failed to decode Protobuf message: invalid varint"},
      {"varint longer than ten bytes", "48 FF FF FF FF FF FF FF FF FF FF 01",
       "failed to decode Protobuf message: invalid varint"},
      {"key of ten bytes above 64 bits", "80 80 80 80 80 80 80 80 80 02",
       "failed to decode Protobuf message: invalid varint"},
      {"unknown value of ten bytes above 64 bits", "48 FF FF FF FF FF FF FF FF FF 7F",
       "failed to decode Protobuf message: invalid varint"},
      {"key of ten bytes at bit 63", "80 80 80 80 80 80 80 80 80 01",
       "failed to decode Protobuf message: invalid key value: 9223372036854775808"},
      {"varint cut by the end of its message, more input after",
       "0A 02 10 80 01 00 00 00 00 00 00 00 00",
       "failed to decode Protobuf message: Subscribe.subscription_id: Message.message_type: "
       "invalid varint"},
      {"length beyond the input", "1A 05 0A 00",
       "failed to decode Protobuf message: Message.message_type: buffer underflow"},
      {"unknown length beyond the input", "7A 05 00",
       "failed to decode Protobuf message: buffer underflow"},
      {"nested read past its message", "1A 02 0A 03 00 00 00",
       "failed to decode Protobuf message: Publish.header: Message.message_type: delimited "
       "length exceeded"},
      {"stray end group", "7C", "failed to decode Protobuf message: unexpected end group tag"},
      {"mismatched end group", "7B 8C 01",
       "failed to decode Protobuf message: unexpected end group tag"},
      {"metadata value not UTF-8", "22 03 12 01 FF",
       "failed to decode Protobuf message: Message.metadata: invalid string value: data is not "
       "UTF-8 encoded"},
      {"identity not UTF-8", "1A 05 0A 03 1A 01 C0",
       "failed to decode Protobuf message: KovaHeader.identity: Publish.header: "
       "Message.message_type: invalid string value: data is not UTF-8 encoded"},
      {"timer settings timeout as bytes", "1A 0A 1A 08 12 06 1A 04 0A 02 0A 00",
       "failed to decode Protobuf message: TimerSettings.timeout: "
       "JoinRequestPayload.timer_settings: "
       "CommandPayload.command_payload_type: Content.content_type: Publish.msg: "
       "Message.message_type: invalid wire type: LengthDelimited (expected Varint)"},
      {"session id as bytes", "1A 04 12 02 1A 00",
       "failed to decode Protobuf message: SessionHeader.session_id: Publish.session: "
       "Message.message_type: invalid wire type: LengthDelimited (expected Varint)"},
      {"session type cut by the end of its record", "1A 05 12 02 08 80 00",
       "failed to decode Protobuf message: SessionHeader.session_type: Publish.session: "
       "Message.message_type: invalid varint"},
      {"message id after an unknown field, as bytes", "1A 06 12 04 38 05 22 00",
       "failed to decode Protobuf message: SessionHeader.message_id: Publish.session: "
       "Message.message_type: invalid wire type: LengthDelimited (expected Varint)"},
      {"session header field number 0", "1A 03 12 01 00",
       "failed to decode Protobuf message: Publish.session: Message.message_type: invalid tag "
       "value: 0"},
      {"surrogate in a string", "2A 07 0A 05 0A 03 ED A0 80",
       "failed to decode Protobuf message: LinkNegotiationPayload.link_id: Link.link_type: "
       "Message.message_type: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Ten-byte keys show two stages. A tenth byte of 02 stands for bit 64 and is refused as a
    // varint, whereas 01 gives a valid number, 2^63, which is refused afterwards because it is too
    // large for a key.
    auto r = decode<Message>(hex_bytes(c.bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(DataPlaneDecoding, RecursionLimit) {
  // Groups nested 100 deep inside an unknown field use up the budget of 100 levels.
  auto nested_groups = [](int n) {
    Bytes b;
    // The starts come first and the ends after them, so the groups sit inside one another instead
    // of side by side. 0x7B is 15 * 8 + 3, and 0x7C is the matching end.
    for (int i = 0; i < n; ++i) b.push_back(0x7B);  // start group 15
    for (int i = 0; i < n; ++i) b.push_back(0x7C);  // end group 15
    return b;
  };
  // 100 levels pass and 101 fail, so the limit is fixed from both sides.
  EXPECT_TRUE(decode<Message>(nested_groups(100)).has_value());
  auto r = decode<Message>(nested_groups(101));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to decode Protobuf message: recursion limit reached");
}

// One stream, in order: each message decoded through the one memo must come out as it does
// when decoded alone (the same value, or the same error).
template <class Stream>
void expect_decoded_as_alone(const Stream& stream, NameMemo& memo) {
  // The memo is not cleared between entries: what one message leaves in it is there for the next,
  // also when that message was refused.
  for (const auto& c : stream) {
    SCOPED_TRACE(c.what);
    const auto alone = decode<Message>(c.bytes);
    // A new target for each message, because merge adds to what its target holds and would
    // otherwise mix in the message before.
    Message through;
    const auto merged = merge(through, c.bytes, memo);
    ASSERT_EQ(merged.has_value(), alone.has_value());
    if (alone)
      EXPECT_EQ(through, *alone);
    else
      EXPECT_EQ(merged.error().text(), alone.error().text());
  }
}

TEST(DataPlaneDecoding, NameMemoGivesWhatDecodingGives) {
  auto publication = [](Name source, Name destination) {
    Message m = test_util::publish_of(CommandPayload{HeartbeatPayload{7}});
    m.get_kova_header_mut().source = std::move(source);
    m.get_kova_header_mut().destination = std::move(destination);
    return encode_to_bytes(m);
  };
  // Two encoded messages in a row decode as one, the second merged over the first. The stream uses
  // this to meet a name where the target already holds one.
  auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Name a = Name::from_strings("org", "ns", "alice");
  const Name b = Name::from_strings("org", "ns", "bob");
  // Same length and same first letters as alice, so a memo that compared by length or by a prefix
  // would give the wrong name.
  const Name a_other_text = Name::from_strings("org", "ns", "alicf");
  Name a_with_id = a;
  // The strings are those of a and the identifier is not, so a match on the text alone would give
  // back the wrong identifier.
  a_with_id.set_id(Id128{9});
  Name not_utf8 = a;
  // Changes the string form and leaves the encoded form as it was. The encoder writes this byte
  // without complaint; the refusal comes when the bytes are read.
  not_utf8.str_name->str_component_2 = "\xC0";
  Name encoded_only;
  // The encoded form of a without its strings: a match on the components must not add the string
  // form that a has.
  encoded_only.name = a.name;
  // One stream, in order: each message decoded through the one memo must come out as it does
  // when decoded alone (the same value, or the same error).
  const struct {
    const char* what;
    Bytes bytes;
  } kStream[] = {
      {"first names", publication(a, b)},
      {"the same names again", publication(a, b)},
      {"the names swapped", publication(b, a)},
      {"one letter differs", publication(a_other_text, b)},
      {"an identifier set", publication(a_with_id, b)},
      {"only the encoded form", publication(encoded_only, a)},
      {"a name that is not UTF-8", publication(not_utf8, b)},
      {"after the failure", publication(a, b)},
      // Fields refused before their bytes are looked at: a header and a name of the wrong wire
      // type, and a name longer than its header.
      {"a header of the wrong wire type", hex_bytes("1A 02 08 05")},
      {"a name of the wrong wire type", hex_bytes("1A 04 0A 02 08 05")},
      {"a name cut short", hex_bytes("1A 04 0A 02 0A 05")},
      {"after the refusals", publication(a, b)},
      {"two headers merged", joined(publication(a, b), publication(b, a_with_id))},
      {"more names than the memo keeps",
       publication(Name::from_strings("o", "n", "1"), Name::from_strings("o", "n", "2"))},
      {"more names than the memo keeps, again",
       publication(Name::from_strings("o", "n", "3"), Name::from_strings("o", "n", "4"))},
      {"the first names once more", publication(a, b)},
      {"names absent", publication(Name{}, Name{})},
  };
  NameMemo memo;
  expect_decoded_as_alone(kStream, memo);
  // A name the target already holds is merged into, as without the memo.
  Message held = decode<Message>(publication(a_with_id, a)).value();
  // The two copies start equal and take the same bytes, one without the memo and one through it. A
  // name already held is merged part by part, so a remembered name may not simply be put in its
  // place.
  Message expected = held;
  ASSERT_TRUE(merge(expected, publication(b, a)).has_value());
  ASSERT_TRUE(merge(held, publication(b, a), memo).has_value());
  EXPECT_EQ(held, expected);
}

// A stream's publications often carry one header again: the memo keeps the last one, and a
// decode through it still gives what decoding alone gives, whatever changed in between.
TEST(DataPlaneDecoding, HeaderMemoGivesWhatDecodingGives) {
  // The callback changes a header that is otherwise the same, so an entry differs from the first
  // header in one known place.
  auto publication = [](auto change) {
    Message m = test_util::publish_of(CommandPayload{HeartbeatPayload{7}});
    KovaHeader& h = m.get_kova_header_mut();
    h.source = Name::from_strings("org", "ns", "alice");
    h.destination = Name::from_strings("org", "ns", "bob");
    // A tag is there from the start, so that changing it, and then leaving it out, is tried
    // against a header already kept.
    h.header_mac = Bytes(32, 0x11);
    h.incoming_conn = 4;
    change(h);
    return encode_to_bytes(m);
  };
  auto same = [](KovaHeader&) {};
  // The identity comes twice in a row because the second time is where a kept header would be
  // used. The first header then returns, to show that the identity did not stay with it.
  const struct {
    const char* what;
    Bytes bytes;
  } kStream[] = {
      {"first header", publication(same)},
      {"the same header again", publication(same)},
      {"another ttl", publication([](KovaHeader& h) { h.ttl = 3; })},
      {"another tag", publication([](KovaHeader& h) { h.header_mac = Bytes(32, 0x22); })},
      {"no tag", publication([](KovaHeader& h) { h.header_mac.reset(); })},
      {"an identity", publication([](KovaHeader& h) { h.identity = "bearer-1"; })},
      {"the same identity again", publication([](KovaHeader& h) { h.identity = "bearer-1"; })},
      {"the first header once more", publication(same)},
      {"a name that is not UTF-8",
       publication([](KovaHeader& h) { h.source->str_name->str_component_0 = "\xC0"; })},
      {"after the failure", publication(same)},
  };
  NameMemo memo;
  expect_decoded_as_alone(kStream, memo);
  // A header that carries an identity, a credential, is never kept.
  KovaHeader with_identity = KovaHeader::create(Name::from_strings("o", "n", "a"),
                                                Name::from_strings("o", "n", "b"), "bearer-2");
  const Bytes bytes = encode_to_bytes(with_identity);
  NameMemo fresh;
  // The memo is called directly here, since a decoded value does not tell whether the header came
  // from the memo or from the bytes.
  fresh.remember_header(bytes, kRecursionLimit, with_identity);
  EXPECT_EQ(fresh.find_header(bytes, kRecursionLimit), nullptr);
  // Nothing but the identity changes between the two attempts, so the identity is what kept the
  // first header out.
  with_identity.identity.clear();
  const Bytes plain = encode_to_bytes(with_identity);
  fresh.remember_header(plain, kRecursionLimit, with_identity);
  ASSERT_NE(fresh.find_header(plain, kRecursionLimit), nullptr);
  EXPECT_EQ(*fresh.find_header(plain, kRecursionLimit), with_identity);
  // A header kept under one depth budget is not handed out under another, because a decode with
  // fewer levels left might fail where the first one passed.
  EXPECT_EQ(fresh.find_header(plain, kRecursionLimit - 1), nullptr);  // another budget
}

// A keyed link's headers differ from one message to the next only in their MAC, the field
// they end with: the memo keeps the last header without its MAC and serves one that adds a MAC
// field alone. A decode through it still gives what decoding alone gives, whatever form the
// MAC takes, and what the memo keeps holds no MAC.
TEST(DataPlaneDecoding, HeaderMemoServesHeadersThatDifferOnlyInTheirMac) {
  // Writes one length-delimited field by hand, which lets the test produce forms that encoding a
  // header does not, such as a MAC given twice.
  auto field = [](std::uint8_t key, const Bytes& value) {
    Bytes out{key};
    // The loop ends from inside, so a length of 0 still writes its one byte. Seven bits go out at
    // a time, with the top bit set while more follow: 200 is 72 + 128, so it becomes C8 (72 with
    // the top bit) and then 01.
    for (std::size_t n = value.size();; n >>= 7) {
      out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      if (n <= 0x7f) break;
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto header = [](auto change) {
    KovaHeader h = KovaHeader::create(Name::from_strings("org", "ns", "alice"),
                                      Name::from_strings("org", "ns", "bob"), "");
    h.fanout = 100;
    h.header_mac = Bytes(32, 0x11);
    change(h);
    return encode_to_bytes(h);
  };
  // A publication around the header bytes given, as they are.
  auto publication = [&](const Bytes& header_bytes) {
    // Takes a finished publish record, removes its header and writes the given bytes in front of
    // the rest: 0a is the header's key in Publish and 1a the key of publish in Message. Without
    // the reset the record would carry two headers, which would merge.
    Publish p =
        std::get<Publish>(test_util::publish_of(CommandPayload{HeartbeatPayload{7}}).message_type);
    p.header.reset();
    return field(0x1a, joined(field(0x0a, header_bytes), encode_to_bytes(p)));
  };
  auto tag = [&](std::uint8_t v, std::size_t len = 32) {
    return header([=](KovaHeader& h) { h.header_mac = Bytes(len, v); });
  };
  const Bytes untagged = header([](KovaHeader& h) { h.header_mac.reset(); });
  const Bytes tagged = tag(0x11);
  // Drops the last byte of the MAC while its length still says 32, so the header breaks at its
  // very end.
  const Bytes cut_short(tagged.begin(), tagged.end() - 1);
  // 5a is the key of field 11, the MAC. This header takes the second MAC, but the bytes in front
  // of that one hold the first, so cutting off the last field does not leave bytes without a MAC.
  const Bytes two_tags = joined(tag(0x11), field(0x5a, Bytes(32, 0x44)));
  // The stream moves between forms that could be confused once the bytes before the last MAC are
  // what is compared: no MAC, an empty or short one, one with a two-byte length, two in a row, and
  // one followed by a signature and so not last.
  const struct {
    const char* what;
    Bytes bytes;
  } kStream[] = {
      {"first tag", publication(tagged)},
      {"another tag", publication(tag(0x22))},
      {"a shorter tag", publication(tag(0x33, 16))},
      {"a tag whose length takes two bytes", publication(tag(0x55, 200))},
      {"a tag after that", publication(tag(0x22))},
      {"no tag", publication(untagged)},
      {"an empty tag", publication(header([](KovaHeader& h) { h.header_mac = Bytes{}; }))},
      {"a tag after none", publication(tag(0x66))},
      {"a second tag field after the first", publication(two_tags)},
      {"the first of the two alone", publication(tagged)},
      {"two tags once more", publication(two_tags)},
      {"one tag after two", publication(tag(0x77))},
      {"two tags again, the last another",
       publication(joined(tag(0x11), field(0x5a, Bytes(32, 0x99))))},
      {"a signature after the tag",
       publication(header([](KovaHeader& h) { h.e2e_header_sig = Bytes(8, 0x01); }))},
      {"a tag once more", publication(tag(0x12))},
      {"a tag cut short", publication(cut_short)},
      {"a tag after the failure", publication(tag(0x13))},
      {"another ttl", publication(header([](KovaHeader& h) { h.ttl = 3; }))},
      {"an identity", publication(header([](KovaHeader& h) { h.identity = "bearer-1"; }))},
      {"the identity with another tag", publication(header([](KovaHeader& h) {
         h.identity = "bearer-1";
         h.header_mac = Bytes(32, 0x88);
       }))},
  };
  NameMemo memo;
  expect_decoded_as_alone(kStream, memo);

  NameMemo fresh;
  const KovaHeader with_mac = decode<KovaHeader>(tagged).value();
  fresh.remember_header(tagged, kRecursionLimit, with_mac);
  EXPECT_EQ(fresh.find_header(tagged, kRecursionLimit), nullptr) << "served only with its MAC";
  std::span<const std::uint8_t> mac;
  // Given a place for the MAC, the lookup succeeds: the kept header comes back without its MAC and
  // the MAC's bytes come separately, so a caller has to put the two together.
  const KovaHeader* kept = fresh.find_header(tagged, kRecursionLimit, &mac);
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->header_mac) << "the memo holds no MAC";
  EXPECT_EQ(Bytes(mac.begin(), mac.end()), *with_mac.header_mac);
  // The 34 bytes cut off are the MAC's key, its one-byte length and its 32 bytes.
  const Bytes bare(tagged.begin(), tagged.end() - 34);  // the header's bytes before its MAC
  EXPECT_EQ(fresh.find_header(bare, kRecursionLimit, &mac), nullptr)
      << "the bytes kept need not decode alone to the header kept";
}

// One link carries many flows, each with its own names and header, interleaved. The memo
// starts small and grows, up to its bound, only when the names and headers it let go come
// back; then it finds each flow's header (whatever MAC follows it) and names, replaces the
// oldest beyond its bound, and never keeps a header that carries an identity.
TEST(DataPlaneDecoding, NameMemoGrowsForALinkOfSeveralFlows) {
  const auto source = [](std::size_t i) {
    return Name::from_strings("org", "ns", "pub-" + std::to_string(i));
  };
  const auto destination = [](std::size_t i) {
    return Name::from_strings("org", "ns", "sub-" + std::to_string(i));
  };
  // The header of flow `i` with a MAC of `tag`; `fanout` tells apart headers of one name pair.
  const auto header = [&](std::size_t i, std::uint8_t tag, std::string identity = "",
                          std::uint32_t fanout = 0) {
    KovaHeader h = KovaHeader::create(source(i), destination(i), std::move(identity));
    h.fanout = fanout;
    h.header_mac = Bytes(32, tag);
    return encode_to_bytes(h);
  };
  constexpr int kDepth = kRecursionLimit - 2;
  // read: what a link's reader does with one header and its names; whether all were found.
  const auto read = [&](NameMemo& memo, const Bytes& bytes) {
    const KovaHeader decoded = decode<KovaHeader>(bytes).value();
    bool found = true;
    std::span<const std::uint8_t> mac;
    if (const KovaHeader* kept = memo.find_header(bytes, kDepth, &mac)) {
      KovaHeader served = *kept;
      served.header_mac.emplace(mac);
      EXPECT_FALSE(kept->header_mac) << "the memo holds no MAC";
      EXPECT_EQ(served, decoded);
    } else {
      found = false;
      memo.remember_header(bytes, kDepth, decoded);
    }
    for (const Name& n : {*decoded.source, *decoded.destination}) {
      const Bytes name_bytes = encode_to_bytes(n);
      if (const Name* kept = memo.find(name_bytes, kDepth - 1)) {
        EXPECT_EQ(*kept, n);
      } else {
        found = false;
        memo.remember(name_bytes, kDepth - 1, n);
      }
    }
    return found;
  };
  const struct {
    const char* what;
    std::size_t flows;
    std::size_t rounds;
    bool one_name_pair;  // every flow carries the same names, in a header of its own
    std::size_t header_room;
    std::size_t name_room;
  } kCases[] = {
      {"one flow", 1, 40, false, 1, NameMemo::kFewNames},
      {"a client's commands, each met once", 60, 1, false, 1, NameMemo::kFewNames},
      {"a client's commands, one name pair, a header each", 60, 1, true, 1, NameMemo::kFewNames},
      {"two flows", 2, 40, false, 4, NameMemo::kFewNames},
      {"eight flows", 8, 10, false, NameMemo::kMostHeaders, NameMemo::kMostNames},
      {"more names than it keeps", 12, 10, false, NameMemo::kMostHeaders, NameMemo::kMostNames},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    NameMemo memo;
    bool last_round_found = true;
    for (std::size_t r = 0; r < c.rounds; ++r) {
      last_round_found = true;
      for (std::size_t i = 0; i < c.flows; ++i) {
        const auto tag = static_cast<std::uint8_t>(r + 1);
        const Bytes bytes =
            c.one_name_pair ? header(0, tag, "", static_cast<std::uint32_t>(i)) : header(i, tag);
        if (!read(memo, bytes)) last_round_found = false;
      }
    }
    EXPECT_EQ(memo.header_room(), c.header_room);
    EXPECT_EQ(memo.name_room(), c.name_room);
    // Once grown, a round finds all its flows when they fit.
    if (c.rounds > 1 && c.flows <= c.header_room && 2 * c.flows <= c.name_room) {
      EXPECT_TRUE(last_round_found);
    }
  }

  // Grown to its bound by eight flows, then filled by others, in order.
  NameMemo memo;
  for (std::uint8_t r = 1; r <= 10; ++r)
    for (std::size_t i = 0; i < 8; ++i) read(memo, header(i, r));
  ASSERT_EQ(memo.header_room(), NameMemo::kMostHeaders);
  const std::size_t first = 100;
  for (std::size_t i = first; i < first + NameMemo::kMostHeaders; ++i) read(memo, header(i, 1));
  // found: flow i's header with MAC `tag` is served (and only with a MAC, with its own budget).
  const auto found = [&](std::size_t i, std::uint8_t tag) {
    const Bytes bytes = header(i, tag);
    std::span<const std::uint8_t> mac;
    if (memo.find_header(bytes, kDepth, &mac) == nullptr) return false;
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), Bytes(32, tag));
    EXPECT_EQ(memo.find_header(bytes, kDepth), nullptr) << "served only with its MAC";
    EXPECT_EQ(memo.find_header(bytes, kDepth - 1, &mac), nullptr) << "another budget";
    return true;
  };
  for (std::uint8_t tag : {2, 3})
    for (std::size_t k = 0; k < NameMemo::kMostHeaders; ++k) {
      const std::size_t i = tag == 2 ? first + k : first + NameMemo::kMostHeaders - 1 - k;
      EXPECT_TRUE(found(i, tag)) << "flow " << i;
    }
  // A header with an identity is never kept, and displaces none.
  const Bytes with_identity = header(first, 1, "bearer-1");
  memo.remember_header(with_identity, kDepth, decode<KovaHeader>(with_identity).value());
  std::span<const std::uint8_t> mac;
  EXPECT_EQ(memo.find_header(with_identity, kDepth, &mac), nullptr);
  for (std::size_t k = 0; k < NameMemo::kMostHeaders; ++k) EXPECT_TRUE(found(first + k, 4));
  // One more than it keeps replaces the oldest, and only that one; it grows no further.
  read(memo, header(first + NameMemo::kMostHeaders, 1));
  EXPECT_FALSE(found(first, 5));
  for (std::size_t k = 1; k <= NameMemo::kMostHeaders; ++k) EXPECT_TRUE(found(first + k, 5));
  EXPECT_EQ(memo.header_room(), NameMemo::kMostHeaders);

  // A mixed stream of publications over one link: flows interleaved, more flows than the memo
  // keeps, headers with an identity, without a MAC, with another ttl or a name that is not
  // UTF-8. Decoding through it gives what decoding alone gives, before and after it grew.
  const auto publication = [&](std::size_t i, std::uint8_t tag, auto change) {
    Message m = test_util::publish_of(CommandPayload{HeartbeatPayload{7}});
    KovaHeader& h = m.get_kova_header_mut();
    h.source = source(i);
    h.destination = destination(i);
    h.header_mac = Bytes(32, tag);
    change(h);
    return encode_to_bytes(m);
  };
  const auto same = [](KovaHeader&) {};
  struct Case {
    std::string what;
    Bytes bytes;
  };
  std::vector<Case> stream;
  const std::function<void(KovaHeader&)> kOdd[] = {
      [](KovaHeader& h) { h.identity = "bearer-1"; },
      [](KovaHeader& h) {
        h.identity = "bearer-1";
        h.header_mac = Bytes(32, 0x88);
      },
      [](KovaHeader& h) { h.header_mac.reset(); },
      [](KovaHeader& h) { h.ttl = 3; },
      [](KovaHeader& h) { h.source->str_name->str_component_0 = "\xC0"; },
  };
  for (std::uint8_t round = 1; round <= 12; ++round) {
    const std::size_t flows = round < 10 ? 8 : NameMemo::kMostHeaders + 2;
    for (std::size_t i = 0; i < flows; ++i) {
      const std::string what = "flow " + std::to_string(i) + " round " + std::to_string(round);
      stream.push_back({what, publication(i, round, same)});
      if (i % 3 == 0) {
        const auto& odd = kOdd[(i + round) % std::size(kOdd)];
        stream.push_back({what + ", an odd header", publication(i, round, odd)});
      }
    }
  }
  NameMemo link;
  expect_decoded_as_alone(stream, link);
  EXPECT_EQ(link.header_room(), NameMemo::kMostHeaders);
}

TEST(DataPlaneEncoding, EncodeIntoChecksCapacity) {
  Message link;
  link.message_type = Link{};
  // 0xEE marks the byte, so a write made before the capacity check would be seen.
  std::uint8_t small[1] = {0xEE};
  auto r = encode_into(link, std::span<std::uint8_t>(small));
  ASSERT_FALSE(r.has_value());
  // An empty link takes the 2 bytes 2A 00 and there is room for 1; the error gives both numbers.
  EXPECT_EQ(r.error().required, 2u);
  EXPECT_EQ(r.error().remaining, 1u);
  EXPECT_EQ(small[0], 0xEE);  // nothing written
  std::uint8_t room[4] = {};
  auto ok = encode_into(link, std::span<std::uint8_t>(room));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2u);
  EXPECT_EQ(room[0], 0x2A);

  // encode appends to what the buffer already holds.
  Bytes out{0x01};
  // Unlike encode_into, which writes from the start of fixed room, encode makes its buffer grow:
  // 01 stays in front and the link follows.
  encode(link, out);
  EXPECT_EQ(hex(out), "01 2A 00");
}

TEST(DataPlaneEncoding, SizedEncodingWritesWhatEncodeWrites) {
  Message publish = test_util::publish_of(CommandPayload{HeartbeatPayload{300}});
  publish.get_kova_header_mut().source = Name::from_strings("org", "ns", "sender");
  publish.get_kova_header_mut().destination =
      Name::from_strings("org", "ns", "a-longer-agent-name");
  publish.get_kova_header_mut().header_mac = Bytes(32, 0xAB);
  publish.metadata["key"] = std::string(300, 'v');  // a length prefix of two bytes
  Message link;
  link.message_type = Link{};
  const struct {
    const char* what;
    Message msg;
  } kCases[] = {{"publication with names and metadata", publish}, {"link", link}, {"empty", {}}};
  for (const auto& c : kCases) {
    const Bytes expected = encode_to_bytes(c.msg);
    // Measuring and writing are two steps: construction yields the size, write_to the bytes. Other
    // encodings, one of them a second SizedEncoding, are made between the two steps, to show that
    // live measures do not disturb each other.
    const SizedEncoding<Message> sized(c.msg);
    ASSERT_EQ(sized.size(), expected.size()) << c.what;
    // Other encodings on the thread while it lives leave its measure alone.
    EXPECT_EQ(encode_to_bytes(publish).size(), encoded_len(publish)) << c.what;
    {
      const SizedEncoding<Message> inner(publish);
      Bytes inner_out(inner.size());
      ASSERT_TRUE(inner.write_to(inner_out).has_value()) << c.what;
      EXPECT_EQ(inner_out, encode_to_bytes(publish)) << c.what;
    }
    Bytes out(sized.size() + 1, 0xEE);
    auto n = sized.write_to(out);
    ASSERT_TRUE(n.has_value()) << c.what;
    EXPECT_EQ(*n, expected.size()) << c.what;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected) << c.what;
    EXPECT_EQ(out.back(), 0xEE) << c.what;  // nothing past the body
  }

  // Too little room: the error of encode_into, and nothing written.
  const SizedEncoding<Message> sized(publish);
  Bytes small(sized.size() - 1, 0xEE);
  auto r = sized.write_to(small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().required, sized.size());
  EXPECT_EQ(r.error().remaining, sized.size() - 1);
  EXPECT_EQ(small, Bytes(sized.size() - 1, 0xEE));
}

// One message of a stream written through the stream's NameEncodings: the bytes encode writes,
// which the stream's reader, with its memo, reads back as the message.
void expect_stream_writes_encoding(const Message& msg, NameEncodings& names, NameMemo& memo) {
  const Bytes expected = encode_to_bytes(msg);
  const SizedEncoding<Message> sized(msg, names);
  ASSERT_EQ(sized.size(), expected.size());
  Bytes out(sized.size());
  ASSERT_TRUE(sized.write_to(out).has_value());
  EXPECT_EQ(hex(out), hex(expected));
  Message back;
  // The writer's names and the reader's memo go through the same stream side by side, so a body
  // written from kept names is also read with names already remembered.
  ASSERT_TRUE(merge(back, out, memo).has_value());
  EXPECT_EQ(back, msg);
}

TEST(DataPlaneEncoding, NameEncodingsWriteWhatEncodeWrites) {
  auto publication = [](const Name& source, const Name& destination, CommandPayload cmd) {
    Message m = test_util::publish_of(std::move(cmd));
    m.get_kova_header_mut().source = source;
    m.get_kova_header_mut().destination = destination;
    return m;
  };
  const Name a = Name::from_strings("org", "ns", "alice");
  const Name b = Name::from_strings("org", "ns", "bob");
  Name a_with_id = a;
  a_with_id.set_id(Id128{9});
  Name long_text = Name::from_strings("org", "ns", std::string(200, 'x'));  // two-byte length
  std::vector<Name> many;
  // Seven short names, which with source and destination make nine in one message. They are there
  // to push out what was kept, before the first names return.
  for (int i = 0; i < 7; ++i) many.push_back(Name::from_strings("o", "n", std::to_string(i)));
  const HeartbeatPayload beat{1};
  // One stream, in order, through one NameEncodings: every body as encode writes it.
  const struct {
    const char* what;
    Message msg;
  } kStream[] = {
      {"first names", publication(a, b, {beat})},
      {"the same names again", publication(a, b, {beat})},
      {"one name twice", publication(a, a, {beat})},
      {"an identifier set", publication(a_with_id, a, {beat})},
      {"a long name", publication(long_text, b, {beat})},
      {"more names in one message than are kept", publication(a, b, {GroupClosePayload{many}})},
      {"the first names once more", publication(a, b, {beat})},
      {"names absent", publication(Name{}, Name{}, {beat})},
      {"no names at all", Message{}},
  };
  NameEncodings names;
  NameMemo memo;
  for (const auto& c : kStream) {
    SCOPED_TRACE(c.what);
    expect_stream_writes_encoding(c.msg, names, memo);
    // An encoding without the names in between leaves the stream's alone.
    EXPECT_EQ(encode_to_bytes(publication(b, a, {GroupClosePayload{many}})).size(),
              encoded_len(publication(b, a, {GroupClosePayload{many}})));
  }
}

// A stream that meets its kept header's names (or a kept name) again in boxes of their own, as a
// link reader's decode hands them on, writes what encode writes and keeps the boxes it met last:
// the next message decoded into those boxes is then found equal by its boxes, not its texts.
TEST(DataPlaneEncoding, KeptNamesTakeTheBoxesMetLast) {
  auto publication = [](const char* source, const char* destination, CommandPayload cmd) {
    Message m = test_util::publish_of(std::move(cmd));
    m.get_kova_header_mut().source = Name::from_strings("org", "ns", source);
    m.get_kova_header_mut().destination = Name::from_strings("org", "ns", destination);
    m.get_kova_header_mut().header_mac = Bytes(32, 0x11);
    return m;
  };
  std::vector<Name> group;
  for (const char* n : {"carol", "dave"}) group.push_back(Name::from_strings("o", "n", n));
  NameEncodings names;
  NameMemo memo;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Built anew each round: equal texts in boxes of their own.
    const Message msg = publication("alice", "bob", {HeartbeatPayload{1}});
    expect_stream_writes_encoding(msg, names, memo);
    const KovaHeader& h = msg.get_kova_header();
    ASSERT_NE(names.header(), nullptr);
    EXPECT_TRUE(names.header()->header.source->str_name.shares(h.source->str_name));
    EXPECT_TRUE(names.header()->header.destination->str_name.shares(h.destination->str_name));
    std::vector<Name> again = group;
    for (Name& n : again) n = Name::from_strings("o", "n", n.string_components()[2]);
    const Message close = publication("alice", "bob", {GroupClosePayload{again}});
    expect_stream_writes_encoding(close, names, memo);
    for (const Name& n : again) {
      const int at = names.find(n);
      ASSERT_GE(at, 0);
      EXPECT_TRUE(names.at(at).name.str_name.shares(n.str_name)) << n.to_string();
    }
  }
}

// A stream's routing headers are written from the one it kept when only their MACs differ: each
// body is what encode writes, whatever changes from one header to the next, and a header that
// carries a credential is never kept.
TEST(DataPlaneEncoding, KeptHeadersWriteWhatEncodeWrites) {
  const Name a = Name::from_strings("org", "ns", "alice");
  const Name b = Name::from_strings("org", "ns", "bob");
  Name a_with_id = a;
  a_with_id.set_id(Id128{9});
  auto publication = [&](auto change) {
    Message m = test_util::publish_of({HeartbeatPayload{1}});
    KovaHeader& h = m.get_kova_header_mut();
    h.source = a;
    h.destination = b;
    h.header_mac = Bytes(32, 0x11);
    change(h);
    return m;
  };
  // Gives a change that sets just the MAC, to n copies of fill. With n = 200 its length needs two
  // bytes, and with n = 0 the MAC is present but empty.
  auto mac = [](std::uint8_t fill, std::size_t n) {
    return [=](KovaHeader& h) { h.header_mac = Bytes(n, fill); };
  };
  // Entries that change another field matter as much as those that change the MAC: if the
  // comparison with the kept header missed a field, the body would go out with the old value and
  // differ from the plain encoding.
  const struct {
    const char* what;
    Message msg;
  } kStream[] = {
      {"first header", publication(mac(0x11, 32))},
      {"another MAC", publication(mac(0x22, 32))},
      {"no MAC", publication([](KovaHeader& h) { h.header_mac.reset(); })},
      {"an empty MAC", publication(mac(0, 0))},
      {"a MAC with a two-byte length", publication(mac(0x33, 200))},
      {"ttl lowered", publication([](KovaHeader& h) { h.ttl = 7; })},
      {"routing hints", publication([](KovaHeader& h) {
         h.recv_from = 3;
         h.forward_to = 4;
         h.incoming_conn = 5;
         h.error = false;
       })},
      {"fanout", publication([](KovaHeader& h) { h.fanout = 100; })},
      {"version", publication([](KovaHeader& h) { h.version = "2.3.1"; })},
      {"an identifier set", publication([&](KovaHeader& h) { h.source = a_with_id; })},
      {"names swapped", publication([&](KovaHeader& h) { std::swap(h.source, h.destination); })},
      {"no destination", publication([](KovaHeader& h) { h.destination.reset(); })},
      {"an identity", publication([](KovaHeader& h) { h.identity = "token"; })},
      {"an end-to-end signature", publication([](KovaHeader& h) { h.e2e_header_sig = Bytes{7}; })},
      {"an empty end-to-end signature",
       publication([](KovaHeader& h) { h.e2e_header_sig = Bytes{}; })},
      {"the first header once more", publication(mac(0x44, 32))},
      {"a subscription",
       [&] {
         Message m = test_util::publish_of({});
         // The header is copied into the Subscribe before the assignment replaces the publication
         // it is read from. The next line then reaches the header in its new place.
         m.message_type = Subscribe{m.get_kova_header(), 3};
         m.get_kova_header_mut().header_mac = Bytes(32, 0x55);
         return m;
       }()},
  };
  NameEncodings names;
  NameMemo memo;
  for (const auto& c : kStream) {
    SCOPED_TRACE(c.what);
    expect_stream_writes_encoding(c.msg, names, memo);
    // Whether a header is kept at this point is not asserted, so the pointer may be null. If there
    // is one, it must hold neither an identity nor a MAC.
    if (const auto* kept = names.header()) {
      EXPECT_TRUE(kept->header.identity.empty()) << "a credential kept";
      EXPECT_FALSE(kept->header.header_mac) << "a MAC kept";
    }
  }
}

// A shared content is written from its one encoding: every way of encoding a message writes the
// bytes it writes with the content held, and the copies of the message share that encoding.
TEST(DataPlaneEncoding, SharedContentWritesWhatHeldContentWrites) {
  // Gives the cases names and metadata, so that there is something on both sides of the content
  // and a wrong content length would shift what follows it.
  auto named = [](Message m) {
    m.get_kova_header_mut().source = Name::from_strings("org", "ns", "sender");
    m.get_kova_header_mut().destination = Name::from_strings("org", "ns", "receiver");
    m.metadata["key"] = "value";
    return m;
  };
  Message app = named(test_util::publish_of({}));
  app.set_payload(ApplicationPayload::create("text", Bytes(1024, 0x5A)).as_content());
  Message long_type = named(test_util::publish_of({}));  // a body with a two-byte length
  long_type.set_payload(
      ApplicationPayload::create(std::string(300, 't'), Bytes{1, 2, 3}).as_content());
  Message none = named(test_util::publish_of({}));
  // Takes the content away entirely, which differs from the empty content of another case: here
  // there is nothing to share, and the encoding pointer checked below must be null.
  std::get<Publish>(none.message_type).msg.reset();
  const struct {
    const char* what;
    Message msg;
  } kCases[] = {
      {"application payload", app},
      {"long payload type", long_type},
      {"command payload with names", named(test_util::publish_of(CommandPayload{GroupClosePayload{
                                         {Name::from_strings("org", "ns", "sender"), Name{}}}}))},
      {"empty content", named(test_util::publish_of({}))},
      {"no content", none},
  };
  NameEncodings names;  // one stream through which the held and the shared forms go in turn
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes held = encode_to_bytes(c.msg);
    Message shared = c.msg;
    shared.share_payload();
    EXPECT_EQ(shared.get_payload().encoding() != nullptr, c.msg.get_payload().has_value());
    EXPECT_EQ(shared, c.msg);
    EXPECT_EQ(to_text(shared), to_text(c.msg));
    const Message copy = shared;
    // Compares addresses, not bytes, so for a message with content it shows that the copy did not
    // encode that content again.
    EXPECT_EQ(copy.get_payload().encoding(), shared.get_payload().encoding()) << "one encoding";
    EXPECT_EQ(hex(encode_to_bytes(copy)), hex(held));
    EXPECT_EQ(encoded_len(copy), held.size());
    // The held form and the shared one go through the same NameEncodings one after the other, so
    // what the first leaves behind must suit the second. One of the cases has names inside its
    // content as well.
    for (const Message* m : {&c.msg, &copy}) {
      const SizedEncoding<Message> sized(*m, names);
      Bytes out(sized.size());
      ASSERT_TRUE(sized.write_to(out).has_value());
      EXPECT_EQ(hex(out), hex(held));
    }
    auto back = decode<Message>(held);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Equality looks at the value, not at how it is held: a decoded message with a content of its
    // own equals one whose content is shared.
    EXPECT_EQ(*back, copy);
    EXPECT_FALSE(back->get_payload().encoding()) << "a decoded content is its own";
  }
}

TEST(DataPlaneValues, ASharedContentIsCopiedOnChange) {
  Message m = test_util::publish_of({});
  m.set_payload(ApplicationPayload::create("text", Bytes{1, 2, 3}).as_content());
  m.share_payload();
  const Bytes* encoding = m.get_payload().encoding();
  ASSERT_NE(encoding, nullptr);
  m.share_payload();
  EXPECT_EQ(m.get_payload().encoding(), encoding) << "shared once";
  Message copy = m;
  // Reaching the content through the non-const message is what separates this copy from m. The
  // reference is to the copy's own value, so the push_back below does not touch m.
  auto& blob =
      std::get<ApplicationPayload>(std::get<Publish>(copy.message_type).msg->content_type).blob;
  // The encoding made earlier no longer fits the changed blob, so it has to go with the change;
  // written from it, the message would carry three bytes instead of four.
  blob.push_back(4);
  EXPECT_EQ(copy.get_payload().encoding(), nullptr) << "the changed copy holds its own";
  EXPECT_EQ(std::get<ApplicationPayload>(m.get_payload()->content_type).blob, (Bytes{1, 2, 3}));
  EXPECT_EQ(m.get_payload().encoding(), encoding) << "the others keep what they shared";
  EXPECT_NE(copy, m);
  auto back = decode<Message>(encode_to_bytes(copy));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ApplicationPayload>(back->get_payload()->content_type).blob,
            (Bytes{1, 2, 3, 4}));
  // The last holder changes the content in place of copying it.
  Message last = std::move(m);
  // The copy took a value of its own above and m has been moved from, so last is the one holder
  // left. The blob's address is read here through get_payload and must be the same once the
  // content has been reached for a change.
  const std::uint8_t* bytes =
      std::get<ApplicationPayload>(last.get_payload()->content_type).blob.data();
  EXPECT_EQ(std::get<ApplicationPayload>(std::get<Publish>(last.message_type).msg->content_type)
                .blob.data(),
            bytes);
  std::get<Publish>(last.message_type).msg = Content{};
  EXPECT_EQ(last.get_payload(), Content{});
  EXPECT_EQ(last.get_payload().encoding(), nullptr);
}

TEST(DataPlaneValues, CopiesAreIndependent) {
  Message m = test_util::publish_of(CommandPayload{HeartbeatPayload{1}});
  m.get_kova_header_mut().header_mac = Bytes{1, 2};
  m.metadata["a"] = "b";
  Message copy = m;
  // The changes touch the parts a copy could share by mistake: a plain header field, the MAC and
  // the metadata.
  copy.get_kova_header_mut().ttl = 1;
  copy.get_kova_header_mut().header_mac = Bytes{1, 2, 3};
  copy.metadata["a"] = "c";
  EXPECT_EQ(m.get_ttl(), 8u);
  EXPECT_EQ(*m.get_kova_header().header_mac, (Bytes{1, 2}));
  EXPECT_EQ(m.metadata.at("a"), "b");
}

// A tag is held in place up to MacTag::kInline bytes and on the heap beyond: at every length
// either side of that bound a header's tag keeps its bytes through encoding, copies, moves and
// assignment over a tag of any other length, and compares by its bytes.
TEST(DataPlaneValues, MacTagsKeepTheirBytesAtEveryLength) {
  // The lengths one below, at and one above the bound are joined by 0, 1 and 200, whose length
  // takes two bytes on the wire.
  const std::size_t kLengths[] = {0,  1, MacTag::kInline - 1, MacTag::kInline, MacTag::kInline + 1,
                                  200};
  auto bytes_of = [](std::size_t len, std::uint8_t seed) {
    Bytes b(len);
    // Bytes that count up from a seed make their position visible, so a shifted or partly copied
    // tag differs. The seeds 1, 7 and 9 keep tags of equal length apart, unless they are empty.
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
  };
  for (const std::size_t len : kLengths) {
    SCOPED_TRACE(len);
    const Bytes want = bytes_of(len, 1);
    KovaHeader h = KovaHeader::create(Name::from_strings("org", "ns", "alice"),
                                      Name::from_strings("org", "ns", "bob"), "");
    h.header_mac = want;
    const auto back = decode<KovaHeader>(encode_to_bytes(h));
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->header_mac) << "an empty tag is present";
    EXPECT_EQ(*back->header_mac, want);
    EXPECT_EQ(*back, h);

    MacTag copy = *h.header_mac;
    EXPECT_EQ(copy, want);
    const MacTag moved = std::move(copy);
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(copy.empty()) << "a move leaves the tag it took from empty";  // NOLINT
    // Six lengths against six give 36 pairs, so the assignments go from in place to the heap, from
    // the heap to in place and between two of a kind, where a stale size or buffer would show.
    for (const std::size_t other : kLengths) {
      SCOPED_TRACE(other);
      MacTag t(bytes_of(other, 7));
      t = moved;
      EXPECT_EQ(t, want) << "copied over";
      MacTag u(bytes_of(other, 7));
      u = MacTag(want);
      EXPECT_EQ(u, want) << "moved over";
      u.assign(bytes_of(other, 9));
      EXPECT_EQ(u, bytes_of(other, 9)) << "assigned over";
    }
    MacTag own(want);
    // Source and destination are the same memory here, so an assign that released or overwrote its
    // buffer before copying would lose the bytes.
    own.assign(own.view());
    EXPECT_EQ(own, want) << "its own bytes";
    // The source now starts inside the destination, so the two can overlap without being equal.
    // For length 200 the tag becomes its bytes 100 to 199; for length 1, len / 2 is 0 and the tag
    // stays whole.
    own.assign(own.view().subspan(len / 2));
    EXPECT_EQ(own, Bytes(want.begin() + static_cast<std::ptrdiff_t>(len / 2), want.end()))
        << "the back half of its own bytes";
    // One byte longer with the same start, so the length has to take part in the comparison.
    EXPECT_NE(MacTag(bytes_of(len + 1, 1)), want);
    // An empty tag has no last byte to change, hence the guard. Flipping the lowest bit of the
    // last byte checks that the comparison reaches the end.
    if (len != 0) {
      Bytes changed = want;
      changed.back() ^= 1;
      EXPECT_NE(MacTag(changed), want);
    }
  }
}

TEST(DataPlaneDecoding, MetadataEntries) {
  // Each entry's key and value as a peer may send them: in either order, missing, repeated
  // (the last wins), beside unknown fields, longer than a short string holds, not ASCII.
  const std::string kLong(40, 'x');
  // The entry's length 84 is 2 + 40 for the key and 2 + 40 for the value. It stays below 128, so
  // one byte holds it.
  Bytes long_entry = {0x22, 84, 0x0A, 40};
  long_entry.insert(long_entry.end(), kLong.begin(), kLong.end());
  long_entry.insert(long_entry.end(), {0x12, 40});
  long_entry.insert(long_entry.end(), kLong.begin(), kLong.end());
  const struct {
    const char* what;
    Bytes bytes;
    // An absent key or value reads as empty and the entry still counts, so a lone value lands
    // under the empty key. When a later entry for a key has no value, the empty text replaces the
    // earlier one.
    MetadataMap want;
  } kCases[] = {
      {"key then value", hex_bytes("22 06 0A 01 6B 12 01 76"), {{"k", "v"}}},
      {"value then key", hex_bytes("22 06 12 01 76 0A 01 6B"), {{"k", "v"}}},
      {"key only", hex_bytes("22 03 0A 01 6B"), {{"k", ""}}},
      {"value only", hex_bytes("22 03 12 01 76"), {{"", "v"}}},
      {"empty entry", hex_bytes("22 00"), {{"", ""}}},
      {"key twice", hex_bytes("22 09 0A 01 61 0A 01 6B 12 01 76"), {{"k", "v"}}},
      {"value twice", hex_bytes("22 09 0A 01 6B 12 01 61 12 01 76"), {{"k", "v"}}},
      {"unknown fields inside",
       hex_bytes("22 0D 18 07 0A 01 6B 25 01 02 03 04 12 01 76"),
       {{"k", "v"}}},
      {"two keys",
       hex_bytes("22 06 0A 01 61 12 01 31 22 06 0A 01 62 12 01 32"),
       {{"a", "1"}, {"b", "2"}}},
      {"one key twice, the later entry without a value",
       hex_bytes("22 06 0A 01 6B 12 01 31 22 03 0A 01 6B"),
       {{"k", ""}}},
      {"not ASCII", hex_bytes("22 09 0A 02 C3 A9 12 03 E2 82 AC"), {{"\xC3\xA9", "\xE2\x82\xAC"}}},
      {"long key and value", long_entry, {{kLong, kLong}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto m = decode<Message>(c.bytes);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->metadata, c.want);
    // What was decoded encodes to what decodes to the same again.
    EXPECT_EQ(decode<Message>(encode_to_bytes(*m)).value(), *m);
  }

  // A key already held takes the value that arrives, whatever its length.
  Message held;
  held.metadata = {{"k", kLong}, {"j", "1"}};
  ASSERT_TRUE(merge(held, hex_bytes("22 06 0A 01 6B 12 01 76")));
  // The other key, j, is left alone: merging replaces by key and does not clear the map.
  EXPECT_EQ(held.metadata, (MetadataMap{{"k", "v"}, {"j", "1"}}));
  held.metadata = {{kLong, "1"}};
  ASSERT_TRUE(merge(held, long_entry));
  EXPECT_EQ(held.metadata, (MetadataMap{{kLong, kLong}}));

  const struct {
    const char* what;
    const char* bytes;
    // Problems inside an entry are named by Message.metadata alone, without saying whether the key
    // or the value is at fault. The value lengths 05 and 02 both pass the end of their entry, but
    // the first also passes the end of the input, and so the errors differ.
    const char* text;
  } kRefused[] = {
      {"key not UTF-8", "22 03 0A 01 FF",
       "failed to decode Protobuf message: Message.metadata: invalid string value: data is not "
       "UTF-8 encoded"},
      {"key as a varint", "22 02 08 01",
       "failed to decode Protobuf message: Message.metadata: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"value as fixed32", "22 05 15 01 02 03 04",
       "failed to decode Protobuf message: Message.metadata: invalid wire type: ThirtyTwoBit "
       "(expected LengthDelimited)"},
      {"value past its entry", "22 03 12 05 76",
       "failed to decode Protobuf message: Message.metadata: buffer underflow"},
      {"value past its entry, more input after", "22 03 12 02 76 00",
       "failed to decode Protobuf message: Message.metadata: delimited length exceeded"},
      {"entry as a varint", "20 01",
       "failed to decode Protobuf message: Message.metadata: invalid wire type: Varint (expected "
       "LengthDelimited)"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    auto m = decode<Message>(hex_bytes(c.bytes));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), c.text);
  }
}

TEST(DataPlaneDecoding, OptionalFieldsTakeTheirLastOccurrence) {
  // Optional scalars of a header met more than once, merged into a header that may hold them
  // already: the last occurrence is kept, and a failed read leaves the field as it was.
  KovaHeader with;
  with.header_mac = Bytes{1, 2, 3, 4};
  with.recv_from = 7;
  with.error = true;
  const KovaHeader without;
  const struct {
    const char* what;
    // Refers to one of the two headers above. The loop copies it before merging, so a case does
    // not see what an earlier one did.
    const KovaHeader& into;
    const char* bytes;
    bool ok;
    // Tells an absent MAC from an empty one: after 5A 00 it is present with no bytes, while after
    // a failed read into a header without one it must still be absent, not an empty leftover.
    std::optional<Bytes> mac;
    // In 38 00 50 00 38 05 the hint is set to 0 and then to 5, with the error flag in between, so
    // the two occurrences need not stand side by side.
    std::optional<std::uint64_t> recv_from;
    std::optional<bool> error;
  } kCases[] = {
      {"mac twice", without, "5A 01 AA 5A 02 BB CC", true, Bytes{0xBB, 0xCC}, {}, {}},
      {"mac over one held", with, "5A 01 09", true, Bytes{9}, 7, true},
      {"empty mac over one held", with, "5A 00", true, Bytes{}, 7, true},
      {"hints and error again", with, "38 00 50 00 38 05", true, Bytes{1, 2, 3, 4}, 5, false},
      {"mac cut short, none held", without, "5A 05 01", false, {}, {}, {}},
      {"mac cut short over one held", with, "5A 05 01", false, Bytes{1, 2, 3, 4}, 7, true},
      {"mac as a varint over one held", with, "58 01", false, Bytes{1, 2, 3, 4}, 7, true},
      {"hint cut short over one held", with, "38 80", false, Bytes{1, 2, 3, 4}, 7, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    KovaHeader h = c.into;
    // merge reads over what its target holds, so the outcome depends on the header copied above as
    // well as on the bytes. The fields are then checked after failures too.
    auto r = merge(h, hex_bytes(c.bytes));
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(h.header_mac, c.mac);
    EXPECT_EQ(h.recv_from, c.recv_from);
    EXPECT_EQ(h.error, c.error);
  }
  // Optional texts and bytes of other records, given twice.
  auto link = decode_ok<LinkNegotiationPayload>("42 01 01 42 02 02 03");
  EXPECT_EQ(link.link_kem_payload, (Bytes{2, 3}));
  auto reply = decode_ok<JoinReplyPayload>("0A 01 01 0A 00");
  EXPECT_EQ(reply.key_package, Bytes{});
}

TEST(DataPlaneDecoding, TextFieldsTakeTheirLastOccurrence) {
  // A text read over one the record holds already, from a decode or from an earlier occurrence:
  // longer and shorter than a short string holds, either way round, and emptied. A failed read
  // leaves what was there.
  const std::string kLong(40, 'x');
  // Writes field 1 with a one-byte length; the longest text passed in has 40 characters, so the
  // cast loses nothing.
  auto field = [](const std::string& t) {
    Bytes b = {0x0A, static_cast<std::uint8_t>(t.size())};
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  // Joins occurrences of the field into one input, so that the second is read over what the first
  // left within the same call.
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const struct {
    const char* what;
    // Starting texts of 0, 3, 40 and 42 characters meet shorter and longer ones, so a text has to
    // grow, shrink or stay long. Characters left over from the old text would show in the
    // comparison.
    std::string held;
    Bytes bytes;
    bool ok;
    std::string want;
  } kCases[] = {
      {"short over short", "abc", field("de"), true, "de"},
      {"long over short", "abc", field(kLong), true, kLong},
      {"short over long", kLong, field("q"), true, "q"},
      {"long over long", kLong + "yy", field(kLong), true, kLong},
      {"empty over long", kLong, field(""), true, ""},
      {"long then short", "", cat({field(kLong), field("z")}), true, "z"},
      {"short then long", "", cat({field("z"), field(kLong)}), true, kLong},
      {"not UTF-8 over long", kLong, hex_bytes("0A 01 FF"), false, kLong},
      {"cut short over short", "abc", hex_bytes("0A 05 61"), false, "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ApplicationPayload p;
    p.payload_type = c.held;
    auto r = merge(p, c.bytes);
    EXPECT_EQ(r.has_value(), c.ok);
    // For the refused inputs want repeats held, so the new text has to be checked before the old
    // one is given up. FF comes with a length that fits, while 0A 05 61 declares five bytes where
    // one is left.
    EXPECT_EQ(p.payload_type, c.want);
  }
}

TEST(DataPlaneEncoding, RoundTripsOfEveryKind) {
  // Every message kind and command payload, with edge values: zero and largest numbers,
  // optionals present at their zero value, empty and long texts, non-ASCII text, metadata.
  const std::string kLong(300, 'n');
  Name full = Name::from_strings("org", "ns", kLong);
  // The identifiers lie at two edges: 0 here and, for the other name, the value just below
  // kNullId.
  full.set_id(Id128{0});
  Name highest = encoded_name(~0ull, ~0ull, ~0ull);
  highest.set_id(kNullId - 1);
  KovaHeader edge = KovaHeader::create(full, highest, "ident\xC3\xA9");
  // ~0u takes five varint bytes and ~0ull ten. A ttl of 0 is left out of the bytes and has to come
  // back as 0, while recv_from, error and the MAC are present with zero or empty values and must
  // come back present.
  edge.fanout = ~0u;
  edge.ttl = 0;
  edge.recv_from = 0;
  edge.forward_to = ~0ull;
  edge.incoming_conn = 1;
  edge.error = false;
  edge.header_mac = Bytes{};
  edge.e2e_header_sig = Bytes(64, 0xFF);
  auto publication = [&](ContentType content) {
    // The contents share one edge header and session, so when a single case fails the cause lies
    // in its content.
    Publish p{edge, SessionHeader{SessionType::Multicast, SessionMessageType::GroupUpdate, ~0u, 0},
              Content{std::move(content)}};
    Message m;
    m.message_type = std::move(p);
    // The entry with empty key and value must not be lost, and the 300-character texts need
    // two-byte lengths, both for themselves and for the entry around them.
    m.metadata = {{"", ""}, {"k", kLong}, {kLong, "\xE2\x82\xAC"}};
    return m;
  };
  Participant member{full, ParticipantSettings{true, false}, ParticipantStatus::Offline};
  LinkNegotiationPayload negotiation{"link", "2.3.2", true,   Bytes(32, 7), ConnectionType::Peer,
                                     "node", "",      Bytes{}};
  const struct {
    const char* what;
    Message message;
  } kCases[] = {
      {"nothing", Message{}},
      {"subscribe", Message{{{"a", "b"}}, Subscribe{edge, ~0ull}}},
      {"unsubscribe", Message{{}, Unsubscribe{edge, 0}}},
      {"link", Message{{}, Link{negotiation}}},
      {"empty link", Message{{}, Link{}}},
      {"acknowledgement", Message{{{"x", ""}}, SubscriptionAck{1, false, kLong}}},
      {"publish, no content", publication(std::monostate{})},
      {"application payload", publication(ApplicationPayload{"", Bytes(5000, 1)})},
      {"join request", publication(CommandPayload{JoinRequestPayload{TimerSettings{0, ~0u}, full,
                                                                     highest, MlsSettings{100}}})},
      {"join reply", publication(CommandPayload{JoinReplyPayload{Bytes{}, member}})},
      {"group update",
       publication(CommandPayload{GroupUpdatePayload{
           GroupUpdateOp::Rejoin, member, {member, Participant{}}, MlsPayload{0, Bytes{}}}})},
      {"group welcome", publication(CommandPayload{GroupWelcomePayload{{member}, std::nullopt}})},
      {"group close", publication(CommandPayload{GroupClosePayload{{full, Name{}, highest}}})},
      {"group proposal", publication(CommandPayload{GroupProposalPayload{full, Bytes{0}}})},
      {"heartbeat", publication(CommandPayload{HeartbeatPayload{~0ull}})},
      {"participant state", publication(CommandPayload{UpdateParticipantStatePayload{
                                full, ParticipantStatus::Offline, 1}})},
      {"rejoin request", publication(CommandPayload{RejoinRequestPayload{std::nullopt, Bytes{1}}})},
      {"rejoin reply", publication(CommandPayload{RejoinReplyPayload{~0u, Bytes(200, 2)}})},
      {"empty command", publication(CommandPayload{GroupNackPayload{}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = encode_to_bytes(c.message);
    EXPECT_EQ(bytes.size(), encoded_len(c.message));
    auto back = decode<Message>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.message);
    EXPECT_EQ(encoded_len(*back), bytes.size());
    // Through a memo, twice (the second time its names come from the memo).
    NameMemo memo;
    // The memo is new for each case, so the first round fills it and the second reads with it
    // filled. The edge header carries an identity and so is not kept whole, which leaves its names
    // to be remembered one by one.
    for (int round = 0; round < 2; ++round) {
      Message again;
      ASSERT_TRUE(merge(again, bytes, memo));
      EXPECT_EQ(again, c.message);
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::proto
