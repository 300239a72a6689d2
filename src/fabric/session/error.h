#pragma once
// The errors of the session layer: SessionError (every failure a session, the session layer or
// the controller reports, with the system's own texts), AckError (a subscription or route
// acknowledgement that did not come), and the ErrorPayload the datapath sends an application
// about a message that failed on its way, with its MessageContext and JSON form.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fabric/auth/error.h"
#include "fabric/mls/error.h"
#include "fabric/proto/error.h"
#include "fabric/proto/messages.h"
#include "net/grpc/status.h"

namespace parlanx::fabric::session {

/// AckError: why a subscription or route request was not acknowledged.
struct AckError {
  struct Rejected {
    std::string message;
  };
  struct ChannelClosed {};
  struct Timeout {};
  std::variant<Rejected, ChannelClosed, Timeout> kind;

  template <class T>
  AckError(T k)  // NOLINT: converting, so `return std::unexpected(AckError::Timeout{})`
      requires std::is_constructible_v<decltype(kind), T> : kind(std::move(k)) {}

  /// text: "ack rejected by datapath: {}", "ack channel closed" or "ack timed out".
  std::string text() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
};

/// MessageContext identifies one session message.
struct MessageContext {
  std::uint32_t message_id = 0;
  std::uint32_t session_id = 0;
  std::int32_t session_message_type = 0;  // the raw code

  /// from_message: the context of a subscribe, unsubscribe or publish carrying a session header.
  static std::optional<MessageContext> from_message(const proto::Message& message);
  /// typed_session_message_type: the code as a type, Unspecified outside 0 to 20.
  proto::SessionMessageType typed_session_message_type() const;
  bool operator==(const MessageContext&) const = default;
};

/// ErrorPayload: what the datapath reports to the application about a failed message.
struct ErrorPayload {
  std::string error;
  std::optional<MessageContext> session_context;

