// Structural text forms and the short form of names.
#include <gtest/gtest.h>

#include "fabric/proto/codec.h"
#include "test_util.h"

namespace parlanx::fabric::proto {
namespace {

using test_util::encoded_name;

// Compares rendered names and protocol records with expected strings, so a change in field order,
// separators or quoting shows up as a failure. The first two tests walk tables of cases: one for
// the short slash-separated form of names, the other mainly for the structural form from to_text.
// The last test plants a marker word in sensitive fields and checks that it does not reach the
// text.
TEST(NameText, ShortForms) {
  Name n = encoded_name(1, 2, 3);
  // With both forms set, the strings win over the encoded numbers: the text starts org/ns/agent,
  // not 1/2/3.
  n.str_name = StringName{"org", "ns", "agent"};
  Name with_id = n;
  // The two 64-bit halves print as one lower-case hex id grouped 8-4-4-4-12. The first half gives
  // 01234567-89ab-cdef, the second 0011-223344556677 with its leading zeros kept.
  with_id.name->name_id = NameId{0x0123456789ABCDEFull, 0x0011223344556677ull};
  Name null_id = n;
  // An id that is present but has both halves equal to kNullIdHalf must read the same as no id.
  null_id.name->name_id = NameId{kNullIdHalf, kNullIdHalf};
  Name string_only;
  string_only.str_name = StringName{"a", "b", "c"};
  const struct {
    const char* what;
    Name name;
    const char* text;
  } kCases[] = {
      {"no id", n, "org/ns/agent/NULL_COMPONENT"},
      {"with id", with_id, "org/ns/agent/01234567-89ab-cdef-0011-223344556677"},
      {"null id present", null_id, "org/ns/agent/NULL_COMPONENT"},
      {"encoded only", encoded_name(1, 2, 3), "1/2/3/NULL_COMPONENT"},
      {"string only", string_only, "a/b/c/NULL_COMPONENT"},
      {"empty", Name{}, "<empty>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.name.to_string(), c.text);
  }
  // id_text gives the last component alone, with the same fallback when the id is absent.
  EXPECT_EQ(with_id.name->id_text(), "01234567-89ab-cdef-0011-223344556677");
  EXPECT_EQ(encoded_name(1, 2, 3).name->id_text(), "NULL_COMPONENT");
}

TEST(StructuralText, Records) {
  SessionHeader unknown;
  // A number without an enumerator must survive into the text as plain 7 instead of being dropped
  // or mapped to a known name.
  unknown.session_type = static_cast<SessionType>(7);
  unknown.session_message_type = SessionMessageType::JoinRequest;
  Participant p;
  p.status = static_cast<ParticipantStatus>(7);
  p.settings = ParticipantSettings{true, false};
  // The quote and newline must come out escaped, and the blob as decimal numbers, here [0, 255].
  ApplicationPayload app{"text/\"q\"\n", {0, 255}};
  const struct {
    const char* what;
    // Owns its string, since some cases concatenate temporaries; the expected side can point at
    // literals.
    std::string got;
    const char* want;
  } kCases[] = {
      {"unknown enum number", to_text(unknown),
       "SessionHeader { session_type: 7, session_message_type: JoinRequest, session_id: 0, "
       "message_id: 0 }"},
      {"known enum", to_text(SessionHeader{SessionType::PointToPoint}),
       "SessionHeader { session_type: PointToPoint, session_message_type: Unspecified, "
       "session_id: 0, message_id: 0 }"},
      {"publish without msg", to_text(Publish{}),
       "Publish { header: None, session: None, msg: None }"},
      {"empty payload", to_text(GroupAckPayload{}), "GroupAckPayload"},
      {"empty control requests",
       to_text(control::RouteListRequest{}) + " " + to_text(control::ConnectionListRequest{}),
       "RouteListRequest ConnectionListRequest"},
      {"heartbeat member", CommandPayload{HeartbeatPayload{3}}.member_text(),
       "Heartbeat(HeartbeatPayload { epoch: 3 })"},
      {"command payload", to_text(CommandPayload{HeartbeatPayload{3}}),
       "CommandPayload { command_payload_type: Some(Heartbeat(HeartbeatPayload { epoch: 3 })) }"},
      {"unset oneof", to_text(CommandPayload{}), "CommandPayload { command_payload_type: None }"},
      {"participant", to_text(p),
       "Participant { name: None, settings: Some(ParticipantSettings { sends_data: true, "
       "receives_data: false }), status: 7 }"},
      {"text and bytes", to_text(app),
       "ApplicationPayload { payload_type: \"text/\\\"q\\\"\\n\", blob: [0, 255] }"},
      {"link",
       to_text(Link{LinkNegotiationPayload{
           "l", "2.3.2", true, {9}, ConnectionType::Edge, "n", "d", Bytes{}}}),
       "Link { link_type: Some(LinkNegotiation(LinkNegotiationPayload { link_id: \"l\", "
       "kova_version: \"2.3.2\", is_reply: true, link_ecdh_public_key: [9], connection_type: "
       "Edge, node_id: \"n\", deployment_name: \"d\", link_kem_payload: Some([]) })) }"},
      {"message", to_text(Message{{{"k", "v"}}, SubscriptionAck{1, false, "e"}}),
       "Message { metadata: {\"k\": \"v\"}, message_type: Some(SubscriptionAck(SubscriptionAck { "
       "subscription_id: 1, success: false, error: \"e\" })) }"},
      {"name", to_text(encoded_name(1, 2, 3)),
       "Name { name: Some(EncodedName { component_0: 1, component_1: 2, component_2: 3, "
       "name_id: None }), str_name: None }"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StructuralText, SecretsAreRedacted) {
  KovaHeader h;
  h.identity = "eyJhbGciOi.secret.token";
  std::string text = to_text(h);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The search above would also pass if the field vanished from the text, so the placeholder is
  // checked too.
  EXPECT_NE(text.find("identity: <redacted>"), std::string::npos);
  // An empty identity prints as an empty string, which keeps unset distinguishable from hidden.
  EXPECT_NE(to_text(KovaHeader{}).find("identity: \"\""), std::string::npos);

  HeaderIntegrityAad aad;
  aad.identity = "secret";
  EXPECT_EQ(to_text(aad).find("secret"), std::string::npos);

  // Redaction must also hold when the header is nested inside a publish inside a message.
  Message m = test_util::publish_of(CommandPayload{});
  m.get_kova_header_mut().identity = "secret";
  EXPECT_EQ(to_text(m).find("secret"), std::string::npos);

  control::Connection c{"link-1", R"({"auth":{"password":"secret"}})"};
  // The whole config is replaced, not just its password, while link_id stays readable.
  EXPECT_EQ(to_text(c), "Connection { link_id: \"link-1\", config_data: <redacted> }");
  control::RegisterNodeRequest reg;
  reg.credentials = "secret";
  // The marker sits both in the request's own credentials and in a nested entry, so a leak from
  // either fails the search.
  reg.connections.push_back(
      control::ConnectionEntry{0, 1, "secret", std::nullopt, 0, std::nullopt});
  EXPECT_EQ(to_text(reg).find("secret"), std::string::npos);

  // Nothing here is hidden: unset fields print None and the set direction prints by name inside
  // Some.
  control::Route r;
  r.direction = control::RouteDirection::Incoming;
  EXPECT_EQ(to_text(r), "Route { name: None, link_id: None, direction: Some(Incoming) }");
}

}  // namespace
}  // namespace parlanx::fabric::proto
