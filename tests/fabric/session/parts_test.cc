// Smaller parts of sessions: the configuration a join request asks for (with its bounds), the
// sender's answers to retransmission requests and endpoint removal, what the receiver accepts
// as a loss report, and the commands' diagnostic form (identity tokens never shown).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fabric/proto/codec.h"
#include "fabric/session/session_halves.h"
#include "fabric/session/types.h"
#include "fakes.h"
#include "rt/clock.h"
#include "rt/join_set.h"
#include "rt/spawn.h"

namespace parlanx::fabric::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::data_message;
using testing::name_of;

// The two nullopt settings in the middle stay unset, so a case varies only the timers and the MLS
// settings. The result is a CommandPayload rather than a JoinRequestPayload because that is what
// from_join_request takes, which also lets the test below hand it a payload of another kind.
proto::CommandPayload join_request(std::optional<proto::TimerSettings> timers,
                                   std::optional<proto::MlsSettings> mls) {
  return proto::CommandPayload{proto::JoinRequestPayload{timers, std::nullopt, std::nullopt, mls}};
}

TEST(SessionConfig, FromJoinRequest) {
  const struct {
    const char* what;
    std::optional<proto::TimerSettings> timers;
    std::optional<proto::MlsSettings> mls;
    // Expected values. An empty one means the matching field of the config must be unset as well,
    // since whole optionals are compared.
    std::optional<rt::Duration> interval;
    std::optional<std::uint32_t> retries;
    // Stands for two expectations: empty means no MLS settings in the config at all, a number
    // means they are present with that percentage. A request for 250 gives 100, 40 stays 40, and 0
    // counts as unset and gives 100.
    std::optional<std::uint32_t> percent;
  } kCases[] = {
      {"timers", proto::TimerSettings{1500, 3}, std::nullopt, 1500ms, 3u, std::nullopt},
      {"no timers", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // Bounds: a peer cannot ask for a busy loop of resends or hours of retries.
      {"timeout 0 is clamped up", proto::TimerSettings{0, 3}, std::nullopt, kMinJoinInterval, 3u,
       std::nullopt},
      {"huge timeout and retries are clamped down", proto::TimerSettings{4000000000u, 4000000000u},
       std::nullopt, kMaxJoinInterval, kMaxJoinRetries, std::nullopt},
      {"percent capped", std::nullopt, proto::MlsSettings{250}, std::nullopt, std::nullopt, 100u},
      {"percent kept", std::nullopt, proto::MlsSettings{40}, std::nullopt, std::nullopt, 40u},
      {"unset percent means 100", std::nullopt, proto::MlsSettings{0}, std::nullopt, std::nullopt,
       100u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto got = SessionConfig::from_join_request(proto::SessionType::Multicast,
                                                join_request(c.timers, c.mls), {{"k", "v"}}, false);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->session_type, proto::SessionType::Multicast);
    EXPECT_FALSE(got->initiator);
    EXPECT_EQ(got->metadata.at("k"), "v");
    EXPECT_EQ(got->interval, c.interval);
    EXPECT_EQ(got->max_retries, c.retries);
    // Presence is checked apart from the value, because the block below is skipped when the config
    // has no MLS settings and would then report nothing.
    EXPECT_EQ(got->mls.has_value(), c.percent.has_value());
    if (got->mls) {
      EXPECT_EQ(got->mls->header_integrity_validation_percent, *c.percent);
      EXPECT_FALSE(got->mls->max_seen_control_message_ids_size.has_value());
    }
  }
  // A payload of another kind has to come back as an error that names both kinds, not as a config
  // filled with defaults.
  auto wrong =
      SessionConfig::from_join_request(proto::SessionType::PointToPoint,
                                       proto::CommandPayload{proto::JoinReplyPayload{}}, {}, false);
  ASSERT_FALSE(wrong.has_value());
  // get gives a null pointer when the error holds another alternative, so the assertion after it
  // must come before any use of me.
  auto* me = wrong.error().get<SessionError::MessageError>();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->cause.expected, "JoinRequest");
  // Only the start is compared, which leaves the error free to add details after the name of the
  // payload.
  EXPECT_TRUE(me->cause.got.starts_with("JoinReply")) << me->cause.got;
}