  /// text: "ErrorPayload: {error}" and, with a context, " (session_id=.., message_id=..,
  /// session_message_type=..)".
  std::string text() const;
  /// to_json: {"error":..} and, only with a context, "session_context" with "message_id",
  /// "session_id" and "session_message_type" in this order; compact.
  std::string to_json() const;
  /// parse reads the JSON form back; nullopt when the text is not that form.
  static std::optional<ErrorPayload> parse(std::string_view text);
  bool operator==(const ErrorPayload&) const = default;
};

struct SessionError {
  // The system's 76 cases in the order of its enumeration, then the cases added here.
  struct KovaChannelClosed {};
  struct KovaReception {
    std::shared_ptr<const net::grpc::Status> status;
  };
  struct MessageError {
    proto::MessageError cause;
  };
  struct InvalidGroupUpdateOp {
    std::int32_t op;
  };
  struct MissingRemovedParticipantInGroupRemove {};
  struct MissingNewParticipantInGroupAdd {};
  struct MissingGroupNameInJoinRequest {};
  struct MissingChannelName {};
  struct SessionTypeUnknown {
    proto::SessionType session_type;
  };
  struct SessionMessageInternalUnexpected {
    std::string command;  // the command's diagnostic rendering, taken when the error is made
  };
  struct SessionMessageTypeUnknown {
    proto::SessionMessageType type;
  };
  struct MessageTypeUnexpected {
    std::shared_ptr<const proto::Message> message;
  };
  struct SessionMessageTypeUnexpected {
    proto::SessionMessageType type;
  };
  struct ParticipantsListQueryFailed {};
  struct MalformedParticipant {};
  struct MissingParticipantSettings {};
  struct SignatureKeyIsEmpty {};
  struct SignatureKeyCollectionFailedWithAuthErr {
    auth::AuthError cause;
  };
  struct UnexpectedError {
    std::shared_ptr<const SessionError> source;
  };
  struct SessionNotFound {
    std::uint32_t session_id;
  };
  struct SubscriptionNotFound {
    proto::Name name;
  };
  struct SessionBuilderIncomplete {};
  struct MessageLost {
    std::uint32_t session_id;
  };
  struct SessionClosed {};
  struct ReceiveTimeout {};
  struct SessionIdAlreadyUsed {
    std::uint32_t session_id;
  };
  struct InvalidSessionId {
    std::uint32_t session_id;
  };
  struct MlsOp {
    mls::MlsError cause;
  };
  struct Persistence {
    mls::PersistenceError cause;
  };
  struct PersistenceSerde {
    std::string cause;  // the JSON reader's or writer's error text
  };
  struct PersistenceDecode {
    std::string detail;
  };
  struct PersistenceSchemaMismatch {
    std::uint32_t expected;
    std::uint32_t got;
  };
  struct Auth {
    auth::AuthError cause;
  };
  struct ControlMessageReplay {
    std::uint32_t message_id;
  };
  struct AckReception {
    std::string detail;
  };
  struct SubscriptionAckFailed {
    AckError cause;
  };
  struct UnknownDestination {
    proto::Name name;
  };
  struct ParticipantNotFound {
    proto::Name name;
  };
  struct ParticipantAlreadyInGroup {
    proto::Name name;
  };
  struct CannotInviteToP2P {};
  struct CannotRemoveFromP2P {};
  struct CannotCloseP2P {};
  struct CannotRejoinP2P {};
  struct NotInitiator {};
  struct SessionControllerSendFailed {};
  struct NewSessionSendFailed {};
  struct SessionDeleteMessageSendFailed {};
  struct ApplicationMessageSendFailed {};
  struct KovaMessageSendFailed {};
  struct KovaSendFailure {
    std::shared_ptr<const ErrorPayload> ctx;
  };
  struct SessionDrainingDrop {};
  struct SessionAlreadyClosed {};
  struct ParticipantOffLine {};
  struct RejoinFailed {};
  struct ModeratorNotFound {};
  struct StatusChangeInProgress {};
  struct SessionCleanupFailed {
    std::string details;
  };
  struct MessageSendRetryFailed {
    std::uint32_t id;
  };
  struct MessageReceiveRetryFailed {
    std::uint32_t id;
  };
  struct SessionSenderShutdown {};
  struct SessionReceiverShutdown {};
  struct MissingParticipantNameOnTimer {};
  struct MissingPayload {
    std::string context;
  };
  struct MessageBuild {
    proto::MessageError cause;
  };
  struct PayloadExtract {
    std::string context;
    proto::MessageError source;
  };
  struct WelcomeMessageMissingMlsPayload {};
  struct InvalidJoinRequestPayload {};
  struct ParticipantDisconnected {
    proto::Name name;
  };
  struct MissingParticipantNameOnDisconnection {};
  struct TimerNotFound {
    std::uint32_t key;
  };
  struct ModeratorTaskUnsupportedPhase {};
  struct ModeratorTaskUnexpectedTimerId {
    std::uint32_t timer_id;
  };
  struct ModeratorTaskAddFailed {
    std::shared_ptr<const SessionError> source;
  };
  struct ModeratorTaskRemoveFailed {
    std::shared_ptr<const SessionError> source;
  };
  struct ModeratorTaskUpdateFailed {
    std::shared_ptr<const SessionError> source;
  };
  struct ModeratorTaskCloseFailed {
    std::shared_ptr<const SessionError> source;
  };
  /// TooManyPinnedSources: a control message from a new source name when the session already
  /// holds the identities of `limit` names; pins are never evicted while the session lives.
  struct TooManyPinnedSources {
    std::size_t limit;
  };
  /// PeerGone: a reliable session lost its last endpoint and none came back within the wait
  /// for a returning peer; what was waiting for an acknowledgement was not delivered, and new
  /// messages are refused until an endpoint joins again.
  struct PeerGone {};
  /// InvitationUnanswered: nobody answered the invitation (discovery request) sent to `name`
  /// before its retries ran out. The fabric drops a message to a name nobody serves, and a
  /// listener stays silent towards a caller it does not admit: both look alike from here.
  struct InvitationUnanswered {
    proto::Name name;
  };

