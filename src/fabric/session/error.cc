/*
 * Turns session-layer failures into display text, cause lists, names and yes/no answers, and
 * carries the datapath's failure report to and from JSON. A SessionError holds one case in its
 * variant: text() words that case, cause_chain() lists what lies under it, and debug_text()
 * combines both with the name found by variant index. A case that wraps another session error
 * holds it through a shared pointer to const, so texts and invitation_unanswered() reach the inner
 * error by recursion. An ErrorPayload is written by to_json() and checked field by field in
 * parse(), and a KovaSendFailure points to one. Nothing here keeps mutable state, so the calls
 * need no particular order.
 */
#include "fabric/session/error.h"

#include "common/error.h"
#include "common/json/document.h"
#include "fabric/proto/codec.h"
#include "fabric/session/internal.h"

namespace parlanx::fabric::session {

// A copy duplicates the strings and names inside the case but shares whatever the case holds by
// shared_ptr, such as the source of a ModeratorTaskAddFailed. That sharing is harmless to the
// other copy because the pointers are to const.
SessionError::SessionError(const SessionError&) = default;
// The moves have to be spelled out, since the declared copies and destructor suppress the implicit
// ones and a move would then fall back to a copy. The noexcept lets std::vector move errors when
// it grows; an exception thrown by a case's move would end in std::terminate.
SessionError::SessionError(SessionError&&) noexcept = default;
SessionError& SessionError::operator=(const SessionError&) = default;
SessionError& SessionError::operator=(SessionError&&) noexcept = default;
SessionError::~SessionError() = default;

namespace {

std::string u32s(std::uint32_t v) {
  return std::to_string(v);
}

using common::chain_of;

}  // namespace

std::string AckError::text() const {
  // std::visit wants the same return type from every handler. The first one yields a std::string
  // by concatenation, so the two plain literals are wrapped to match; a bare literal there would
  // not compile.
  return std::visit(internal::Overloaded{
                        [](const Rejected& r) { return "ack rejected by datapath: " + r.message; },
                        [](const ChannelClosed&) { return std::string("ack channel closed"); },
                        [](const Timeout&) { return std::string("ack timed out"); },
                    },
                    kind);
}

std::optional<MessageContext> MessageContext::from_message(const proto::Message& message) {
  // Points into the caller's message, so nothing is copied until the context is built, and the
  // pointer must not outlive this call.
  const proto::SessionHeader* h = nullptr;
  // get_if gives null when the message holds another alternative, and the second test covers a
  // publish without a session header. Both leave h null and end in nullopt.
  if (auto* p = std::get_if<proto::Publish>(&message.message_type); p && p->session)
    h = &*p->session;
  if (!h) return std::nullopt;
  return MessageContext{h->message_id, h->session_id, proto::to_i32(h->session_message_type)};
}

// The raw code stays in the field, and this typed view is made on demand. A code of 99 reads as
// Unspecified here, yet to_json() still writes 99, so an unknown type survives a round trip
// through JSON.
proto::SessionMessageType MessageContext::typed_session_message_type() const {
  return proto::session_message_type_from_i32(session_message_type)
      .value_or(proto::SessionMessageType::Unspecified);
}

std::string ErrorPayload::text() const {
  // With error "x", message 7 and session 3 the result starts "ErrorPayload: x (session_id=3,
  // message_id=7". The session comes first here, while the JSON form puts the message first.
  std::string out = "ErrorPayload: " + error;
  if (session_context) {
    out += " (session_id=" + u32s(session_context->session_id) +
           ", message_id=" + u32s(session_context->message_id) + ", session_message_type=" +
           std::string(kind_name(session_context->typed_session_message_type())) + ")";
  }
  return out;
}

std::string ErrorPayload::to_json() const {
  // ordered_json keeps keys in the order they are inserted, so the order of the assignments below
  // is the order in the output. Error "x" with message 7, session 3 and type 5 gives
  // {"error":"x","session_context":{"message_id":7,"session_id":3,"session_message_type":5}}.
  nlohmann::ordered_json j;
  j["error"] = error;
  // Without a context the key is left out rather than written as null; parse() accepts either
  // form.
  if (session_context) {
    nlohmann::ordered_json c;
    c["message_id"] = session_context->message_id;
    c["session_id"] = session_context->session_id;
    // Writes the raw number and not the name, which is what parse() expects back and what keeps
    // codes outside the enumeration intact.
    c["session_message_type"] = session_context->session_message_type;
    j["session_context"] = std::move(c);
  }
  return j.dump();
}

std::optional<ErrorPayload> ErrorPayload::parse(std::string_view text) {
  // The third argument turns exceptions off: malformed text yields a discarded value, which the
  // next line turns into nullopt. Keys are looked up by name, so their order does not matter and
  // extra keys are ignored.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto e = j.find("error");
  // The type is checked before get<std::string>(), which throws on a value that is not a string.
  // An empty string is accepted.
  if (e == j.end() || !e->is_string()) return std::nullopt;
  ErrorPayload out{e->get<std::string>(), std::nullopt};
  auto c = j.find("session_context");
  if (c != j.end() && !c->is_null()) {
    // A context that is present but malformed refuses the whole payload. Returning the error
    // without its context would make a damaged report look like one that never had a context.
    if (!c->is_object()) return std::nullopt;
    // Reads a required id. The parser stores 7 as unsigned, -7 as signed and 7.0 as floating
    // point, so only the first passes the type test. A missing key fails in the same way as a
    // wrong type.
    auto u32_of = [&](const char* key) -> std::optional<std::uint32_t> {
      auto it = c->find(key);
      if (it == c->end() || !it->is_number_unsigned()) return std::nullopt;
      // Fetched at 64 bits so that the range can be tested before narrowing: 4294967295 is kept
      // and 4294967296 is refused, where a direct 32-bit read would wrap it to 0.
      auto v = it->get<std::uint64_t>();
      if (v > 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    };
    auto mid = u32_of("message_id");
    auto sid = u32_of("session_id");
    // Does not go through u32_of because the code is a signed field: a negative number is a valid
    // raw code here, and so is one that no enumerator matches.
    auto t = c->find("session_message_type");
    if (!mid || !sid || t == c->end() || !t->is_number_integer()) return std::nullopt;
    auto tv = t->get<std::int64_t>();
    if (tv < INT32_MIN || tv > INT32_MAX) return std::nullopt;
    // The braces fill the fields in declaration order, message id first. Both ids are 32-bit
    // unsigned, so swapping them would compile without complaint.
    out.session_context = MessageContext{*mid, *sid, static_cast<std::int32_t>(tv)};
  }
  return out;
}

// An empty display name marks a value without a name. The replacement keeps a text such as
// "session type unknown: " from ending with nothing after the colon.
std::string_view kind_name(proto::SessionType t) {
  auto n = proto::display_name(t);
  return n.empty() ? std::string_view("Unspecified") : n;
}

std::string_view kind_name(proto::SessionMessageType t) {
  auto n = proto::display_name(t);
  return n.empty() ? std::string_view("Unspecified") : n;
}

// Words the case on one line. The exact wording matters beyond display, because debug_text() looks
// for ": " in the result: adding or dropping that sequence changes what log fields contain. Cases
// such as MessageError and MlsOp leave their cause out of the text, and it shows up only through
// cause_chain().
std::string SessionError::text() const {
  using S = SessionError;
  // There is no catch-all handler, so a case added to Kind stops this from compiling until it has
  // a text. The spelled-out return types are needed because a bare literal would otherwise make
  // its handler return a const char*.
  return std::visit(
      internal::Overloaded{
          [](const S::KovaChannelClosed&) -> std::string { return "KOVA channel closed"; },
          [](const S::KovaReception&) -> std::string {
            // The gRPC status is not part of this text; cause_chain() reports its code and message
            // when there is one.
            return "error receiving message from KOVA";
          },
          [](const S::MessageError&) -> std::string { return "message error"; },
          [](const S::InvalidGroupUpdateOp& e) -> std::string {
            // The operation is printed as a number, since it is kept as the raw code and may match
            // no known operation.
            return "invalid group update operation: " + std::to_string(e.op);
          },
          [](const S::MissingRemovedParticipantInGroupRemove&) -> std::string {
            return "missing removed participant in GroupRemove message";
          },
          [](const S::MissingNewParticipantInGroupAdd&) -> std::string {
            return "missing new participant in GroupAdd message";
          },
          [](const S::MissingGroupNameInJoinRequest&) -> std::string {
            return "missing group name in JoinRequest message";
          },
          [](const S::MissingChannelName&) -> std::string {
            return "missing channel name for group session";
          },
          [](const S::SessionTypeUnknown& e) -> std::string {
            return "session type unknown: " + std::string(kind_name(e.session_type));
          },
          [](const S::SessionMessageInternalUnexpected& e) -> std::string {
            return "session message type unexpected: " + e.command;
          },
          [](const S::SessionMessageTypeUnknown& e) -> std::string {
            return "session message type unknown: " + std::string(kind_name(e.type));
          },
          [](const S::MessageTypeUnexpected& e) -> std::string {
            // The message pointer may be null, in which case the text ends after the colon.
            // KovaSendFailure and the ModeratorTask failures treat their pointers the same way.
            return "message type unexpected: " + (e.message ? proto::to_text(*e.message) : "");
          },
          [](const S::SessionMessageTypeUnexpected& e) -> std::string {
            return "session message type unexpected: " + std::string(kind_name(e.type));
          },
          [](const S::ParticipantsListQueryFailed&) -> std::string {
            return "error getting the participants list";
          },
          [](const S::MalformedParticipant&) -> std::string {
            return "malformed participant settings";
          },
          [](const S::MissingParticipantSettings&) -> std::string {
            return "missing participant settings";
          },
          [](const S::SignatureKeyIsEmpty&) -> std::string { return "identity key is empty"; },
          [](const S::SignatureKeyCollectionFailedWithAuthErr& e) -> std::string {
            // cause_chain() has no entry for this case, so this text is the one place where the
            // authentication cause appears. It uses the cause's debug text, whereas the Auth case
            // uses its display text.
            return "identity key collection failed with auth error: " + e.cause.debug_text();
          },
          [](const S::UnexpectedError&) -> std::string { return "unexpected error"; },
          [](const S::SessionNotFound& e) -> std::string {
            return "session not found: " + u32s(e.session_id);
          },
          [](const S::SubscriptionNotFound& e) -> std::string {
            return "subscription not found: " + e.name.to_string();
          },
          [](const S::SessionBuilderIncomplete&) -> std::string {
            return "session builder: not all required fields set";
          },
          [](const S::MessageLost& e) -> std::string {
            return "message lost for session id: " + u32s(e.session_id);
          },
          [](const S::SessionClosed&) -> std::string { return "session closed"; },
          [](const S::ReceiveTimeout&) -> std::string {
            return "receive timeout waiting for message";
          },
          [](const S::SessionIdAlreadyUsed& e) -> std::string {
            return "session id already used: " + u32s(e.session_id);
          },
          [](const S::InvalidSessionId& e) -> std::string {
            return "invalid session id: " + u32s(e.session_id);
          },
          [](const S::MlsOp&) -> std::string { return "mls operation error"; },
          [](const S::Persistence&) -> std::string { return "persistence store error"; },
          [](const S::PersistenceSerde&) -> std::string {
            return "failed to (de)serialize session persistence record";
          },
          [](const S::PersistenceDecode& e) -> std::string {
            return "failed to decode persisted field: " + e.detail;
          },
          [](const S::PersistenceSchemaMismatch& e) -> std::string {
            return "persisted session schema mismatch: expected " + u32s(e.expected) + ", got " +
                   u32s(e.got);
          },
          [](const S::Auth& e) -> std::string { return "auth error: " + e.cause.text(); },
          [](const S::ControlMessageReplay& e) -> std::string {
            return "duplicate control message replay: message_id=" + u32s(e.message_id);
          },
          [](const S::AckReception& e) -> std::string {
            // The detail is a plain string with no further causes, so it goes straight into the
            // text and cause_chain() stays empty for this case.
            return "error receiving ack for message: " + e.detail;
          },
          [](const S::SubscriptionAckFailed& e) -> std::string {
            return "subscription ack failed: " + e.cause.text();
          },
          [](const S::UnknownDestination& e) -> std::string {
            return "unknown destination: " + e.name.to_string();
          },
          [](const S::ParticipantNotFound& e) -> std::string {
            return "participant not found in group: " + e.name.to_string();
          },
          [](const S::ParticipantAlreadyInGroup& e) -> std::string {
            return "participant already in group: " + e.name.to_string();
          },
          [](const S::CannotInviteToP2P&) -> std::string {
            return "cannot invite participant to point-to-point session";
          },
          [](const S::CannotRemoveFromP2P&) -> std::string {
            return "cannot remove participant from point-to-point session";
          },
          [](const S::CannotCloseP2P&) -> std::string {
            return "cannot close a point-to-point session";
          },
          [](const S::CannotRejoinP2P&) -> std::string {
            return "cannot rejoin a point-to-point session";
          },
          [](const S::NotInitiator&) -> std::string {
            return "only initiator can modify participants";
          },
          [](const S::SessionControllerSendFailed&) -> std::string {
            return "error sending session internal message to session controller";
          },
          [](const S::NewSessionSendFailed&) -> std::string {
            return "error sending new session notification to app";
          },
          [](const S::SessionDeleteMessageSendFailed&) -> std::string {
            return "error sending session delete message to session layer";
          },
          [](const S::ApplicationMessageSendFailed&) -> std::string {
            return "error sending data message to application";
          },
          [](const S::KovaMessageSendFailed&) -> std::string {
            return "error sending data message to kova";
          },
          [](const S::KovaSendFailure& e) -> std::string {
            return "send failure reported from kova: " + (e.ctx ? e.ctx->text() : "");
          },
          [](const S::SessionDrainingDrop&) -> std::string {
            return "session is draining - drop message";
          },
          [](const S::SessionAlreadyClosed&) -> std::string { return "session already closed"; },
          [](const S::ParticipantOffLine&) -> std::string { return "participant is offline"; },
          [](const S::RejoinFailed&) -> std::string { return "rejoin failed: epoch mismatch"; },
          [](const S::ModeratorNotFound&) -> std::string { return "moderator not found"; },
          [](const S::StatusChangeInProgress&) -> std::string {
            return "another status change is already in progress";
          },
          [](const S::SessionCleanupFailed& e) -> std::string {
            return "session cleanup failed: " + e.details;
          },
          [](const S::MessageSendRetryFailed& e) -> std::string {
            return "message send retries exhausted for id=" + u32s(e.id);
          },
          [](const S::MessageReceiveRetryFailed& e) -> std::string {
            return "message receive retries exhausted for id=" + u32s(e.id);
          },
          [](const S::SessionSenderShutdown&) -> std::string {
            return "session sender is shutdown, cannot send messages";
          },
          [](const S::SessionReceiverShutdown&) -> std::string {
            return "session receiver is shutdown, cannot receive messages";
          },
          [](const S::MissingParticipantNameOnTimer&) -> std::string {
            return "missing participant name on timer";
          },
          [](const S::MissingPayload& e) -> std::string { return "missing payload: " + e.context; },
          [](const S::MessageBuild& e) -> std::string {
            // The cause is worded here because cause_chain() returns nothing for this case; taking
            // it out of the text would lose it from chain() as well.
            return "message build failed: " + e.cause.text();
          },
          [](const S::PayloadExtract& e) -> std::string {
            // Names both the place of the extraction and its failure. The failure is also the
            // single entry of cause_chain(), so it can be read separately from the context.
            return "message payload extract failed in " + e.context + ": " + e.source.text();
          },
          [](const S::WelcomeMessageMissingMlsPayload&) -> std::string {
            return "missing mls payload in welcome message";
          },
          [](const S::InvalidJoinRequestPayload&) -> std::string {
            return "invalid join request payload";
          },
          [](const S::ParticipantDisconnected& e) -> std::string {
            return "participant disconnected: " + e.name.to_string();
          },
          [](const S::MissingParticipantNameOnDisconnection&) -> std::string {
            return "missing participant name on disconnection event";
          },
          [](const S::TimerNotFound& e) -> std::string {
            return "no pending requests for the given key: " + u32s(e.key);
          },
          [](const S::ModeratorTaskUnsupportedPhase&) -> std::string {
            return "phase not supported for task";
          },
          [](const S::ModeratorTaskUnexpectedTimerId& e) -> std::string {
            return "unexpected timer id: " + u32s(e.timer_id);
          },
          [](const S::ModeratorTaskAddFailed& e) -> std::string {
            // Calls text() on the inner error, which may itself wrap another, so one line can
            // carry several levels. An inner SessionNotFound for id 7 gives "failed to add
            // participant to session: session not found: 7".
            return "failed to add participant to session: " + (e.source ? e.source->text() : "");
          },
          [](const S::ModeratorTaskRemoveFailed& e) -> std::string {
            return "failed to remove participant from session: " +
                   (e.source ? e.source->text() : "");
          },
          [](const S::ModeratorTaskUpdateFailed& e) -> std::string {
            return "failed to update session: " + (e.source ? e.source->text() : "");
          },
          [](const S::ModeratorTaskCloseFailed& e) -> std::string {
            return "failed to close session: " + (e.source ? e.source->text() : "");
          },
          [](const S::TooManyPinnedSources& e) -> std::string {
            // The limit is a size_t, so it is formatted with std::to_string; u32s would narrow it
            // to 32 bits on a 64-bit platform.
            return "control message from a new source refused: the session already pins the "
                   "identities of " +
                   std::to_string(e.limit) + " sources";
          },
          [](const S::PeerGone&) -> std::string { return "session peer is gone"; },
          [](const S::InvitationUnanswered& e) -> std::string {
            // The name as its listener serves it: an invitation goes to no instance in
            // particular, so the id is left out.
            const std::string name = e.name.str_name ? e.name.str_name->str_component_0 + "/" +
                                                           e.name.str_name->str_component_1 + "/" +
                                                           e.name.str_name->str_component_2
                                                     : e.name.to_string();
            if (e.closing)
              return "no answer from " + name +
                     ": it left this group moments ago and its earlier session here is still "
                     "closing; invite it again once that has ended";
            return "no answer from " + name +
                   ": no listener serves that name on the node, or its listener does not admit "
                   "this caller's DID";
          },
      },
      kind);
}

std::vector<std::string> SessionError::cause_chain() const {
  using S = SessionError;
  // Shared by the cases that box another session error. A null source gives an empty list, and
  // otherwise chain_of() is handed the inner error, so that one case can contribute several
  // entries.
  auto boxed_chain = [](const std::shared_ptr<const SessionError>& s) {
    return s ? chain_of(*s) : std::vector<std::string>{};
  };
  // The last handler is generic and takes the cases not named above it; overload resolution
  // prefers an exact non-template match, so the named ones still win. Unlike in text(), a new case
  // that carries a cause compiles without a handler here, and its cause is then missing from the
  // chain.
  return std::visit(
      internal::Overloaded{
          [](const S::KovaReception& e) -> std::vector<std::string> {
            // The status is optional: a reception failure without one has no cause to list.
            if (!e.status) return {};
            // Code and message are joined into one entry, so a status counts as a single cause in
            // the chain.
            return {"status: " + std::string(net::grpc::code_name(e.status->code)) +
                    ", message: " + e.status->message};
          },
          [](const S::MessageError& e) -> std::vector<std::string> { return {e.cause.text()}; },
          [&](const S::UnexpectedError& e) { return boxed_chain(e.source); },
          [](const S::MlsOp& e) { return chain_of(e.cause); },
          [](const S::Persistence& e) -> std::vector<std::string> { return {e.cause.text()}; },
          [](const S::PersistenceSerde& e) -> std::vector<std::string> { return {e.cause}; },
          [](const S::Auth& e) { return chain_of(e.cause); },
          [](const S::SubscriptionAckFailed& e) -> std::vector<std::string> {
            return {e.cause.text()};
          },
          [](const S::PayloadExtract& e) -> std::vector<std::string> { return {e.source.text()}; },
          [&](const S::ModeratorTaskAddFailed& e) { return boxed_chain(e.source); },
          [&](const S::ModeratorTaskRemoveFailed& e) { return boxed_chain(e.source); },
          [&](const S::ModeratorTaskUpdateFailed& e) { return boxed_chain(e.source); },
          [&](const S::ModeratorTaskCloseFailed& e) { return boxed_chain(e.source); },
          [](const auto&) -> std::vector<std::string> { return {}; },
      },
      kind);
}

std::string SessionError::chain() const {
  return common::error_chain(*this);
}

namespace {
// The case names, in the order of SessionError::Kind.
constexpr std::string_view kNames[] = {"KovaChannelClosed",
                                       "KovaReception",
                                       "MessageError",
                                       "InvalidGroupUpdateOp",
                                       "MissingRemovedParticipantInGroupRemove",
                                       "MissingNewParticipantInGroupAdd",
                                       "MissingGroupNameInJoinRequest",
                                       "MissingChannelName",
                                       "SessionTypeUnknown",
                                       "SessionMessageInternalUnexpected",
                                       "SessionMessageTypeUnknown",
                                       "MessageTypeUnexpected",
                                       "SessionMessageTypeUnexpected",
                                       "ParticipantsListQueryFailed",
                                       "MalformedParticipant",
                                       "MissingParticipantSettings",
                                       "SignatureKeyIsEmpty",
                                       "SignatureKeyCollectionFailedWithAuthErr",
                                       "UnexpectedError",
                                       "SessionNotFound",
                                       "SubscriptionNotFound",
                                       "SessionBuilderIncomplete",
                                       "MessageLost",
                                       "SessionClosed",
                                       "ReceiveTimeout",
                                       "SessionIdAlreadyUsed",
                                       "InvalidSessionId",
                                       "MlsOp",
                                       "Persistence",
                                       "PersistenceSerde",
                                       "PersistenceDecode",
                                       "PersistenceSchemaMismatch",
                                       "Auth",
                                       "ControlMessageReplay",
                                       "AckReception",
                                       "SubscriptionAckFailed",
                                       "UnknownDestination",
                                       "ParticipantNotFound",
                                       "ParticipantAlreadyInGroup",
                                       "CannotInviteToP2P",
                                       "CannotRemoveFromP2P",
                                       "CannotCloseP2P",
                                       "CannotRejoinP2P",
                                       "NotInitiator",
                                       "SessionControllerSendFailed",
                                       "NewSessionSendFailed",
                                       "SessionDeleteMessageSendFailed",
                                       "ApplicationMessageSendFailed",
                                       "KovaMessageSendFailed",
                                       "KovaSendFailure",
                                       "SessionDrainingDrop",
                                       "SessionAlreadyClosed",
                                       "ParticipantOffLine",
                                       "RejoinFailed",
                                       "ModeratorNotFound",
                                       "StatusChangeInProgress",
                                       "SessionCleanupFailed",
                                       "MessageSendRetryFailed",
                                       "MessageReceiveRetryFailed",
                                       "SessionSenderShutdown",
                                       "SessionReceiverShutdown",
                                       "MissingParticipantNameOnTimer",
                                       "MissingPayload",
                                       "MessageBuild",
                                       "PayloadExtract",
                                       "WelcomeMessageMissingMlsPayload",
                                       "InvalidJoinRequestPayload",
                                       "ParticipantDisconnected",
                                       "MissingParticipantNameOnDisconnection",
                                       "TimerNotFound",
                                       "ModeratorTaskUnsupportedPhase",
                                       "ModeratorTaskUnexpectedTimerId",
                                       "ModeratorTaskAddFailed",
                                       "ModeratorTaskRemoveFailed",
                                       "ModeratorTaskUpdateFailed",
                                       "ModeratorTaskCloseFailed",
                                       "TooManyPinnedSources",
                                       "PeerGone",
                                       "InvitationUnanswered"};
// Catches a name that is missing or surplus, but not two names in the wrong order: the sizes would
// still agree and name() would return the wrong one.
static_assert(std::size(kNames) == std::variant_size_v<SessionError::Kind>);
// Pins the total at the 76 enumerated cases plus TooManyPinnedSources, PeerGone and
// InvitationUnanswered. Adding a case means changing this number, Kind, kNames and text()
// together.
static_assert(std::variant_size_v<SessionError::Kind> == 79);
}  // namespace

std::string_view SessionError::name() const {
  // The variant index selects the name, so SessionNotFound, the twentieth alternative, has index
  // 19 and reads kNames[19]. The view refers to static storage and stays valid after the error is
  // gone.
  return kNames[kind.index()];
}

std::string SessionError::debug_text() const {
  // The name, and the display text for a case with a payload: enough to read in a log line, and
  // never a token (texts of messages print their identity as <redacted>).
  std::string out(name());
  const std::string t = text();
  // Parentheses are added when there are causes or when the text contains ": ". SessionClosed
  // gives just its name, SessionNotFound for id 7 has "session not found: 7" in the parentheses,
  // and MlsOp qualifies through its cause although its text has no colon.
  if (!cause_chain().empty() || t.find(": ") != std::string::npos) out += "(" + chain() + ")";
  return out;
}

// Takes the error by value so that the handlers, which receive non-const references into it, can
// move the payloads out. Inside them the unqualified names are the SessionError cases and the M::
// names are the MLS ones. Without a generic handler, a new case in MlsStateError fails to compile
// here until it is mapped.
SessionError SessionError::from_mls_state(mls::MlsStateError e) {
  using M = mls::MlsStateError;
  return std::visit(
      internal::Overloaded{
          [](M::MlsOp& x) -> SessionError { return MlsOp{std::move(x.cause)}; },
          [](M::MessageError& x) -> SessionError { return MessageError{std::move(x.cause)}; },
          [](M::WelcomeMessageMissingMlsPayload&) -> SessionError {
            return WelcomeMessageMissingMlsPayload{};
          },
          [](M::ParticipantNotFound& x) -> SessionError {
            return ParticipantNotFound{std::move(x.name)};
          },
      },
      e.kind);
}

bool SessionError::is_control_send_failure() const {
  auto* f = get<KovaSendFailure>();
  // Each pointer and the optional context are tested before use, so a failure reported without a
  // context answers false. The raw code is compared, not the typed one: 4 is false, 5 is true, and
  // a code above the enumeration such as 99 also counts as control, where the typed view would
  // have turned it into Unspecified.
  return f && f->ctx && f->ctx->session_context &&
         f->ctx->session_context->session_message_type >= 5;
}

bool SessionError::invitation_unanswered() const {
  if (is<InvitationUnanswered>()) return true;
  // Looks only through failed additions: an unanswered invitation inside an UnexpectedError or a
  // ModeratorTaskUpdateFailed answers false. Nested additions are followed to any depth, and a
  // null source ends the search with false.
  auto* add = get<ModeratorTaskAddFailed>();
  return add && add->source && add->source->invitation_unanswered();
}

}  // namespace parlanx::fabric::session
