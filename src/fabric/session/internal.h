#pragma once
// Pieces the session library's source files share. Not a public API.
#include <optional>
#include <string_view>
#include <utility>

#include "common/overloaded.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session::internal {

/// The log target of the session controller, its processing loop and its identity checks.
inline constexpr std::string_view kControllerTarget = "kova_session::session_controller";

using common::Overloaded;

/// is_data: whether a session message type carries application data (types 4 and below); the
/// others are control messages.
inline bool is_data(proto::SessionMessageType t) {
  return proto::to_i32(t) <= 4;
}

/// valid_status: whether a participant state is one a member may announce.
inline bool valid_status(proto::ParticipantStatus s) {
  return s == proto::ParticipantStatus::Online || s == proto::ParticipantStatus::Offline;
}

/// message_error: a message's own error as the session's.
inline SessionError message_error(proto::MessageError e) {
  return SessionError::MessageError{std::move(e)};
}

/// command_payload: the command payload of a message, MissingPayload(context) without one.
SessionResult<const proto::CommandPayload*> command_payload(const proto::Message& m,
                                                            std::string_view context);

/// participant_settings: what a member with `direction` sends and receives.
proto::ParticipantSettings participant_settings(SessionDirection direction);

/// answer sends `r` to the waiting caller, if any, and drops the sender: an acknowledgement is
/// answered at most once.
inline void answer(std::optional<AckSender>& ack, AckResult r) {
  if (ack) (void)ack->send(std::move(r));
  ack.reset();
}

/// start_publish makes `m` the Publish that MessageBuilder's build_publish makes of these
/// fields with no identity, with the names copied once, straight into its header; the content
/// is the caller's to set. It returns the Publish.
proto::Publish& start_publish(proto::Message& m, const proto::Name& source,
                              const proto::Name& destination, const proto::KovaHeaderFlags& flags,
                              const proto::SessionHeader& session);

/// source_of: the message's source name, without a copy. It stops as Message::get_source does
/// when the message has none.
inline const proto::Name& source_of(const proto::Message& message) {
  const auto& source = message.get_kova_header().source;
  if (!source) (void)message.get_source();
  return *source;
}

}  // namespace parlanx::fabric::session::internal
