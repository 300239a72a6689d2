#pragma once
// Pieces the participant's source files share (session_participant*.cc). Not a public API.
#include <string_view>

#include "fabric/proto/messages.h"
#include "fabric/session/error.h"
#include "fabric/session/internal.h"

namespace parlanx::fabric::session::participant_internal {

using T = proto::SessionMessageType;

/// The log target of the participant role.
inline constexpr std::string_view kParticipantTarget = "kova_session::session_participant";

/// name_of_participant: the name a participant record carries.
SessionResult<proto::Name> name_of_participant(const proto::Participant& p);
/// missing_conn: the error of a message that should have come over a connection and did not
/// say which.
SessionError missing_conn();

}  // namespace parlanx::fabric::session::participant_internal
