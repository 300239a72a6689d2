// Malformed bytes from a peer are refused by decoding or by Message::validate before any
// accessor could stop the process.
#include <gtest/gtest.h>

#include <random>

#include "exercise.h"
#include "fabric/proto/builder.h"
#include "test_util.h"

namespace parlanx::fabric::proto {
namespace {

using test_util::encoded_name;

// Well-formed encodings that the mutations start from, covering subscribe, publish with several
// command payloads, application data, a link, an acknowledgement and a control message. The
// control message must stay last, because the mutation test excuses only the last seed from being
// a valid Message.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  auto add = [&](const Message& m) { out.push_back(encode_to_bytes(m)); };
  Name a = Name::from_strings("org", "ns", "a");
  Name b = Name::from_strings("org", "ns", "b");
  // A new builder for each message, so that nothing set for one seed carries over into the next.
  MessageBuilder sub;
  add(sub.source(a)
          .destination(b)
          .subscription_id(3)
          .metadata({{"k", "v"}})
          .build_subscribe()
          .value());
  GroupUpdatePayload gu;
  gu.participant = Participant{a, ParticipantSettings{true, true}, ParticipantStatus::Online};
  gu.participants = {*gu.participant, Participant{b, std::nullopt, ParticipantStatus::Offline}};
  gu.mls = MlsPayload{4, {1, 2, 3}};
  JoinRequestPayload jr{TimerSettings{1000, 3}, a, b, MlsSettings{100}};
  for (CommandPayload cmd :
       {CommandPayload{gu}, CommandPayload{jr}, CommandPayload{HeartbeatPayload{9}},
        CommandPayload{JoinReplyPayload{Bytes{7}, gu.participant}},
        CommandPayload{RejoinReplyPayload{2, {5}}}}) {
    MessageBuilder pub;
    add(pub.source(a)
            .destination(b)
            .identity("tok")
            .session_message_type(SessionMessageType::GroupUpdate)
            .payload(Content{ContentType{cmd}})
            .build_publish()
            .value());
  }
  MessageBuilder app;
  add(app.source(a)
          .destination(b)
          .application_payload("text", {1, 2})
          .forward_to(4)
          .build_publish()
          .value());
  Message link;
  // Link and SubscriptionAck are assigned straight to message_type; they carry no source or
  // destination header to build.
  link.message_type = Link{LinkNegotiationPayload{
      "l", "2.3.2", false, {1, 2}, ConnectionType::Peer, "n", "d", Bytes{3}}};
  add(link);
  Message ack;
  ack.message_type = SubscriptionAck{1, true, "ok"};
  add(ack);
  control::ControlMessage reg{"id",
                              control::RegisterNodeRequest{"node", {}, "dom", {}, {}, "cred"}};
  out.push_back(encode_to_bytes(reg));
  return out;
}

// Only the totals are asserted at the end. A broken rule inside receive aborts the process through
// require, so reaching the end is itself the main result.
TEST(MalformedInput, MutationsNeverReachAFatalPrecondition) {
  // A fixed seed makes the sequence of mutations the same on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // Returns 0 for n == 0, which avoids a modulo by zero but is not a valid index, hence the empty
  // checks before b is indexed below.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : rng() % n; };
  std::size_t valid = 0, refused = 0;
  const auto all = seeds();
  // Each seed must pass unmutated; otherwise the mutations would mostly test the decoder's errors.
  // The control message may fail here, as receive reports on the data-plane decoding only.
  for (const Bytes& s : all) ASSERT_TRUE(test_util::receive(s) || s == all.back());
  for (int i = 0; i < 10000; ++i) {
    Bytes b = all[pick(all.size())];
    // One to three edits, each a bit flip, a byte overwrite, an insertion, a removal or a
    // truncation.
    int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      switch (pick(5)) {
        case 0:
          if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:
          if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
          break;
        case 2:
          // The range includes size(), so a byte can also be appended, and an empty buffer can
          // grow again after a truncation.
          b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)),
                   static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          if (!b.empty()) b.erase(b.begin() + static_cast<long>(pick(b.size())));
          break;
        case 4:
          // The new size lies between 0 and the current one, so this only ever cuts the tail.
          b.resize(pick(b.size() + 1));
          break;
      }
    }
    (test_util::receive(b) ? valid : refused)++;
  }
  // Both outcomes occur, so the mutations reach the accessors as well as the decoder's errors.
  EXPECT_GT(valid, 500u);
  EXPECT_GT(refused, 500u);
}

// Presence alone decides. In 1A 08 0A 06 0A 02 0A 00 12 00 the source's encoded name has length 0
// and still counts as there, so validate moves on and stops at the destination, whose name is
// absent.
TEST(MalformedInput, StructurallyIncompleteMessagesAreRefusedByValidate) {
  // Each decodes, and validate names what is missing.
  const struct {
    const char* what;
    const char* bytes;
    MessageError::Kind error;
  } kCases[] = {
      {"metadata only", "22 06 0A 01 6B 12 01 76", MessageError::Kind::MessageTypeNotFound},
      {"publish without header", "1A 00", MessageError::Kind::KovaHeaderNotFound},
      {"subscribe, source with string form only", "0A 06 0A 04 0A 02 12 00",
       MessageError::Kind::SourceEncodedNameNotFound},
      {"destination without encoded form", "1A 08 0A 06 0A 02 0A 00 12 00",
       MessageError::Kind::DestinationEncodedNameNotFound},
      {"publish, names complete, no session", "1A 0C 0A 0A 0A 02 0A 00 12 04 0A 02 08 01",
       MessageError::Kind::SessionHeaderNotFound},
      {"empty link", "2A 00", MessageError::Kind::LinkTypeNotSet},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto m = decode_message(test_util::hex_bytes(c.bytes));
    // Decoding must succeed first, so that the refusal below is known to come from validate.
    ASSERT_TRUE(m.has_value()) << m.error().text();
    auto v = m->validate();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, c.error);
  }
}

}  // namespace
}  // namespace parlanx::fabric::proto
