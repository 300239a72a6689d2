/*
 * Turns session state and the application identity into JSON bytes for the persistence store, and
 * parses such bytes back. For a session, the caller builds a role with moderator_role or
 * participant_role, PersistedSession::make combines it with the session's settings, and
 * write_session_record encodes the result and stores it under a key derived from the session id.
 * Reading goes through the json_spec tables, while writing is coded by hand in the encode
 * functions, so key names, nesting and optional fields must be changed in both places together.
 * The identity takes a separate path, whose working buffers of secret bytes are wiped after use.
 */
#include "fabric/session/persisted.h"

#include "common/json/document.h"
#include "crypto/ct/ct.h"
#include "fabric/mls/mls_state.h"
#include "fabric/proto/codec.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace json = common::json;

namespace {
constexpr std::string_view kPersistenceTarget = "kova_session::persistence";

// Bytes become an array of numbers, not a string: {1, 255} is written as [1,255]. The format is
// readable for any byte value, including ones that aren't valid UTF-8, which a JSON string
// couldn't hold.
nlohmann::ordered_json bytes_json(std::span<const std::uint8_t> b) {
  auto a = nlohmann::ordered_json::array();
  for (auto v : b) a.push_back(v);
  return a;
}

// An empty optional is written as an explicit null, so the key is still present in the record.
template <class T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json group_json(const std::vector<Bytes>& group) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& m : group) a.push_back(bytes_json(m));
  return a;
}

// Keeps the order of the group, with each participant as its own encoded message, so one entry can
// be decoded without the others.
std::vector<Bytes> encode_group(const std::vector<proto::Participant>& group) {
  std::vector<Bytes> out;
  for (const auto& p : group) out.push_back(proto::encode_to_bytes(p));
  return out;
}

// The parse target of decode_exported_identity. Its fields are plain byte vectors that don't wipe
// themselves, so whoever parses into it has to wipe the secret ones.
struct IdentityRecord {
  std::string id;
  Bytes credential;
  Bytes signature_secret_key;
  Bytes signature_public_key;
};
// The key names must equal those encode_exported_identity writes. All four are required, so an
// identity lacking one is refused as a whole. The static local is built on the first call, and the
// returned reference stays valid afterwards.
const json::RecordSpec<IdentityRecord>& json_spec(json::Tag<IdentityRecord>) {
  static const auto spec =
      json::RecordSpec<IdentityRecord>("struct ExportedIdentity")
          .required("id", &IdentityRecord::id)
          .required("credential", &IdentityRecord::credential)
          .required("signature_secret_key", &IdentityRecord::signature_secret_key)
          .required("signature_public_key", &IdentityRecord::signature_public_key);
  return spec;
}
}  // namespace

// The prefix keeps the two entries of one session apart: session 7 uses "session:7" here and
// "seq:7" in sequence_key. Changing either prefix makes entries already stored under it
// unreachable.
std::string session_record_key(std::uint32_t session_id) {
  return "session:" + std::to_string(session_id);
}
std::string sequence_key(std::uint32_t session_id) {
  return "seq:" + std::to_string(session_id);
}

const json::RecordSpec<PersistedMls>& json_spec(json::Tag<PersistedMls>) {
  static const auto spec = json::RecordSpec<PersistedMls>("struct PersistedMls")
                               .required("header_integrity_validation_percent",
                                         &PersistedMls::header_integrity_validation_percent)
                               .optional("max_seen_control_message_ids_size",
                                         &PersistedMls::max_seen_control_message_ids_size);
  return spec;
}

// The optional fields are the ones PersistedSession::encode may write as null. A new required
// field here would make records written before it fail to decode.
const json::RecordSpec<PersistedConfig>& json_spec(json::Tag<PersistedConfig>) {
  static const auto spec = json::RecordSpec<PersistedConfig>("struct PersistedConfig")
                               .required("session_type", &PersistedConfig::session_type)
                               .optional("max_retries", &PersistedConfig::max_retries)
                               .optional("interval_ms", &PersistedConfig::interval_ms)
                               .required("initiator", &PersistedConfig::initiator)
                               .required("metadata", &PersistedConfig::metadata)
                               .optional("mls", &PersistedConfig::mls);
  return spec;
}

