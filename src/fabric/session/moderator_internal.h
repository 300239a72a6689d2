#pragma once
// Pieces the moderator's source files share (session_moderator*.cc). Not a public API.
#include <cstdint>
#include <string_view>

#include "fabric/proto/messages.h"
#include "fabric/session/error.h"
#include "fabric/session/internal.h"

namespace parlanx::fabric::session::moderator_internal {

using T = proto::SessionMessageType;

/// The log target of the moderator role.
inline constexpr std::string_view kModeratorTarget = "kova_session::session_moderator";

/// fresh_id: a random message id; never 0 (an unstarted phase) nor the placeholder commit id.
std::uint32_t fresh_id();
/// key_of: the group-list key of a name: the name with the null id.
proto::Name key_of(proto::Name n);
using internal::command_payload;
using internal::is_data;
using internal::message_error;
using internal::valid_status;

}  // namespace parlanx::fabric::session::moderator_internal
