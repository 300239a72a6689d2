/*
 * Turns a session's control and data messages into calls on an MlsClient, and the client's answers
 * into results or rewritten payloads. On the control path a welcome sets last_mls_msg_id_, and
 * from then on commits pass through stored_messages_ and are applied one id after another. On the
 * data path each direction has two halves, seal_data then finish_seal and open_data then
 * finish_open, with a pending object carrying the work between them; process_message runs both in
 * one call. The moderator's functions drive the same client and change their identity and leaf
 * maps only after it has succeeded.
 */
#include "fabric/mls/mls_state.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"
#include "fabric/proto/header_integrity.h"
#include "log/log.h"

namespace parlanx::fabric::mls {

namespace {

constexpr std::string_view kStateTarget = "parlanx::fabric::mls::mls_state";

// Returns a bare std::unexpected, so one helper serves functions whose results carry different
// value types.
std::unexpected<MlsStateError> op_failure(MlsError e) {
  return std::unexpected(MlsStateError{MlsStateError::MlsOp{std::move(e)}});
}

std::unexpected<MlsStateError> message_failure(proto::MessageError e) {
  return std::unexpected(MlsStateError{MlsStateError::MessageError{std::move(e)}});
}

// aad_text renders authenticated data decoded back into its record (identity redacted), or the
// decoding failure.
std::string aad_text(const Bytes& aad) {
  // The bytes may come from another member and need not decode, so a failure becomes text too and
  // the mismatch log line can still be written.
  auto decoded = proto::decode<proto::HeaderIntegrityAad>(aad);
  if (!decoded) return "Err(" + decoded.error().text() + ")";
  return "Ok(" + proto::to_text(*decoded) + ")";
}

// Mixing in the shifted old value makes the result depend on order as well as on the values. The
// added constant makes a zero count: with h = 0 and v = 0, h becomes the constant and not 0, so a
// present zero field differs from a skipped one.
void hash_mix(std::size_t& h, std::size_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

}  // namespace

bool is_data_message(const proto::Message& message) {
  if (!message.is_publish()) {
    log::debug(kStateTarget, "Skipping non-Publish message type");
    return false;
  }
  const auto type = message.get_session_header().typed_session_message_type();
  if (type == proto::SessionMessageType::Msg || type == proto::SessionMessageType::RtxReply) {
    return true;
  }
  // The level is asked first because the text is concatenated before the log call; without the
  // guard that string would be built even when debug logging is off.
  if (log::enabled(log::Level::Debug, kStateTarget))
    log::debug(kStateTarget,
               "Skipping non-data message type: " + std::string(proto::display_name(type)));
  return false;
}

// The default draw is the message-id generator; should_validate uses only its remainder modulo
// 100, and set_random_source can replace it with a predictable one.
MlsState::MlsState(MlsClient client, std::uint32_t percent)
    : client_(std::move(client)), percent_(percent), draw_(proto::random_message_id) {}

boost::asio::awaitable<MlsStateResult<MlsState>> MlsState::init(
    MlsClient client, std::uint32_t header_integrity_validation_percent) {
  if (auto ok = co_await client.initialize(); !ok) co_return op_failure(ok.error());
  co_return MlsState(std::move(client), header_integrity_validation_percent);
}

MlsStateResult<Bytes> MlsState::generate_key_package() {
  auto kp = client_.generate_key_package();
  if (!kp) return op_failure(kp.error());
  return *std::move(kp);
}

MlsStateResult<void> MlsState::process_welcome_message(const proto::Message& message) {
  // Zero doubles as the mark for "no welcome yet", here and in process_control_message. A nonzero
  // id put in through set_last_mls_msg_id therefore also counts as joined.
  if (last_mls_msg_id_ != 0) {
    log::debug(kStateTarget, "Welcome message already received, drop");
    return {};
  }
  auto payload = message.get_group_welcome_payload();
  if (!payload) return message_failure(payload.error());
  if (!(*payload)->mls) {
    return std::unexpected(MlsStateError{MlsStateError::WelcomeMessageMissingMlsPayload{}});
  }
  const proto::MlsPayload& mls = *(*payload)->mls;
  // The welcome counts as received only once its join succeeded: a welcome that fails leaves
  // the member waiting for the next one.
  if (auto joined = client_.process_welcome(mls.mls_content); !joined) {
    return op_failure(joined.error());
  }
  // This id is the base for the commits that follow: after a welcome with id 5, the next commit
  // applied is 6, and one with id 5 or lower is dropped as already processed.
  last_mls_msg_id_ = mls.commit_id;
  return {};
}

// Unlike process_welcome_message, this does not look at last_mls_msg_id_, since a member that
// rejoins normally has a nonzero one already.
MlsStateResult<void> MlsState::process_rejoin_welcome(ByteView welcome, std::uint32_t commit_id) {
  if (auto joined = client_.process_welcome(welcome); !joined) return op_failure(joined.error());
  last_mls_msg_id_ = commit_id;
  // With commit_id 9 and commits 8, 9 and 11 stored, 8 and 9 go and 11 stays until
  // process_control_message has applied 10.
  std::erase_if(stored_messages_, [&](const auto& entry) { return entry.first <= commit_id; });
  log::debug(kStateTarget, "MLS state reset via rejoin welcome");
  return {};
}

MlsStateResult<bool> MlsState::process_control_message(const proto::Message& message) {
  if (last_mls_msg_id_ == 0) {
    log::debug(kStateTarget, "welcome message not received yet, drop mls message");
    return false;
  }
  if (auto command = message.get_command_payload(); !command) {
    return message_failure(command.error());
  }
  if (message.get_session_header().typed_session_message_type() !=
      proto::SessionMessageType::GroupUpdate) {
    return op_failure(MlsError::UnknownPayloadType{});
  }
  auto payload = message.get_group_update_payload();
  if (!payload) return message_failure(payload.error());
  // Checked before the message is stored, because the loop below dereferences the payload and its
  // mls field of stored messages without testing them again.
  if (!(*payload)->mls) return op_failure(MlsError::NoGroupUpdatePayload{});

  const std::uint32_t commit_id = (*payload)->mls->commit_id;
  if (commit_id <= last_mls_msg_id_) {
    log::debug(kStateTarget, "Message already processed, drop it.",
               {{"commit_id", commit_id}, {"last_message_id", last_mls_msg_id_}});
    return false;
  }
  // Only a bounded run of commits is held back: the map cannot be grown without limit by ids
  // far ahead of anything the moderator has issued.
  if (commit_id - last_mls_msg_id_ > kCommitWindow) {
    log::debug(kStateTarget, "Message beyond the commit window, drop it",
               {{"commit_id", commit_id}, {"last_message_id", last_mls_msg_id_}});
    return false;
  }
  if (stored_messages_.contains(commit_id)) {
    log::debug(kStateTarget, "Message already exists, drop it", {{"commit_id", commit_id}});
    return false;
  }
  stored_messages_.emplace(commit_id, message);

  // Applies the unbroken run that starts right after the last applied id. With last id 4 and
  // commits 6 and 7 stored, the arrival of 5 applies 5, 6 and 7; had 7 arrived alone, it would
  // only be stored and the result would still be true. An error may thus belong to a commit stored
  // earlier than the message just passed in.
  for (;;) {
    auto next = stored_messages_.find(last_mls_msg_id_ + 1);
    if (next == stored_messages_.end()) return true;
    // Taken out of the map before it is applied: if a failed commit stayed stored, its
    // retransmission would be dropped as already existing.
    proto::Message stored = std::move(next->second);
    stored_messages_.erase(next);
    log::trace(kStateTarget, "processing stored message", {{"id", stored.get_message_id()}});
    const proto::MlsPayload& mls = *(*stored.get_group_update_payload())->mls;
    log::trace(kStateTarget, "processing stored commit", {{"id", mls.commit_id}});
    // A commit that does not apply is dropped without advancing: its id stays open for a
    // retransmission, and the commits behind it stay stored.
    if (auto applied = client_.process_commit(mls.mls_content); !applied) {
      return op_failure(applied.error());
    }
    ++last_mls_msg_id_;
  }
}

// Decides per message whether the header comparison runs. At 25 percent a draw of 310 gives 10 and
// the message is checked, while a draw of 367 gives 67 and it is not. At 0 and at 100 or more the
// answer is fixed and no draw is taken.
bool MlsState::should_validate() {
  if (percent_ == 0) return false;
  if (percent_ >= 100) return true;
  return draw_() % 100 < percent_;
}

namespace {

// application_payload: the application payload of a data message.
MlsStateResult<const proto::ApplicationPayload*> application_payload(
    const proto::Message& message) {
  const auto& content = message.get_payload();
  if (!content || std::holds_alternative<std::monostate>(content->content_type)) {
    return message_failure(proto::MessageError::of(proto::MessageError::Kind::ContentTypeNotSet));
  }
  const auto* app = std::get_if<proto::ApplicationPayload>(&content->content_type);
  if (app == nullptr) {
    return message_failure(
        proto::MessageError::of(proto::MessageError::Kind::NotApplicationPayload));
  }
  return app;
}

}  // namespace

MlsStateResult<void> MlsState::process_message(proto::Message& message,
                                               MessageDirection direction) {
  if (direction == MessageDirection::North) {
    auto opened = open_data(message);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return finish_open(message, std::move(*opened));
  }
  auto pending = seal_data(message);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Signing here is only explicit: seal_framed would make the signature itself. North needs no
  // such call, since take() in finish_open runs the check.
  pending->sign();
  return finish_seal(message, std::move(*pending));
}

MlsStateResult<PendingSeal> MlsState::seal_data(const proto::Message& message) {
  PendingSeal pending;
  // An empty pending object is a success, not an error: finish_seal sees that it holds nothing and
  // leaves the message as it is.
  if (!is_data_message(message)) return pending;
  auto app = application_payload(message);
  if (!app) return std::unexpected(std::move(app.error()));
  log::debug(kStateTarget, "Encrypting message for group member");
  // The headers are bound in as they stand now. A routing or session header covered by this data
  // must not change afterwards, or a receiver that validates the message will find a mismatch.
  const Bytes aad = proto::build_header_integrity_aad(message);
  auto framed = client_.frame_message((*app)->blob, aad);
  if (!framed) return op_failure(framed.error());
  pending.unsigned_.emplace(std::move(*framed));
  return pending;
}

MlsStateResult<void> MlsState::finish_seal(proto::Message& message, PendingSeal pending) {
  if (!pending.unsigned_) return {};
  // Read again only for its payload_type, which the sealed payload keeps. The bytes sealed are
  // those framed in seal_data, so a blob changed between the halves has no effect.
  auto app = application_payload(message);
  if (!app) return std::unexpected(std::move(app.error()));
  auto sealed = client_.seal_framed(std::move(*pending.unsigned_));
  if (!sealed) return op_failure(sealed.error());
  message.set_payload(
      proto::ApplicationPayload::create((*app)->payload_type, *std::move(sealed)).as_content());
  return {};
}

MlsStateResult<PendingOpen> MlsState::open_data(const proto::Message& message) {
  PendingOpen pending;
  if (!is_data_message(message)) return pending;
  auto app = application_payload(message);
  if (!app) return std::unexpected(std::move(app.error()));
  log::debug(kStateTarget, "Decrypting message for group member");
  // This uses up the message's key, so open_data is to be called once per message; a refusal later
  // in finish_open does not bring the key back.
  auto opened = client_.open_unchecked((*app)->blob);
  if (!opened) return op_failure(opened.error());
  pending.unchecked_.emplace(std::move(*opened));
  return pending;
}

MlsStateResult<void> MlsState::finish_open(proto::Message& message, PendingOpen pending) {
  if (!pending.unchecked_) return {};
  auto app = application_payload(message);
  if (!app) return std::unexpected(std::move(app.error()));
  // Comes before the other checks because sender identity and authenticated data are handed out
  // only once the signature holds.
  auto opened = std::move(*pending.unchecked_).take();
  if (!opened) return op_failure(opened.error());
  Bytes& plaintext = opened->plaintext;
  const Bytes& carried = opened->authenticated_data;
  // When a check is installed it runs for each opened message, not just for the share that
  // should_validate picks.
  if (sender_check_ && !sender_check_(message.get_source(), opened->sender_identity)) {
    log::warn(kStateTarget, "dropping message whose source is not the member that sealed it",
              {{"source", message.get_source().to_string()}});
    return op_failure(
        MlsError::VerificationFailed{"message source is not the member that sealed it"});
  }
  if (should_validate()) {
    // Rebuilt from the headers as received and compared byte for byte with what the sealer bound
    // in. It must run before the payload is replaced, so that a refused message stays unchanged.
    const Bytes expected = proto::build_header_integrity_aad(message);
    if (expected.size() != carried.size() || !std::ranges::equal(expected, carried)) {
      log::error(kStateTarget, "Header integrity validation failed! Expected AAD: " +
                                   aad_text(expected) + ", Got AAD: " + aad_text(carried));
      return op_failure(MlsError::VerificationFailed{"Header integrity mismatch"});
    }
  }
  message.set_payload(
      proto::ApplicationPayload::create((*app)->payload_type, std::move(plaintext)).as_content());
  return {};
}

// Parts a name lacks are skipped, so equal names hash alike, as the maps keyed by name require.
// Different names may still collide, which costs only an extra comparison.
std::size_t NameHash::operator()(const proto::Name& name) const {
  std::size_t h = 0;
  std::hash<std::uint64_t> u64;
  std::hash<std::string> str;
  if (name.name) {
    hash_mix(h, u64(name.name->component_0));
    hash_mix(h, u64(name.name->component_1));
    hash_mix(h, u64(name.name->component_2));
    if (name.name->name_id) {
      hash_mix(h, u64(name.name->name_id->id_0));
      hash_mix(h, u64(name.name->name_id->id_1));
    }
  }
  if (name.str_name) {
    hash_mix(h, str(name.str_name->str_component_0));
    hash_mix(h, str(name.str_name->str_component_1));
    hash_mix(h, str(name.str_name->str_component_2));
  }
  return h;
}

MlsStateResult<std::pair<Bytes, Bytes>> MlsModeratorState::add_participant(
    const proto::Message& join_reply) {
  auto payload = join_reply.get_join_reply_payload();
  if (!payload) return message_failure(payload.error());
  // A reply without a key package is not refused here; empty bytes go to add_member and the
  // outcome is the client's.
  const Bytes key_package = (*payload)->key_package.value_or(Bytes{});
  auto change = state_.client().add_member(key_package);
  if (!change) return op_failure(change.error());
  participants_[join_reply.get_source()] = std::move(change->member_identity);
  leaves_[join_reply.get_source()] = change->leaf;
  // Commit first, welcome second: both are Bytes, so the compiler would not notice a swap. The
  // commit-id counter is not touched here; the caller moves it with advance_msg_id.
  return std::pair{std::move(change->commit_message), std::move(change->welcome_message)};
}

MlsStateResult<Bytes> MlsModeratorState::remove_participant(const proto::Name& name) {
  log::debug(kStateTarget, "Remove participant from the MLS group");
  auto it = participants_.find(name);
  if (it == participants_.end()) {
    log::error(kStateTarget, "the name does not exists in the group");
    return std::unexpected(MlsStateError{MlsStateError::ParticipantNotFound{name}});
  }
  auto leaf = leaves_.find(name);
  auto commit = leaf != leaves_.end() ? state_.client().remove_member_at(leaf->second)
                                      : state_.client().remove_member(it->second);
  // Both entries are still in place at this point, so a failed removal can be tried again under
  // the same name.
  if (!commit) return op_failure(commit.error());
  participants_.erase(it);
  if (leaf != leaves_.end()) leaves_.erase(leaf);
  return *std::move(commit);
}

MlsStateResult<std::pair<Bytes, Bytes>> MlsModeratorState::rejoin_participant(
    const proto::Name& name, ByteView key_package) {
  log::debug(kStateTarget, "Rejoin participant in the MLS group (remove + re-add)");
  auto it = participants_.find(name);
  if (it == participants_.end()) {
    log::error(kStateTarget, "the name does not exist in the group");
    return std::unexpected(MlsStateError{MlsStateError::ParticipantNotFound{name}});
  }
  auto leaf = leaves_.find(name);
  auto change = leaf != leaves_.end() ? state_.client().rejoin_member_at(leaf->second, key_package)
                                      : state_.client().rejoin_member(it->second, key_package);
  if (!change) return op_failure(change.error());
  it->second = std::move(change->member_identity);
  // The new member may sit at a different leaf, and a later removal would use a stale one. The
  // assignment also creates the entry when none was recorded, so from then on the participant is
  // found by leaf and no longer by identity.
  leaves_[name] = change->leaf;
  return std::pair{std::move(change->commit_message), std::move(change->welcome_message)};
}

}  // namespace parlanx::fabric::mls