// Each pair is stored as a two-element array without key names, so "0" and "1" are positions.
// Swapping them, or the order in encode, would exchange name and identity without any parse error,
// since both are byte arrays.
const json::RecordSpec<PersistedMlsParticipant>& json_spec(json::Tag<PersistedMlsParticipant>) {
  static const auto spec = json::RecordSpec<PersistedMlsParticipant>("tuple")
                               .required("0", &PersistedMlsParticipant::name)
                               .required("1", &PersistedMlsParticipant::identity)
                               .length_expectation("a tuple of size 2");
  return spec;
}

const json::RecordSpec<PersistedModerator>& json_spec(json::Tag<PersistedModerator>) {
  static const auto spec = json::RecordSpec<PersistedModerator>("struct Moderator")
                               .required("group_list", &PersistedModerator::group_list)
                               .required("mls_participants", &PersistedModerator::mls_participants)
                               .required("next_msg_id", &PersistedModerator::next_msg_id);
  return spec;
}

// The moderator's name is optional because a participant may be saved before it knows one;
// participant_role then leaves it unset.
const json::RecordSpec<PersistedParticipant>& json_spec(json::Tag<PersistedParticipant>) {
  static const auto spec = json::RecordSpec<PersistedParticipant>("struct Participant")
                               .optional("moderator_name", &PersistedParticipant::moderator_name)
                               .required("group_list", &PersistedParticipant::group_list);
  return spec;
}

// The role is an object whose single key names the variant, such as {"Participant": {...}}. The
// two names must match the keys encode gives role_json.
const json::EnumSpec<PersistedRole>& json_spec(json::Tag<PersistedRole>) {
  static const auto spec = json::EnumSpec<PersistedRole>()
                               .newtype<PersistedModerator>("Moderator")
                               .newtype<PersistedParticipant>("Participant");
  return spec;
}

const json::RecordSpec<PersistedSession>& json_spec(json::Tag<PersistedSession>) {
  static const auto spec = json::RecordSpec<PersistedSession>("struct PersistedSession")
                               .required("version", &PersistedSession::version)
                               .required("session_id", &PersistedSession::session_id)
                               .required("source", &PersistedSession::source)
                               .required("destination", &PersistedSession::destination)
                               .required("control", &PersistedSession::control)
                               .required("direction", &PersistedSession::direction)
                               .required("config", &PersistedSession::config)
                               .optional("group_id", &PersistedSession::group_id)
                               .required("last_mls_msg_id", &PersistedSession::last_mls_msg_id)
                               .optional("conn_id", &PersistedSession::conn_id)
                               .required("role", &PersistedSession::role);
  return spec;
}

// Takes a snapshot: names are stored in encoded form and enums as numbers, so renumbering
// SessionDirection or the session types would change the meaning of stored records. The version
// isn't assigned here and keeps the value the struct starts with.
PersistedSession PersistedSession::make(std::uint32_t session_id, const proto::Name& source,
                                        const proto::Name& destination, const proto::Name& control,
                                        SessionDirection direction, const SessionConfig& config,
                                        std::optional<std::uint64_t> conn_id,
                                        const mls::MlsState* mls, PersistedRole role) {
  PersistedSession r;
  r.session_id = session_id;
  r.source = proto::encode_to_bytes(source);
  r.destination = proto::encode_to_bytes(destination);
  r.control = proto::encode_to_bytes(control);
  r.direction = static_cast<std::uint8_t>(direction);
  r.config.session_type = proto::to_i32(config.session_type);
  r.config.max_retries = config.max_retries;
  // The cast drops any fraction of a millisecond, so 1,500 microseconds would be stored as 1. An
  // unset interval stays unset and differs from a stored 0.
  if (config.interval)
    r.config.interval_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*config.interval).count());
  r.config.initiator = config.initiator;
  r.config.metadata.insert(config.metadata.begin(), config.metadata.end());
  if (config.mls)
    r.config.mls = PersistedMls{config.mls->header_integrity_validation_percent,
                                config.mls->max_seen_control_message_ids_size};
  // A null pointer means the session has no MLS state; group_id then stays empty and
  // last_mls_msg_id keeps its initial value. The pointer is used only during the call.
  if (mls) {
    r.group_id = mls->client().group_id();
    r.last_mls_msg_id = mls->last_mls_msg_id();
  }
  r.conn_id = conn_id;
  r.role = std::move(role);
  return r;
}

