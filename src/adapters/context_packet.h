#pragma once
// ContextPacket: the working context of one agent's session, carried to another agent. One JSON
// form, written compactly in declaration order, read back from text (with positions in errors)
// or from an already parsed value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"

namespace parlanx::adapters {

struct ConversationMessage {
  std::string role;
  std::string content;
  bool operator==(const ConversationMessage&) const = default;
};
const common::json::RecordSpec<ConversationMessage>& json_spec(
    common::json::Tag<ConversationMessage>);

struct FileSnapshot {
  std::string path;
  std::string content;
  bool operator==(const FileSnapshot&) const = default;
};
const common::json::RecordSpec<FileSnapshot>& json_spec(common::json::Tag<FileSnapshot>);

struct CodeContext {
  std::vector<FileSnapshot> files;
  std::optional<std::string> git_diff;
  std::optional<std::string> active_file;
  std::optional<std::string> project_root;
  bool operator==(const CodeContext&) const = default;
};
const common::json::RecordSpec<CodeContext>& json_spec(common::json::Tag<CodeContext>);

struct ArtifactPayload {
  std::string name;
  std::string content;
  std::string media_type;
  bool operator==(const ArtifactPayload&) const = default;
};
const common::json::RecordSpec<ArtifactPayload>& json_spec(common::json::Tag<ArtifactPayload>);

struct ContextPacket {
  std::string id;
  std::string source_agent;
  std::string created_at;
  std::vector<ConversationMessage> conversation;
  CodeContext code_context;
  std::vector<ArtifactPayload> artifacts;

  /// make gives a fresh packet: a random version-4 UUID as `id`, `source_agent`, the current
  /// Unix time as `created_at`, and everything else empty.
  static ContextPacket make(std::string source_agent);

  /// to_json writes the compact JSON form: every key, in declaration order, no blanks and no
  /// line end. It cannot fail.
  std::string to_json() const;

  /// from_json reads exactly one packet from the whole text; errors end with
  /// " at line L column C".
  static common::json::Result<ContextPacket> from_json(std::string_view text);

  /// from_value reads a packet from a parsed value (members in ascending key order); errors
  /// carry no position.
  static common::json::Result<ContextPacket> from_value(const common::json::Value& value);

  bool operator==(const ContextPacket&) const = default;
};
const common::json::RecordSpec<ContextPacket>& json_spec(common::json::Tag<ContextPacket>);

/// new_artifacts are the packet's artifacts whose content no conversation message holds
/// already (a snapshot keeps its summary as both), in order: a hand-off text shows each text
/// once.
std::vector<const ArtifactPayload*> new_artifacts(const ContextPacket& packet);

/// random_uuid_v4 is a new random version-4 UUID in lowercase hyphenated form (36 characters).
std::string random_uuid_v4();

/// unix_timestamp_text is the system clock as whole seconds since 1970 in decimal ("0" before).
std::string unix_timestamp_text();

/// write_json_string appends `s` to `out` as a JSON string: only the quote, the backslash and
/// characters below U+0020 are escaped; all other bytes are written as they are.
void write_json_string(std::string& out, std::string_view s);

}  // namespace parlanx::adapters
