#pragma once
// Errors of the fabric wire format: MessageError (problems a message may legitimately have, as
// seen through the accessors and the builder), DecodeError (bytes that are not a valid
// message) and EncodeError (an output buffer too small for an encoded message).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlanx::fabric::proto {

/// MessageError is the vocabulary in which message problems are reported across the fabric.
/// Only `InvalidCommandPayloadType` carries data (`expected` and `got`).
struct MessageError {
  enum class Kind {
    KovaHeaderNotFound,
    SourceNotFound,
    SourceEncodedNameNotFound,
    DestinationNotFound,
    DestinationEncodedNameNotFound,
    SessionHeaderNotFound,
    MessageTypeNotFound,
    IncomingConnectionNotFound,
    ContentTypeNotSet,
    NotApplicationPayload,
    NotCommandPayload,
    LinkTypeNotSet,
    InvalidCommandPayloadType,
    BuilderErrorSourceRequired,
    BuilderErrorDestinationRequired,
    ParticipantNameNotFound,
    ParticipantSettingsNotFound,
  };

  Kind kind;
  std::string expected;  // InvalidCommandPayloadType only: the kind name that was wanted
  std::string got;       // InvalidCommandPayloadType only: text form of what was found

  static MessageError of(Kind kind) { return MessageError{kind, {}, {}}; }
  static MessageError invalid_command_payload_type(std::string expected, std::string got) {
    return MessageError{Kind::InvalidCommandPayloadType, std::move(expected), std::move(got)};
  }

  /// text is the display text, e.g. "KOVA header not found".
  std::string text() const;
  /// debug_text is the structural form: the variant name, or for InvalidCommandPayloadType
  /// `InvalidCommandPayloadType { expected: "...", got: "..." }`.
  std::string debug_text() const;

  bool operator==(const MessageError&) const = default;
};

template <class T>
using MessageResult = std::expected<T, MessageError>;

/// DecodeError reports bytes that do not decode: a description and the path of message fields
/// through which the failure returned, innermost first.
struct DecodeError {
  struct Step {
    std::string_view message;  // type name, e.g. "KovaHeader"
    std::string_view field;    // field name, e.g. "identity"
    bool operator==(const Step&) const = default;
  };
  std::string description;
  std::vector<Step> path;

  /// text is "failed to decode Protobuf message: " followed by each step as
  /// "Type.field: ", innermost first, then the description.
  std::string text() const;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

/// EncodeError reports an output buffer that cannot take a whole encoded message.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string text() const;
};

template <class T>
using EncodeResult = std::expected<T, EncodeError>;

/// fatal reports a broken precondition of a message accessor and stops the process. Inputs from
/// peers never reach it once they have passed Message::validate.
[[noreturn]] void fatal(std::string_view message);

}  // namespace parlanx::fabric::proto
