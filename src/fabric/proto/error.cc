/*
 * Turns the error values of the wire format into text, and ends the process when a precondition is
 * broken. MessageError has two forms, a readable sentence and a structural one built on the
 * variant's name, and both switch over the same kinds, so a new kind needs an entry in each.
 * Decode and encode errors assemble their text from the data they carry.
 */
#include "fabric/proto/error.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace parlanx::fabric::proto {

namespace {

// The switch has no default, which lets a compiler warn about a kind left out; the empty result
// after it covers a value outside the enumeration. The views refer to literals, so they stay
// valid.
std::string_view kind_name(MessageError::Kind k) {
  using K = MessageError::Kind;
  switch (k) {
    case K::KovaHeaderNotFound:
      return "KovaHeaderNotFound";
    case K::SourceNotFound:
      return "SourceNotFound";
    case K::SourceEncodedNameNotFound:
      return "SourceEncodedNameNotFound";
    case K::DestinationNotFound:
      return "DestinationNotFound";
    case K::DestinationEncodedNameNotFound:
      return "DestinationEncodedNameNotFound";
    case K::SessionHeaderNotFound:
      return "SessionHeaderNotFound";
    case K::MessageTypeNotFound:
      return "MessageTypeNotFound";
    case K::IncomingConnectionNotFound:
      return "IncomingConnectionNotFound";
    case K::ContentTypeNotSet:
      return "ContentTypeNotSet";
    case K::NotApplicationPayload:
      return "NotApplicationPayload";
    case K::NotCommandPayload:
      return "NotCommandPayload";
    case K::LinkTypeNotSet:
      return "LinkTypeNotSet";
    case K::InvalidCommandPayloadType:
      return "InvalidCommandPayloadType";
    case K::BuilderErrorSourceRequired:
      return "BuilderErrorSourceRequired";
    case K::BuilderErrorDestinationRequired:
      return "BuilderErrorDestinationRequired";
    case K::ParticipantNameNotFound:
      return "ParticipantNameNotFound";
    case K::ParticipantSettingsNotFound:
      return "ParticipantSettingsNotFound";
  }
  return "";
}

// The surrounding quote marks of the structural form must come from here, as debug_text adds none
// itself.
void quote_into(std::string_view s, std::string& out) {
  static constexpr common::text::EscapeStyle kStyle{
      .control = common::text::EscapeStyle::Control::Raw, .short_forms = {}};
  common::text::append_escaped(out, s, kStyle);
}

}  // namespace

std::string MessageError::text() const {
  using K = Kind;
  switch (kind) {
    case K::KovaHeaderNotFound:
      return "KOVA header not found";
    case K::SourceNotFound:
      return "source not found";
    case K::SourceEncodedNameNotFound:
      return "source encoded name not found";
    case K::DestinationNotFound:
      return "destination not found";
    case K::DestinationEncodedNameNotFound:
      return "destination encoded name not found";
    case K::SessionHeaderNotFound:
      return "session header not found";
    case K::MessageTypeNotFound:
      return "message type not found";
    case K::IncomingConnectionNotFound:
      return "incoming connection not found";
    case K::ContentTypeNotSet:
      return "content type is not set";
    case K::NotApplicationPayload:
      return "content is not an application payload";
    case K::NotCommandPayload:
      return "content is not a command payload";
    case K::LinkTypeNotSet:
      return "link type is not set";
    // This is the one kind whose text depends on data: expected "Heartbeat" and got "X" give
    // "expected Heartbeat, got X" at the end.
    case K::InvalidCommandPayloadType:
      return "invalid command payload type: expected " + expected + ", got " + got;
    case K::BuilderErrorSourceRequired:
      return "builder error: source is required";
    case K::BuilderErrorDestinationRequired:
      return "builder error: destination is required";
    case K::ParticipantNameNotFound:
      return "participant name not found";
    case K::ParticipantSettingsNotFound:
      return "participant settings not found";
  }
  return "";
}

std::string MessageError::debug_text() const {
  std::string out(kind_name(kind));
  if (kind == Kind::InvalidCommandPayloadType) {
    out += " { expected: ";
    quote_into(expected, out);
    out += ", got: ";
    quote_into(got, out);
    out += " }";
  }
  return out;
}

// Steps print in stored order, innermost first: the steps Name.name and KovaHeader.source with
// description "bad" end as "Name.name: KovaHeader.source: bad". An empty path leaves just the
// prefix and description.
std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& step : path) {
    out += step.message;
    out += '.';
    out += step.field;
    out += ": ";
  }
  out += description;
  return out;
}

std::string EncodeError::text() const {
  return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
         std::to_string(required) + ", remaining: " + std::to_string(remaining) + ")";
}

// The precision argument bounds the print because a string_view need not end in a null byte.
// Flushing comes before abort, which need not write out buffered output.
void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace parlanx::fabric::proto
