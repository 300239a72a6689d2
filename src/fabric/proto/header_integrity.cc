/*
 * Gathers the end-to-end fields of a publish into one record and returns its encoded bytes.
 */
#include "fabric/proto/header_integrity.h"

#include "fabric/proto/codec.h"

namespace parlanx::fabric::proto {

Bytes build_header_integrity_aad(const Message& message) {
  // This and the next accessor stop the process when their header is absent.
  const KovaHeader& header = message.get_kova_header();
  const SessionHeader& session = message.get_session_header();
  HeaderIntegrityAad aad;
  aad.version = 1;
  aad.source = header.source;
  aad.destination = header.destination;
  aad.identity = header.identity;
  aad.session_type = session.typed_session_type();
  aad.session_message_type = session.typed_session_message_type();
  aad.session_id = session.session_id;
  aad.message_id = session.message_id;
  if (const auto& content = message.get_payload()) {
    if (const auto* app = std::get_if<ApplicationPayload>(&content->content_type)) {
      aad.payload_type = app->payload_type;
    }
  }
  // Sender and receiver must produce identical bytes, so changing a field breaks their agreement.
  return encode_to_bytes(aad);
}

}  // namespace parlanx::fabric::proto
