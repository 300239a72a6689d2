// Session errors: every case's display text, the cause chains, the ErrorPayload text and JSON
// forms, and the loop command's diagnostic rendering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fabric/proto/builder.h"
#include "fabric/session/error.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {
namespace {

using S = SessionError;

// Shared by the tests below as the name inside errors and as source and destination of a built
// message. The InvitationUnanswered row spells these components out as org/ns/agent, so changing
// them here breaks that row, while rows built from to_string() follow along.
proto::Name name_abc() {
  return proto::Name::from_strings("org", "ns", "agent");
}

// One row per error value, holding the exact text and whether a cause hangs below it. A new error
// case needs its own row here, since nothing in the loop notices one that is absent. Rows whose
// text depends on a nested error take that part either from the nested object itself or from a
// literal, as noted at the fixtures.
TEST(SessionError, EveryCaseHasItsText) {
  const proto::Name n = name_abc();
  // Taken from the name itself, so the rows that append it test the error's wording and not how a
  // name is rendered.
  const std::string nt = n.to_string();
  // One nested error serves five rows and shows two styles. UnexpectedError keeps a fixed text and
  // exposes the nested error only as a cause, while the four ModeratorTask failures also append
  // its text, "session not found: 7".
  const auto inner = S::boxed(S::SessionNotFound{7});
  // Used in three rows that treat the same nested error differently: MessageError hides its text
  // but has it as a cause, MessageBuild prints the text and reports no cause, and PayloadExtract
  // does both.
  const auto msg_err = proto::MessageError::of(proto::MessageError::Kind::ContentTypeNotSet);
  const std::string msg_text = msg_err.text();
  // The context is given as message id, session id, message type, but the text prints the session
  // id first: {5, 9, 7} reads as session_id=9, message_id=5, and type 7 as JoinRequest. Three
  // different numbers make a swapped pair visible.
  const ErrorPayload payload{"link down", MessageContext{5, 9, 7}};
  const struct {
    SessionError error;
    std::string text;
    // Read only as zero or non-zero by the loop below, so 1 means that there is a cause, not that
    // the chain has exactly one entry.
    std::size_t num_causes;
  } kCases[] = {
      {S::KovaChannelClosed{}, "KOVA channel closed", 0},
      {S::KovaReception{std::make_shared<const net::grpc::Status>(
           net::grpc::Status::with(net::grpc::Code::Unavailable, "gone"))},
       "error receiving message from KOVA", 1},
      {S::MessageError{msg_err}, "message error", 1},
      {S::InvalidGroupUpdateOp{-3}, "invalid group update operation: -3", 0},
      {S::MissingRemovedParticipantInGroupRemove{},
       "missing removed participant in GroupRemove message", 0},
      {S::MissingNewParticipantInGroupAdd{}, "missing new participant in GroupAdd message", 0},
      {S::MissingGroupNameInJoinRequest{}, "missing group name in JoinRequest message", 0},
      {S::MissingChannelName{}, "missing channel name for group session", 0},
      {S::SessionTypeUnknown{proto::SessionType::Multicast}, "session type unknown: Multicast", 0},
      {S::SessionMessageInternalUnexpected{
           SessionMessage(SessionMessage::LeaveCleanup{}).debug_text()},
       "session message type unexpected: LeaveCleanup", 0},
      {S::SessionMessageTypeUnknown{proto::SessionMessageType::GroupUpdate},
       "session message type unknown: GroupUpdate", 0},
      {S::SessionMessageTypeUnexpected{proto::SessionMessageType::JoinRequest},
       "session message type unexpected: JoinRequest", 0},
      {S::ParticipantsListQueryFailed{}, "error getting the participants list", 0},
      {S::MalformedParticipant{}, "malformed participant settings", 0},
      {S::MissingParticipantSettings{}, "missing participant settings", 0},
      {S::SignatureKeyIsEmpty{}, "identity key is empty", 0},
      {S::UnexpectedError{inner}, "unexpected error", 1},
      {S::SessionNotFound{7}, "session not found: 7", 0},
      {S::SubscriptionNotFound{n}, "subscription not found: " + nt, 0},
      {S::SessionBuilderIncomplete{}, "session builder: not all required fields set", 0},
      {S::MessageLost{12}, "message lost for session id: 12", 0},
      {S::SessionClosed{}, "session closed", 0},
      {S::ReceiveTimeout{}, "receive timeout waiting for message", 0},
      {S::SessionIdAlreadyUsed{4}, "session id already used: 4", 0},
      {S::InvalidSessionId{4294967295u}, "invalid session id: 4294967295", 0},
      {S::MlsOp{mls::MlsError{mls::MlsError::ClientNotInitialized{}}}, "mls operation error", 1},
      {S::Persistence{mls::PersistenceError{mls::PersistenceError::Kind::Storage, "locked"}},
       "persistence store error", 1},
      {S::PersistenceSerde{"bad json"}, "failed to (de)serialize session persistence record", 1},
      {S::PersistenceDecode{"source"}, "failed to decode persisted field: source", 0},
      {S::PersistenceSchemaMismatch{1, 2}, "persisted session schema mismatch: expected 1, got 2",
       0},
      {S::ControlMessageReplay{99}, "duplicate control message replay: message_id=99", 0},
      {S::AckReception{"channel closed"}, "error receiving ack for message: channel closed", 0},
      {S::SubscriptionAckFailed{AckError::Timeout{}}, "subscription ack failed: ack timed out", 1},
      {S::SubscriptionAckFailed{AckError::Rejected{"no route"}},
       "subscription ack failed: ack rejected by datapath: no route", 1},
      {S::UnknownDestination{n}, "unknown destination: " + nt, 0},
      {S::ParticipantNotFound{n}, "participant not found in group: " + nt, 0},
      {S::ParticipantAlreadyInGroup{n}, "participant already in group: " + nt, 0},
      {S::CannotInviteToP2P{}, "cannot invite participant to point-to-point session", 0},
      {S::CannotRemoveFromP2P{}, "cannot remove participant from point-to-point session", 0},
      {S::CannotCloseP2P{}, "cannot close a point-to-point session", 0},
      {S::CannotRejoinP2P{}, "cannot rejoin a point-to-point session", 0},
      {S::NotInitiator{}, "only initiator can modify participants", 0},
      {S::SessionControllerSendFailed{},
       "error sending session internal message to session controller", 0},
      {S::NewSessionSendFailed{}, "error sending new session notification to app", 0},
      {S::SessionDeleteMessageSendFailed{}, "error sending session delete message to session layer",
       0},
      {S::ApplicationMessageSendFailed{}, "error sending data message to application", 0},
      {S::KovaMessageSendFailed{}, "error sending data message to kova", 0},
      {S::KovaSendFailure{std::make_shared<const ErrorPayload>(payload)},
       "send failure reported from kova: ErrorPayload: link down (session_id=9, message_id=5, "
       "session_message_type=JoinRequest)",
       0},
      {S::SessionDrainingDrop{}, "session is draining - drop message", 0},
      {S::SessionAlreadyClosed{}, "session already closed", 0},
      {S::ParticipantOffLine{}, "participant is offline", 0},
      {S::RejoinFailed{}, "rejoin failed: epoch mismatch", 0},
      {S::ModeratorNotFound{}, "moderator not found", 0},
      {S::StatusChangeInProgress{}, "another status change is already in progress", 0},
      {S::SessionCleanupFailed{"store"}, "session cleanup failed: store", 0},
      {S::MessageSendRetryFailed{3}, "message send retries exhausted for id=3", 0},
      {S::MessageReceiveRetryFailed{3}, "message receive retries exhausted for id=3", 0},
      {S::SessionSenderShutdown{}, "session sender is shutdown, cannot send messages", 0},
      {S::SessionReceiverShutdown{}, "session receiver is shutdown, cannot receive messages", 0},
      {S::MissingParticipantNameOnTimer{}, "missing participant name on timer", 0},
      {S::MissingPayload{"rtx_request"}, "missing payload: rtx_request", 0},
      {S::MessageBuild{msg_err}, "message build failed: " + msg_text, 0},
      {S::PayloadExtract{"join", msg_err}, "message payload extract failed in join: " + msg_text,
       1},
      {S::WelcomeMessageMissingMlsPayload{}, "missing mls payload in welcome message", 0},
      {S::InvalidJoinRequestPayload{}, "invalid join request payload", 0},
      {S::ParticipantDisconnected{n}, "participant disconnected: " + nt, 0},
      {S::MissingParticipantNameOnDisconnection{},
       "missing participant name on disconnection event", 0},
      {S::TimerNotFound{8}, "no pending requests for the given key: 8", 0},
      {S::ModeratorTaskUnsupportedPhase{}, "phase not supported for task", 0},
      {S::ModeratorTaskUnexpectedTimerId{6}, "unexpected timer id: 6", 0},
      {S::ModeratorTaskAddFailed{inner},
       "failed to add participant to session: session not found: 7", 1},
      {S::ModeratorTaskRemoveFailed{inner},
       "failed to remove participant from session: session not found: 7", 1},
      {S::ModeratorTaskUpdateFailed{inner}, "failed to update session: session not found: 7", 1},
      {S::ModeratorTaskCloseFailed{inner}, "failed to close session: session not found: 7", 1},
      {S::TooManyPinnedSources{1024},
       "control message from a new source refused: the session already pins the identities of "
       "1024 sources",
       0},
      {S::PeerGone{}, "session peer is gone", 0},
      {S::InvitationUnanswered{n},
       "no answer from org/ns/agent: no listener serves that name on the node, or its listener "
       "does not admit this caller's DID",
       0},
  };
  for (const auto& c : kCases) {
    // Names the failing row by its expected text, as the rows have no other label.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    // Compares presence and not length, because a nested error may bring causes of its own. The
    // error's name is printed on failure, which helps where the text alone does not tell which
    // case it is.
    EXPECT_EQ(c.error.cause_chain().size() >= 1, c.num_causes >= 1) << c.error.name();
  }
}

// These expectations are composed from the nested object's own rendering, so a change in the auth
// or message wording does not break them; only the prefix and the choice of rendering are pinned.
TEST(SessionError, TextsThatRenderOtherErrors) {
  const auth::AuthError auth_err{auth::AuthError::TokenInvalid{}};
  EXPECT_EQ(S(S::Auth{auth_err}).text(), "auth error: " + auth_err.text());
  // Unlike Auth, which appends text(), this case appends the debug form.
  EXPECT_EQ(S(S::SignatureKeyCollectionFailedWithAuthErr{auth_err}).text(),
            "identity key collection failed with auth error: " + auth_err.debug_text());
  // The auth error is rendered into the text but not linked as a cause, so a caller walking the
  // chain finds nothing here. Auth offers it both ways.
  EXPECT_EQ(S(S::SignatureKeyCollectionFailedWithAuthErr{auth_err}).cause_chain().size(), 0u);
  EXPECT_EQ(S(S::Auth{auth_err}).cause_chain().size(), 1u);

  auto m = proto::MessageBuilder()
               .source(name_abc())
               .destination(name_abc())
               .session_message_type(proto::SessionMessageType::Msg)
               .application_payload("msg", {})
               .build_publish();
  // Fatal on purpose: the next statement dereferences m, which must hold a message by then.
  ASSERT_TRUE(m.has_value());
  const std::string t =
      S(S::MessageTypeUnexpected{std::make_shared<const proto::Message>(*m)}).text();
  // Only the prefix is checked; what follows depends on how the message is rendered.
  EXPECT_TRUE(t.starts_with("message type unexpected: ")) << t;
}

// Three levels deep, since a single nesting could not tell a chain that walks down to the root
// from one that stops at the first cause.
TEST(SessionError, ChainListsEveryCause) {
  const S e =
      S::ModeratorTaskAddFailed{S::boxed(S::UnexpectedError{S::boxed(S::SessionNotFound{7})})};
  // The text reaches one level down only. It takes in the text of UnexpectedError, which does not
  // mention its own cause, so "session not found: 7" is absent here and shows up only in chain().
  EXPECT_EQ(e.text(), "failed to add participant to session: unexpected error");
  // The error's own text comes first, then the header, then one indented line per cause from the
  // outermost to the root, with no newline at the end.
  EXPECT_EQ(e.chain(),
            "failed to add participant to session: unexpected error\nCaused by:\n"
            "  -> unexpected error\n  -> session not found: 7");
  // Without a cause the chain is the bare text, with no "Caused by:" header.
  EXPECT_EQ(S(S::SessionClosed{}).chain(), "session closed");
}

// Each row is checked in three directions: payload to text, payload to JSON, and JSON back to an
// equal payload. The text is lossy, as type 77 shows, so only the JSON form can be read back.
TEST(ErrorPayload, TextAndJson) {
  const struct {
    ErrorPayload payload;
    std::string text;
    // Compared as a string, so key order and the lack of whitespace are part of the expectation,
    // and a payload without context must omit session_context instead of writing null.
    std::string json;
  } kCases[] = {
      {{"link down", std::nullopt}, "ErrorPayload: link down", R"({"error":"link down"})"},
      {{"no route", MessageContext{5, 9, 1}},
       "ErrorPayload: no route (session_id=9, message_id=5, session_message_type=Msg)",
       R"({"error":"no route","session_context":{"message_id":5,"session_id":9,"session_message_type":1}})"},
      // A code outside the enumeration keeps its number in JSON and reads as Unspecified.
      {{"x", MessageContext{1, 2, 77}},
       "ErrorPayload: x (session_id=2, message_id=1, session_message_type=Unspecified)",
       R"({"error":"x","session_context":{"message_id":1,"session_id":2,"session_message_type":77}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.payload.text(), c.text);
    EXPECT_EQ(c.payload.to_json(), c.json);
    // An empty result never equals a payload, so a failed parse fails here too. For the row with
    // type 77 this shows that the raw number survives the round trip.
    EXPECT_EQ(ErrorPayload::parse(c.json), c.payload);
  }
  // Input that must be refused as a whole: no JSON at all, an array, an object without error, an
  // error that is not a string, and message ids just outside 32 unsigned bits on either side.
  // 4294967296 is 2^32, one more than the largest id, and would become 0 if it were cut to 32
  // bits.
  for (
      std::string_view bad :
      {"", "[]", "{}", R"({"error":1})",
       R"({"error":"e","session_context":{"message_id":-1,"session_id":1,"session_message_type":1}})",
       R"({"error":"e","session_context":{"message_id":4294967296,"session_id":1,"session_message_type":1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ErrorPayload::parse(bad).has_value());
  }
}

}  // namespace
}  // namespace parlanx::fabric::session
