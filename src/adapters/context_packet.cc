/*
 * Builds context packets, writes them as JSON and reads them back. The two directions are
 * separate: to_json spells out every key by hand, while from_json and from_value go through the
 * record specs that the json_spec overloads return. A key that is added, renamed or dropped
 * therefore has to change in both places, or a written packet no longer reads back. The remaining
 * functions supply the id and time of a fresh packet and pick the artifacts worth showing beside
 * the conversation.
 */
#include "adapters/context_packet.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "crypto/uuid/uuid.h"

namespace parlanx::adapters {

namespace json = common::json;

// The spec is a function-local static: built on the first call, even when threads race for it, and
// then handed out by reference. The other specs below work the same way.
const json::RecordSpec<ConversationMessage>& json_spec(json::Tag<ConversationMessage>) {
  static const auto spec = json::RecordSpec<ConversationMessage>("struct ConversationMessage")
                               .required("role", &ConversationMessage::role)
                               .required("content", &ConversationMessage::content);
  return spec;
}

const json::RecordSpec<FileSnapshot>& json_spec(json::Tag<FileSnapshot>) {
  static const auto spec = json::RecordSpec<FileSnapshot>("struct FileSnapshot")
                               .required("path", &FileSnapshot::path)
                               .required("content", &FileSnapshot::content);
  return spec;
}

// to_json writes an unset git_diff, active_file or project_root as null instead of leaving the key
// out, so these three have to stay optional here for its output to read back.
const json::RecordSpec<CodeContext>& json_spec(json::Tag<CodeContext>) {
  static const auto spec = json::RecordSpec<CodeContext>("struct CodeContext")
                               .required("files", &CodeContext::files)
                               .optional("git_diff", &CodeContext::git_diff)
                               .optional("active_file", &CodeContext::active_file)
                               .optional("project_root", &CodeContext::project_root);
  return spec;
}

const json::RecordSpec<ArtifactPayload>& json_spec(json::Tag<ArtifactPayload>) {
  static const auto spec = json::RecordSpec<ArtifactPayload>("struct ArtifactPayload")
                               .required("name", &ArtifactPayload::name)
                               .required("content", &ArtifactPayload::content)
                               .required("media_type", &ArtifactPayload::media_type);
  return spec;
}

const json::RecordSpec<ContextPacket>& json_spec(json::Tag<ContextPacket>) {
  static const auto spec = json::RecordSpec<ContextPacket>("struct ContextPacket")
                               .required("id", &ContextPacket::id)
                               .required("source_agent", &ContextPacket::source_agent)
                               .required("created_at", &ContextPacket::created_at)
                               .required("conversation", &ContextPacket::conversation)
                               .required("code_context", &ContextPacket::code_context)
                               .required("artifacts", &ContextPacket::artifacts);
  return spec;
}

std::string random_uuid_v4() {
  return crypto::uuid::v4_string();
}

namespace {

// An unset value becomes null and a set but empty one becomes "", so the two stay distinct in the
// output.
void write_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_json_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  common::json::append_string(out, s);
}

// The cast truncates towards zero: 1.9 s gives "1" and -0.5 s already gives "0". Only from -1 s
// down does the check matter, so that no minus sign is written.
std::string unix_timestamp_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? std::string("0") : std::to_string(secs);
}

// Packets made within the same second carry the same created_at, so only the id tells them apart.
ContextPacket ContextPacket::make(std::string source_agent) {
  ContextPacket p;
  p.id = random_uuid_v4();
  p.source_agent = std::move(source_agent);
  p.created_at = unix_timestamp_text();
  return p;
}

std::string ContextPacket::to_json() const {
  std::string out;
  out += "{\"id\":";
  write_json_string(out, id);
  out += ",\"source_agent\":";
  write_json_string(out, source_agent);
  out += ",\"created_at\":";
  write_json_string(out, created_at);
  out += ",\"conversation\":[";
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    // The comma goes before each element except the first, so an empty list comes out as [] and no
    // list ends in a comma. The two loops below do the same.
    if (i) out += ',';
    out += "{\"role\":";
    write_json_string(out, conversation[i].role);
    out += ",\"content\":";
    write_json_string(out, conversation[i].content);
    out += '}';
  }
  out += "],\"code_context\":{\"files\":[";
  for (std::size_t i = 0; i < code_context.files.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":";
    write_json_string(out, code_context.files[i].path);
    out += ",\"content\":";
    write_json_string(out, code_context.files[i].content);
    out += '}';
  }
  // This closes only the files array; the code_context object stays open until after project_root.
  out += "],\"git_diff\":";
  write_optional(out, code_context.git_diff);
  out += ",\"active_file\":";
  write_optional(out, code_context.active_file);
  out += ",\"project_root\":";
  write_optional(out, code_context.project_root);
  out += "},\"artifacts\":[";
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    write_json_string(out, artifacts[i].name);
    out += ",\"content\":";
    write_json_string(out, artifacts[i].content);
    out += ",\"media_type\":";
    write_json_string(out, artifacts[i].media_type);
    out += '}';
  }
  out += "]}";
  return out;
}

json::Result<ContextPacket> ContextPacket::from_json(std::string_view text) {
  return json::from_text<ContextPacket>(text);
}

json::Result<ContextPacket> ContextPacket::from_value(const json::Value& value) {
  return json::from_value<ContextPacket>(value, json::Flavor::Parsed);
}

// The result points into packet.artifacts, so it is valid only while the packet lives and that
// vector is unchanged; do not pass a temporary and keep the result. The cost is artifacts times
// messages.
std::vector<const ArtifactPayload*> new_artifacts(const ContextPacket& packet) {
  std::vector<const ArtifactPayload*> out;
  for (const auto& a : packet.artifacts) {
    // The whole content must be equal: an artifact that is merely quoted inside a longer message
    // is still returned. With no messages any_of is false, so every artifact is kept.
    const bool said =
        std::any_of(packet.conversation.begin(), packet.conversation.end(),
                    [&](const ConversationMessage& m) { return m.content == a.content; });
    if (!said) out.push_back(&a);
  }
  return out;
}

}  // namespace parlanx::adapters