// Drives a sender or a receiver directly, with no session loop around it: a message goes in
// through on_message and the resulting actions come back in its return value. No test of this
// fixture advances the clock, so the pending counts are followed through messages and endpoint
// removals, not through timeouts.
class HalvesTest : public ::testing::Test {
 protected:
  // Session id 5 is the same one that rtx_request puts in its messages; change them together.
  SessionSender make_sender(std::uint32_t retries = 3) {
    return SessionSender(TimerConfig{1s, std::nullopt, retries, TimerType::Constant}, 5,
                         proto::SessionType::Multicast, tx_,
                         TimerEnv{ctx_.get_executor(), &clock_, timers_});
  }
  // Builds a request to send message id again, as if it had arrived over connection 4. The answer
  // is expected to leave over that same connection.
  proto::Message rtx_request(const proto::Name& from, std::uint32_t id) {
    auto m = proto::MessageBuilder()
                 .source(from)
                 .destination(name_of("a"))
                 .incoming_conn(4)
                 .session_type(proto::SessionType::Multicast)
                 .session_message_type(proto::SessionMessageType::RtxRequest)
                 .session_id(5)
                 .message_id(id)
                 .application_payload("", {})
                 .build_publish();
    return *m;
  }
  // Declared first because clock_ and timers_ are built from it. Members are destroyed in reverse
  // order, so it outlives both.
  asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
  // The owner of the timers the test starts.
  std::shared_ptr<rt::JoinSet> timers_ = std::make_shared<rt::JoinSet>(ctx_.get_executor());
  // Holds the receiving end too, so the channel stays open for as long as tx_ is in use, although
  // no test reads from it.
  std::pair<CommandSender, CommandReceiver> ch_ = rt::bounded_channel<SessionMessage>(64);
  CommandSender tx_ = ch_.first;
};

TEST_F(HalvesTest, SenderAnswersRetransmissionRequests) {
  SessionSender s = make_sender();
  // b has to be known before the message goes out, otherwise it would not be among those that owe
  // an acknowledgement and the pending count below would not be 1.
  ASSERT_TRUE(s.add_endpoint({name_of("b"), proto::ParticipantSettings{true, true}, {}}));
  // The message is built with id 0, yet it is requested below as id 1: the sender numbers what it
  // publishes itself, beginning at 1.
  auto sent = s.on_message(data_message(name_of("a"), name_of("g"), 0, "hello"), std::nullopt);
  ASSERT_TRUE(sent.has_value());
  // Held: a retransmission reply with the payload, back over the request's connection.
  auto held = s.on_message(rtx_request(name_of("b"), 1), std::nullopt);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 1u);
  // A reference into held, so held must stay alive and unchanged while the reply is examined.
  const proto::Message& reply = std::get<ToKova>((*held)[0]).message;
  EXPECT_EQ(reply.get_session_message_type(), proto::SessionMessageType::RtxReply);
  EXPECT_EQ(testing::blob_text(reply), "hello");
  EXPECT_EQ(reply.get_destination(), name_of("b"));
  EXPECT_EQ(reply.get_kova_header().forward_to, 4u);
  EXPECT_FALSE(reply.get_error().value_or(false));
  EXPECT_EQ(s.num_pending(), 1u);  // a request is no acknowledgement: b still owes one
  // Gone: an error reply.
  auto gone = s.on_message(rtx_request(name_of("b"), 99), std::nullopt);
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->size(), 1u);
  // Id 99 was never sent. on_message still succeeds, and the refusal travels as a message to the
  // requester instead of as a failed result.
  EXPECT_TRUE(std::get<ToKova>((*gone)[0]).message.get_error().value_or(false));
}

