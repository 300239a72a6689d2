#pragma once
// The records a session keeps in the application's encrypted store: the session record (one
// compact JSON document under "session:<id>": names, configuration, direction, role with the
// group, MLS identifiers), the outbound sequence counter ("seq:<id>", written by the sender),
// and the application identity ("app-identity"). Byte strings are JSON arrays of numbers,
// absent optional values null; readers skip unknown keys and refuse duplicates.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/read.h"
#include "fabric/mls/persistence.h"
#include "fabric/proto/messages.h"
#include "fabric/session/error.h"
#include "fabric/session/identity.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::mls {
class MlsState;
class MlsModeratorState;
}  // namespace parlanx::fabric::mls

namespace parlanx::fabric::session {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kPersistedSessionVersion = 1;

/// session_record_key: "session:" and the id in decimal.
std::string session_record_key(std::uint32_t session_id);
/// sequence_key: "seq:" and the id in decimal.
std::string sequence_key(std::uint32_t session_id);

struct PersistedMls {
  std::uint32_t header_integrity_validation_percent = 0;
  std::optional<std::uint64_t> max_seen_control_message_ids_size;
};
const common::json::RecordSpec<PersistedMls>& json_spec(common::json::Tag<PersistedMls>);

struct PersistedConfig {
  std::int32_t session_type = 0;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> interval_ms;
  bool initiator = false;
  std::unordered_map<std::string, std::string> metadata;
  std::optional<PersistedMls> mls;
};
const common::json::RecordSpec<PersistedConfig>& json_spec(common::json::Tag<PersistedConfig>);

/// One entry of the moderator's MLS participant table: an encoded name and its MLS identity.
struct PersistedMlsParticipant {
  Bytes name;
  Bytes identity;
};
const common::json::RecordSpec<PersistedMlsParticipant>& json_spec(
    common::json::Tag<PersistedMlsParticipant>);

struct PersistedModerator {
  std::vector<Bytes> group_list;
  std::vector<PersistedMlsParticipant> mls_participants;
  std::uint32_t next_msg_id = 0;
};
const common::json::RecordSpec<PersistedModerator>& json_spec(
    common::json::Tag<PersistedModerator>);

struct PersistedParticipant {
  std::optional<Bytes> moderator_name;
  std::vector<Bytes> group_list;
};
const common::json::RecordSpec<PersistedParticipant>& json_spec(
    common::json::Tag<PersistedParticipant>);

using PersistedRole = std::variant<PersistedModerator, PersistedParticipant>;
const common::json::EnumSpec<PersistedRole>& json_spec(common::json::Tag<PersistedRole>);

struct PersistedSession {
  std::uint32_t version = kPersistedSessionVersion;
  std::uint32_t session_id = 0;
  Bytes source;
  Bytes destination;
  Bytes control;
  std::uint8_t direction = 2;
  PersistedConfig config;
  std::optional<Bytes> group_id;
  std::uint32_t last_mls_msg_id = 0;
  std::optional<std::uint64_t> conn_id;
  PersistedRole role;

  /// make builds the record of a live session; `mls` is its MLS state, when it has one.
  static PersistedSession make(std::uint32_t session_id, const proto::Name& source,
                               const proto::Name& destination, const proto::Name& control,
                               SessionDirection direction, const SessionConfig& config,
                               std::optional<std::uint64_t> conn_id, const mls::MlsState* mls,
                               PersistedRole role);
  /// encode writes the compact JSON form, keys in their fixed order.
  SessionResult<Bytes> encode() const;
  /// decode: PersistenceSerde for malformed input (the reader's error as cause), then
  /// PersistenceSchemaMismatch when the version is not 1.
  static SessionResult<PersistedSession> decode(std::span<const std::uint8_t> bytes);
};
const common::json::RecordSpec<PersistedSession>& json_spec(common::json::Tag<PersistedSession>);

/// moderator_role: the moderator's group and, with MLS state, its participant identities and
/// commit counter (empty and 0 without).
PersistedRole moderator_role(const std::vector<proto::Participant>& group,
                             const mls::MlsModeratorState* mls);
/// participant_role: the moderator's name once known, and the participant's copy of the group.
PersistedRole participant_role(const std::optional<proto::Name>& moderator,
                               const std::vector<proto::Participant>& group);

/// write_session_record encodes the record and stores it under its key.
SessionResult<void> write_session_record(const mls::PersistenceStore& store,
                                         const PersistedSession& record);

/// The application identity record: {"id":..,"credential":[..],"signature_secret_key":[..],
/// "signature_public_key":[..]}, compact, in this order.
Bytes encode_exported_identity(const ExportedIdentity& identity);
/// decode_exported_identity reads the record; all four keys are required.
SessionResult<ExportedIdentity> decode_exported_identity(std::span<const std::uint8_t> bytes);
/// persist_app_identity stores the provider's identity under "app-identity"; a provider with
/// none writes nothing. Failures are logged ("failed to encode app identity", "failed to
/// persist app identity"), never returned.
void persist_app_identity(const mls::PersistenceStore& store, const TokenProvider& provider);

}  // namespace parlanx::fabric::session