PersistedRole moderator_role(const std::vector<proto::Participant>& group,
                             const mls::MlsModeratorState* mls) {
  PersistedModerator m;
  m.group_list = encode_group(group);
  // Without MLS state the group list is still saved, while the MLS participants stay empty and
  // next_msg_id keeps its initial value.
  if (mls) {
    for (const auto& [name, id] : mls->mls_participants())
      m.mls_participants.push_back({proto::encode_to_bytes(name), id});
    m.next_msg_id = mls->next_msg_id();
  }
  return m;
}

PersistedRole participant_role(const std::optional<proto::Name>& moderator,
                               const std::vector<proto::Participant>& group) {
  PersistedParticipant p;
  if (moderator) p.moderator_name = proto::encode_to_bytes(*moderator);
  p.group_list = encode_group(group);
  return p;
}

// Builds the document by hand in three parts, config, role and outer record, which are then moved
// together. ordered_json keeps keys in insertion order, so the order of the assignments is the
// order in the stored text.
SessionResult<Bytes> PersistedSession::encode() const {
  try {
    nlohmann::ordered_json c;
    c["session_type"] = config.session_type;
    c["max_retries"] = opt_json(config.max_retries);
    c["interval_ms"] = opt_json(config.interval_ms);
    c["initiator"] = config.initiator;
    // Created before the loop so that empty metadata is written as {}. Without this line a session
    // with no metadata would have no such key, and decoding requires it.
    c["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : config.metadata) c["metadata"][k] = v;
    if (config.mls) {
      nlohmann::ordered_json m;
      m["header_integrity_validation_percent"] = config.mls->header_integrity_validation_percent;
      m["max_seen_control_message_ids_size"] =
          opt_json(config.mls->max_seen_control_message_ids_size);
      c["mls"] = std::move(m);
    } else {
      c["mls"] = nullptr;
    }
    nlohmann::ordered_json role_json;
    if (const auto* m = std::get_if<PersistedModerator>(&role)) {
      nlohmann::ordered_json body;
      body["group_list"] = group_json(m->group_list);
      auto pairs = nlohmann::ordered_json::array();
      // A name {1,2} with identity {9} becomes [[1,2],[9]], the positional form the spec of
      // PersistedMlsParticipant reads.
      for (const auto& p : m->mls_participants)
        pairs.push_back(
            nlohmann::ordered_json::array({bytes_json(p.name), bytes_json(p.identity)}));
      body["mls_participants"] = std::move(pairs);
      body["next_msg_id"] = m->next_msg_id;
      role_json["Moderator"] = std::move(body);
    } else {
      // Relies on PersistedRole having just two alternatives. A third would make std::get throw
      // std::bad_variant_access, which the handler below doesn't catch because it isn't a JSON
      // exception.
      const auto& p = std::get<PersistedParticipant>(role);
      nlohmann::ordered_json body;
      body["moderator_name"] =
          p.moderator_name ? bytes_json(*p.moderator_name) : nlohmann::ordered_json(nullptr);
      body["group_list"] = group_json(p.group_list);
      role_json["Participant"] = std::move(body);
    }
    nlohmann::ordered_json j;
    j["version"] = version;
    j["session_id"] = session_id;
    j["source"] = bytes_json(source);
    j["destination"] = bytes_json(destination);
    j["control"] = bytes_json(control);
    j["direction"] = direction;
    j["config"] = std::move(c);
    j["group_id"] = group_id ? bytes_json(*group_id) : nlohmann::ordered_json(nullptr);
    j["last_mls_msg_id"] = last_mls_msg_id;
    j["conn_id"] = opt_json(conn_id);
    j["role"] = std::move(role_json);
    std::string text = j.dump();
    Bytes out;
    // Reserves the full length in advance, with a floor of 128 bytes, so the assign needs no
    // reallocation. Only the capacity is affected; the size is that of the text.
    out.reserve(std::max<std::size_t>(128, text.size()));
    out.assign(text.begin(), text.end());
    return out;
  } catch (const nlohmann::json::exception& e) {
    // Reached, for example, when dump meets a string that isn't valid UTF-8, which the library
    // reports by throwing. The exception becomes an ordinary error result here.
    return std::unexpected(SessionError::PersistenceSerde{e.what()});
  }
}

// The version is compared after the whole record has been parsed. A record of another version
// whose fields don't fit the tables therefore reports PersistenceSerde, and only one that still
// parses reports PersistenceSchemaMismatch.
SessionResult<PersistedSession> PersistedSession::decode(std::span<const std::uint8_t> bytes) {
  auto r = json::from_text<PersistedSession>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) return std::unexpected(SessionError::PersistenceSerde{r.error().text()});
  if (r->version != kPersistedSessionVersion)
    return std::unexpected(
        SessionError::PersistenceSchemaMismatch{kPersistedSessionVersion, r->version});
  return std::move(*r);
}

