#pragma once
// The end-to-end authenticated data of a publication's header: what a sender and every receiver
// compute alike from the message, whatever links it crossed. Group security binds it to sealed
// application messages; the session layer signs it for control messages.
#include "fabric/proto/messages.h"

namespace parlanx::fabric::proto {

/// build_header_integrity_aad encodes a HeaderIntegrityAad of `message`: version 1, the routing
/// header's source, destination and identity, the session header's four fields (a session type
/// outside 0..2 and a session message type outside 0..20 read as 0) and the application
/// payload's type (empty for a command payload or no content). Hop-by-hop fields, the header
/// MAC and signature, the payload bytes and the metadata are not part of it. The message must
/// be a publish with a routing and a session header.
Bytes build_header_integrity_aad(const Message& message);

}  // namespace parlanx::fabric::proto
