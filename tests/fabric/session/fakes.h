#pragma once
// Helpers of the session tests: names and data messages built the way a session's peers build
// them.
#include <cstdint>
#include <string>
#include <string_view>

#include "fabric/proto/builder.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::session::testing {

inline proto::Name name_of(std::string_view agent, proto::Id128 id = 1) {
  return proto::Name::with_id(proto::Name::from_strings("org", "ns", agent), id);
}

/// data_message: a Msg from `src` to `dst` with the given message id and payload.
inline proto::Message data_message(const proto::Name& src, const proto::Name& dst, std::uint32_t id,
                                   std::string_view blob = {},
                                   proto::SessionType type = proto::SessionType::PointToPoint,
                                   std::uint32_t session_id = 1) {
  auto m = proto::MessageBuilder()
               .source(src)
               .destination(dst)
               .session_type(type)
               .session_message_type(proto::SessionMessageType::Msg)
               .session_id(session_id)
               .message_id(id)
               .application_payload("msg", proto::Bytes(blob.begin(), blob.end()))
               .build_publish();
  return *m;
}

inline std::string blob_text(const proto::Message& m) {
  const auto& p = m.get_payload();
  if (!p) return {};
  auto* a = std::get_if<proto::ApplicationPayload>(&p->content_type);
  if (!a) return {};
  return std::string(a->blob.begin(), a->blob.end());
}

}  // namespace parlanx::fabric::session::testing
