/*
 * Pins down which parts of a Message feed the bytes of build_header_integrity_aad. A fixed publish
 * message gives reference bytes; each case then changes one aspect of a fresh copy through the
 * mutable accessors and compares the new bytes with the reference. Fields such as ttl, fanout and
 * the routing hints must leave the bytes alone, while names, identity, types and ids must alter
 * them. Decoding the bytes as HeaderIntegrityAad shows what they hold and which defaults are left
 * out.
 */
#include "fabric/proto/header_integrity.h"

#include <gtest/gtest.h>

#include <functional>

#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"

namespace parlanx::fabric::proto {
namespace {

// Every call must build an equal message, because the tests compare bytes from separate calls. A
// random or time-based field that reached the encoding would break them.
Message base() {
  MessageBuilder b;
  b.source(Name::from_strings("org", "ns", "alice"))
      .destination(Name::from_strings("org", "ns", "bob"))
      .identity("token")
      .session_type(SessionType::Multicast)
      .session_message_type(SessionMessageType::Msg)
      .session_id(9)
      .message_id(11)
      .application_payload("text/plain", Bytes{1, 2, 3});
  return *b.build_publish();
}

TEST(HeaderIntegrityAad, CoversTheEndToEndHeaderOnly) {
  const Bytes reference = build_header_integrity_aad(base());
  ASSERT_GE(reference.size(), 2u);
  // 08 01 is field 1 as a varint with value 1, so the encoding opens with a fixed, non-default
  // number.
  EXPECT_EQ(reference[0], 0x08);
  EXPECT_EQ(reference[1], 0x01);
  auto decoded = decode<HeaderIntegrityAad>(reference);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->payload_type, "text/plain");
  EXPECT_EQ(decoded->identity, "token");

  const struct {
    const char* name;
    std::function<void(Message&)> change;
    // True when the change must leave the encoding identical to the reference.
    bool same;
  } kCases[] = {
      {"ttl", [](Message& m) { m.get_kova_header_mut().ttl = 3; }, true},
      {"fanout", [](Message& m) { m.get_kova_header_mut().fanout = 9; }, true},
      {"routing hints",
       [](Message& m) {
         auto& h = m.get_kova_header_mut();
         h.recv_from = 1;
         h.forward_to = 2;
         h.incoming_conn = 3;
         h.error = true;
       },
       true},
      {"mac and signature",
       [](Message& m) {
         m.get_kova_header_mut().header_mac = Bytes{1};
         m.get_kova_header_mut().e2e_header_sig = Bytes{2};
       },
       true},
      {"blob",
       [](Message& m) {
         // Keeps the type "text/plain" and swaps only the content, so this case separates the blob
         // from the payload type, which a later case changes with the blob kept.
         m.set_payload(ApplicationPayload::create("text/plain", {9}).as_content());
       },
       true},
      {"metadata", [](Message& m) { m.insert_metadata("k", "v"); }, true},
      {"session type",
       [](Message& m) { m.get_session_header_mut().session_type = static_cast<SessionType>(7); },
       false},
      {"identity", [](Message& m) { m.get_kova_header_mut().identity = "other"; }, false},
      {"source component",
       [](Message& m) { m.get_kova_header_mut().source->name->component_1 ^= 1; }, false},
      {"destination id", [](Message& m) { m.get_kova_header_mut().destination->set_id(5); }, false},
      {"message id", [](Message& m) { m.get_session_header_mut().message_id = 12; }, false},
      {"payload type",
       [](Message& m) {
         m.set_payload(ApplicationPayload::create("a/b", {1, 2, 3}).as_content());
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up and hide one another.
    Message m = base();
    c.change(m);
    EXPECT_EQ(build_header_integrity_aad(m) == reference, c.same);
  }
}

TEST(HeaderIntegrityAad, NarrowsUnknownTypesAndLeavesDefaultsOut) {
  Message unknown = base();
  // 7 and 21 are outside the known enumerators. The encoding treats them as Unspecified, so this
  // message must give the same bytes as the one that sets Unspecified outright.
  unknown.get_session_header_mut().session_type = static_cast<SessionType>(7);
  unknown.get_session_header_mut().session_message_type = static_cast<SessionMessageType>(21);
  Message zero = base();
  zero.get_session_header_mut().session_type = SessionType::Unspecified;
  zero.get_session_header_mut().session_message_type = SessionMessageType::Unspecified;
  EXPECT_EQ(build_header_integrity_aad(unknown), build_header_integrity_aad(zero));

  Message command = base();
  // A command carries no application payload type, so payload_type stays empty. With both ids set
  // to zero as well, three fields hold defaults and must be left out.
  command.set_payload(Content{CommandPayload{GroupAckPayload{}}});
  command.get_session_header_mut().session_id = 0;
  command.get_session_header_mut().message_id = 0;
  auto decoded = decode<HeaderIntegrityAad>(build_header_integrity_aad(command));
  EXPECT_EQ(decoded->payload_type, "");
  HeaderIntegrityAad expected = *decoded;
  EXPECT_EQ(encode_to_bytes(expected), build_header_integrity_aad(command));
  // No field 7, 8 or 9 key in the encoding.
  const Bytes bytes = build_header_integrity_aad(command);
  // Fields are written in ascending order, so a field 7, 8 or 9 would come after field 6, whose
  // key is 0x30. Seeing field 6 at the very end shows that none of them was written.
  const Bytes tail(bytes.end() - 2, bytes.end());
  EXPECT_EQ(tail, (Bytes{0x30, 0x01}));  // the last field written is session_message_type 1
}

}  // namespace
}  // namespace parlanx::fabric::proto
