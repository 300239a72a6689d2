#pragma once
// The error a datapath reports back to a local application whose message failed: the error's
// text and, for a session message, which message it was. Sent as the JSON text of an error
// status with code 13.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/read.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::datapath {

struct MessageContext {
  std::uint32_t message_id = 0;
  std::uint32_t session_id = 0;
  std::int32_t session_message_type = 0;  // raw SessionMessageType number
  bool operator==(const MessageContext&) const = default;

  /// from_message: present for a publication that carries a session header (its type narrowed
  /// to Unspecified when it names no kind).
  static std::optional<MessageContext> from_message(const proto::Message& msg);
};
const common::json::RecordSpec<MessageContext>& json_spec(common::json::Tag<MessageContext>);

struct ErrorPayload {
  std::string error;
  std::optional<MessageContext> session_context;
  bool operator==(const ErrorPayload&) const = default;

  /// to_json: compact, "error" then "session_context" (left out when absent).
  std::string to_json() const;
  static common::json::Result<ErrorPayload> from_json(std::string_view text);
  /// text: "ErrorPayload: {error}" and, with a context, " (session_id=…, message_id=…,
  /// session_message_type={name})".
  std::string text() const;
};
const common::json::RecordSpec<ErrorPayload>& json_spec(common::json::Tag<ErrorPayload>);

}  // namespace parlanx::fabric::datapath