// One message is owed by b, c and d. d acknowledges it, then b and c are removed, and whoever
// published it must still get an answer once nobody is left to wait for.
TEST_F(HalvesTest, RemovingTheLastExpectedEndpointFailsTheAcknowledgement) {
  SessionSender s = make_sender();
  for (const char* n : {"b", "c", "d"})
    ASSERT_TRUE(s.add_endpoint({name_of(n), proto::ParticipantSettings{true, true}, {}}));
  auto [ack_tx, ack_rx] = rt::oneshot<AckResult>();
  ASSERT_TRUE(s.on_message(data_message(name_of("a"), name_of("g"), 0), std::move(ack_tx)));
  // An acknowledgement made from a data message by changing its type. Id 1 is the number the
  // sender gave to the message published above.
  auto ack = data_message(name_of("d"), name_of("a"), 1);
  ack.get_session_header_mut().session_message_type = proto::SessionMessageType::MsgAck;
  ASSERT_TRUE(s.on_message(std::move(ack), std::nullopt));
  // After d's acknowledgement b and c are still owed. Removing b leaves c, so the message stays
  // pending; removing c leaves no one, and only then is it settled.
  s.remove_endpoint(name_of("b"));
  EXPECT_EQ(s.num_pending(), 1u);  // c still owes its acknowledgement
  s.remove_endpoint(name_of("c"));
  EXPECT_EQ(s.num_pending(), 0u);
  // Two results are nested here: the outer one tells whether the channel was answered at all, the
  // inner one is the outcome of the delivery, which must be a failure.
  auto got = rt::block_on(ctx_, ack_rx.recv());
  ASSERT_TRUE(got.has_value()) << "the acknowledgement channel was left without an answer";
  ASSERT_FALSE(got->has_value());
  // The error names c, the endpoint whose removal ended the wait, and not b, which left earlier.
  EXPECT_EQ(got->error().text(), "participant disconnected: " + name_of("c").to_string());
}

TEST_F(HalvesTest, ReceiverTakesOnlyRequestedLossReports) {
  SessionReceiver r(name_of("b"), TimerConfig{1s, std::nullopt, 3, TimerType::Constant}, tx_, 5,
                    proto::SessionType::PointToPoint,
                    TimerEnv{ctx_.get_executor(), &clock_, timers_});
  // The reply a sender gives for a message it no longer holds: a retransmission reply with the
  // error flag set and no content.
  auto error_reply = [&](std::uint32_t id) {
    auto m = proto::MessageBuilder()
                 .source(name_of("a"))
                 .destination(name_of("b"))
                 .error(true)
                 .session_type(proto::SessionType::PointToPoint)
                 .session_message_type(proto::SessionMessageType::RtxReply)
                 .session_id(5)
                 .message_id(id)
                 .application_payload("", {})
                 .build_publish();
    return *m;
  };
  ASSERT_TRUE(r.on_message(data_message(name_of("a"), name_of("b"), 1)));
  auto gap = r.on_message(data_message(name_of("a"), name_of("b"), 3));  // asks for 2
  ASSERT_TRUE(gap.has_value());
  // Message 3 is held back meanwhile; it comes out only once the fate of 2 is known.
  EXPECT_EQ(r.num_pending_rtx(), 1u);
  // Unrequested ids are not taken as losses.
  for (std::uint32_t id : {4u, 50u, 1000u}) {
    // 4 is the next id after the highest received and the others lie far beyond it. Taking any of
    // them as a loss would let a stray reply put a false gap into the stream.
    auto out = r.on_message(error_reply(id));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty()) << id;
  }
  // The requested one is: the loss is reported, then 3.
  auto out = r.on_message(error_reply(2));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  // An item is either a message or an error. The loss takes the place of message 2, so the
  // application sees it before 3 and the order is kept.
  const AppItem& lost = std::get<ToApp>((*out)[0]).item;
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text(), "message lost for session id: 5");
  EXPECT_EQ(std::get<ToApp>((*out)[1]).item->get_message_id(), 3u);
  EXPECT_EQ(r.num_pending_rtx(), 0u);
}