  using Kind = std::variant<
      KovaChannelClosed, KovaReception, MessageError, InvalidGroupUpdateOp,
      MissingRemovedParticipantInGroupRemove, MissingNewParticipantInGroupAdd,
      MissingGroupNameInJoinRequest, MissingChannelName, SessionTypeUnknown,
      SessionMessageInternalUnexpected, SessionMessageTypeUnknown, MessageTypeUnexpected,
      SessionMessageTypeUnexpected, ParticipantsListQueryFailed, MalformedParticipant,
      MissingParticipantSettings, SignatureKeyIsEmpty, SignatureKeyCollectionFailedWithAuthErr,
      UnexpectedError, SessionNotFound, SubscriptionNotFound, SessionBuilderIncomplete,
      MessageLost, SessionClosed, ReceiveTimeout, SessionIdAlreadyUsed, InvalidSessionId, MlsOp,
      Persistence, PersistenceSerde, PersistenceDecode, PersistenceSchemaMismatch, Auth,
      ControlMessageReplay, AckReception, SubscriptionAckFailed, UnknownDestination,
      ParticipantNotFound, ParticipantAlreadyInGroup, CannotInviteToP2P, CannotRemoveFromP2P,
      CannotCloseP2P, CannotRejoinP2P, NotInitiator, SessionControllerSendFailed,
      NewSessionSendFailed, SessionDeleteMessageSendFailed, ApplicationMessageSendFailed,
      KovaMessageSendFailed, KovaSendFailure, SessionDrainingDrop, SessionAlreadyClosed,
      ParticipantOffLine, RejoinFailed, ModeratorNotFound, StatusChangeInProgress,
      SessionCleanupFailed, MessageSendRetryFailed, MessageReceiveRetryFailed,
      SessionSenderShutdown, SessionReceiverShutdown, MissingParticipantNameOnTimer,
      MissingPayload, MessageBuild, PayloadExtract, WelcomeMessageMissingMlsPayload,
      InvalidJoinRequestPayload, ParticipantDisconnected, MissingParticipantNameOnDisconnection,
      TimerNotFound, ModeratorTaskUnsupportedPhase, ModeratorTaskUnexpectedTimerId,
      ModeratorTaskAddFailed, ModeratorTaskRemoveFailed, ModeratorTaskUpdateFailed,
      ModeratorTaskCloseFailed, TooManyPinnedSources, PeerGone, InvitationUnanswered>;
  Kind kind;

  template <class T>
  SessionError(T k)  // NOLINT: converting, so `return std::unexpected(SessionError::X{})`
      requires std::is_constructible_v<Kind, T> : kind(std::move(k)) {}
  // Copies, moves and destruction are compiled once, in error.cc: inline, every file that
  // handles a SessionError would instantiate them across all of Kind's cases.
  SessionError(const SessionError&);
  SessionError(SessionError&&) noexcept;
  SessionError& operator=(const SessionError&);
  SessionError& operator=(SessionError&&) noexcept;
  ~SessionError();

  /// text is the display text of the case.
  std::string text() const;
  /// cause_chain is the chain under the cases that expose one (KovaReception, MessageError,
  /// UnexpectedError, MlsOp, Persistence, PersistenceSerde, Auth, SubscriptionAckFailed,
  /// PayloadExtract and the four ModeratorTask…Failed), outermost first; empty for the others.
  std::vector<std::string> cause_chain() const;
  /// chain is the text with its causes ("Caused by:" and one "  -> " line each).
  std::string chain() const;
  /// name is the case's name ("SessionNotFound").
  std::string_view name() const;
  /// debug_text is the case's name with its payload, for log fields.
  std::string debug_text() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }

  /// boxed wraps an error for the cases that carry another session error.
  static std::shared_ptr<const SessionError> boxed(SessionError e) {
    return std::make_shared<const SessionError>(std::move(e));
  }
  /// from_mls_state carries a failure of the MLS state over unchanged (same case, same text).
  static SessionError from_mls_state(mls::MlsStateError e);
  /// is_control_send_failure: a KovaSendFailure whose context names a control message (type 5
  /// or more).
  bool is_control_send_failure() const;
  /// invitation_unanswered: nobody answered an invitation, told by this error or by the
  /// failed participant addition that carries it.
  bool invitation_unanswered() const;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

/// kind_name is the short name of a session type or session message type, "Unspecified" for a
/// number outside the enumeration.
std::string_view kind_name(proto::SessionType t);
std::string_view kind_name(proto::SessionMessageType t);

}  // namespace parlanx::fabric::session
