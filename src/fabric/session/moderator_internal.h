#pragma once
// Pieces the moderator's source files share (session_moderator*.cc). Not a public API.
#include <cstdint>
#include <string_view>

#include "fabric/proto/messages.h"
#include "fabric/session/error.h"

namespace parlanx::fabric::session::moderator_internal {

using T = proto::SessionMessageType;

/// The log target of the moderator role.
inline constexpr std::string_view kModeratorTarget = "kova_session::session_moderator";

/// fresh_id: a random message id; never 0 (an unstarted phase) nor the placeholder commit id.
std::uint32_t fresh_id();
/// key_of: the group-list key of a name: the name with the null id.
proto::Name key_of(proto::Name n);
/// is_data: whether a session message type carries application data.
bool is_data(proto::SessionMessageType t);
SessionError message_error(proto::MessageError e);
/// command_payload: the command payload of a message, MissingPayload(context) without one.
SessionResult<const proto::CommandPayload*> command_payload(const proto::Message& m,
                                                            std::string_view context);
/// valid_status: whether a participant state is one a member may announce.
bool valid_status(proto::ParticipantStatus s);

}  // namespace parlanx::fabric::session::moderator_internal