// An encoding failure returns before the store is touched, so whatever is stored under the key
// stays as it was. The error tells the two steps apart: PersistenceSerde comes from encoding and
// Persistence from the store.
SessionResult<void> write_session_record(const mls::PersistenceStore& store,
                                         const PersistedSession& record) {
  auto bytes = record.encode();
  if (!bytes) return std::unexpected(bytes.error());
  auto put = store.put(session_record_key(record.session_id), *bytes);
  if (!put) return std::unexpected(SessionError::Persistence{put.error()});
  return {};
}

// The returned bytes contain the secret key in readable JSON form. They belong to the caller, who
// has to wipe them after use, as persist_app_identity does.
Bytes encode_exported_identity(const ExportedIdentity& identity) {
  nlohmann::ordered_json j;
  j["id"] = identity.id;
  j["credential"] = bytes_json(identity.credential.bytes());
  j["signature_secret_key"] = bytes_json(identity.signature_secret_key.bytes());
  j["signature_public_key"] = bytes_json(identity.signature_public_key);
  std::string text = j.dump();
  Bytes out(text.begin(), text.end());
  // Must follow the copy into out, since it overwrites the text the copy is made from.
  crypto::ct::secure_wipe(text.data(), text.size());
  return out;
}

SessionResult<ExportedIdentity> decode_exported_identity(std::span<const std::uint8_t> bytes) {
  auto r = json::from_text<IdentityRecord>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) return std::unexpected(SessionError::PersistenceSerde{r.error().text()});
  // The SecretBytes have to be built before the wipes below, which overwrite the buffers they are
  // built from. The id and the public key are moved out and not wiped.
  ExportedIdentity out{std::move(r->id), crypto::ct::SecretBytes(r->credential),
                       crypto::ct::SecretBytes(r->signature_secret_key),
                       std::move(r->signature_public_key)};
  crypto::ct::secure_wipe(r->credential.data(), r->credential.size());
  crypto::ct::secure_wipe(r->signature_secret_key.data(), r->signature_secret_key.size());
  return out;
}

// Does nothing when the provider has no identity to export, leaving any stored one in place. A
// failed write is only logged, so the caller can't tell from the call whether the identity was
// saved.
void persist_app_identity(const mls::PersistenceStore& store, const TokenProvider& provider) {
  auto identity = provider.export_identity();
  if (!identity) return;
  Bytes bytes = encode_exported_identity(*identity);
  auto put = store.put(mls::kAppIdentityKey, bytes);
  // Wiped before the result is examined, so the buffer is cleared whether the write succeeded or
  // failed, but not before put has used it.
  crypto::ct::secure_wipe(bytes.data(), bytes.size());
  if (!put)
    log::error(kPersistenceTarget, "failed to persist app identity",
               {{"error", put.error().text()}});
}

}  // namespace parlanx::fabric::session
