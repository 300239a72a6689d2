/*
 * Turns a failed message into a report an application can read, as JSON or as one line of text,
 * and parses that JSON back. from_message picks out which session message failed, to_json and text
 * render the result. to_json spells its keys by hand, so they must stay equal to those the
 * json_spec records name.
 */
#include "fabric/datapath/error_payload.h"

#include "common/json/document.h"

namespace parlanx::fabric::datapath {

namespace json = common::json;

std::optional<MessageContext> MessageContext::from_message(const proto::Message& msg) {
  // Two cases give no context: a message that is not a publication, where get_if yields null, and
  // a publication without a session header.
  auto* p = std::get_if<proto::Publish>(&msg.message_type);
  if (!p || !p->session) return std::nullopt;
  return MessageContext{p->session->message_id, p->session->session_id,
                        proto::to_i32(p->session->typed_session_message_type())};
}

const json::RecordSpec<MessageContext>& json_spec(json::Tag<MessageContext>) {
  static const auto spec =
      json::RecordSpec<MessageContext>("struct MessageContext")
          .required("message_id", &MessageContext::message_id)
          .required("session_id", &MessageContext::session_id)
          .required("session_message_type", &MessageContext::session_message_type);
  return spec;
}

const json::RecordSpec<ErrorPayload>& json_spec(json::Tag<ErrorPayload>) {
  static const auto spec = json::RecordSpec<ErrorPayload>("struct ErrorPayload")
                               .required("error", &ErrorPayload::error)
                               .optional("session_context", &ErrorPayload::session_context);
  return spec;
}

std::string ErrorPayload::to_json() const {
  nlohmann::ordered_json j;
  j["error"] = error;
  if (session_context) {
    nlohmann::ordered_json c;
    c["message_id"] = session_context->message_id;
    c["session_id"] = session_context->session_id;
    c["session_message_type"] = session_context->session_message_type;
    j["session_context"] = std::move(c);
  }
  // The replace handler writes U+FFFD for invalid UTF-8 in the error text, where the default
  // handler would throw and the report would be lost.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json::Result<ErrorPayload> ErrorPayload::from_json(std::string_view text) {
  return json::from_text<ErrorPayload>(text);
}

std::string ErrorPayload::text() const {
  std::string out = "ErrorPayload: " + error;
  if (session_context) {
    // A context read from JSON can hold a number that names no kind; this default then stays.
    std::string_view name = "Unspecified";
    if (auto t = proto::session_message_type_from_i32(session_context->session_message_type))
      name = proto::display_name(*t);
    out += " (session_id=" + std::to_string(session_context->session_id) +
           ", message_id=" + std::to_string(session_context->message_id) +
           ", session_message_type=" + std::string(name) + ")";
  }
  return out;
}

}  // namespace parlanx::fabric::datapath