// The acknowledgement a receiver sends is the message the builder makes of the same fields, to
// the byte: back to the source, through the connection the message came in on, marked directed
// when the message was.
TEST_F(HalvesTest, ReceiverAcknowledgesWithTheBuildersMessage) {
  // An empty conn means the incoming connection is unknown, and then the acknowledgement must not
  // name one to leave by.
  const struct {
    const char* what;
    proto::SessionType type;
    std::optional<std::uint64_t> conn;
    bool directed;
  } kCases[] = {
      {"point to point", proto::SessionType::PointToPoint, std::nullopt, false},
      {"point to point, known connection", proto::SessionType::PointToPoint, 7, false},
      {"multicast, directed", proto::SessionType::Multicast, 3, true},
      {"multicast, not directed", proto::SessionType::Multicast, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SessionReceiver r(name_of("b"), TimerConfig{1s, std::nullopt, 3, TimerType::Constant}, tx_, 9,
                      c.type, TimerEnv{ctx_.get_executor(), &clock_, timers_});
    auto in = data_message(name_of("a"), name_of("b"), 41, "payload", c.type, 9);
    in.get_kova_header_mut().incoming_conn = c.conn;
    // This metadata entry is what marks a message as directed; the expected acknowledgement below
    // carries the same entry.
    if (c.directed) in.metadata.emplace(std::string(kPublishTo), "TRUE");
    auto out = r.on_message(std::move(in));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_FALSE(out->empty());
    // The acknowledgement is expected as the first action. get_if gives null for another kind, so
    // a changed order fails the assertion instead of throwing.
    const auto* ack = std::get_if<ToKova>(&(*out)[0]);
    ASSERT_NE(ack, nullptr);

    // The incoming message went from a to b, so source and destination swap. For incoming
    // connection 7 the acknowledgement has forward_to 7, with session id 9 and message id 41
    // repeated.
    proto::MessageBuilder b;
    b.source(name_of("b")).destination(name_of("a"));
    if (c.conn) b.forward_to(*c.conn);
    b.session_type(c.type)
        .session_message_type(proto::SessionMessageType::MsgAck)
        .session_id(9)
        .message_id(41)
        .application_payload("", {});
    if (c.directed) b.metadata({{std::string(kPublishTo), "TRUE"}});
    auto want = b.build_publish();
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(ack->message, *want) << proto::to_text(ack->message);
    // Compares the encoded form as well, which would show a difference that message equality does
    // not look at.
    EXPECT_EQ(proto::encode_to_bytes(ack->message), proto::encode_to_bytes(*want));
  }
}

// The search is for the middle part of the token, so a form that prints the token shortened or in
// pieces is caught too, where a search for the whole string would miss it.
TEST(SessionMessage, DiagnosticFormHidesTheIdentityToken) {
  auto m = proto::MessageBuilder()
               .source(name_of("a"))
               .destination(name_of("b"))
               .identity("eyJhbGciOiJIUzI1NiJ9.secret-claims.signature")
               .session_message_type(proto::SessionMessageType::JoinRequest)
               .application_payload("", {})
               .build_publish();
  ASSERT_TRUE(m.has_value());
  const std::string text =
      SessionMessage(SessionMessage::OnMessage{*m, MessageDirection::North, std::nullopt})
          .debug_text();
  EXPECT_TRUE(text.starts_with("OnMessage")) << text;
  EXPECT_EQ(text.find("secret-claims"), std::string::npos) << text;
  // The marker has to be there, so leaving the identity out without a trace also fails.
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  // An error that carries the whole message is a second way into logs, so its text must keep the
  // token out as well. Here only the absence is checked, not the marker.
  const std::string err =
      SessionError(SessionError::MessageTypeUnexpected{std::make_shared<const proto::Message>(*m)})
          .text();
  EXPECT_EQ(err.find("secret-claims"), std::string::npos) << err;
}

}  // namespace
}  // namespace parlanx::fabric::session
