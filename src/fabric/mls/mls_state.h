#pragma once
// The MLS state of one group session, beside its processing loop: it applies the moderator's
// commits in commit-id order, each once and only after a welcome admitted the member; it seals
// outgoing application data messages under the group's keys with the routing and session
// headers bound in as authenticated data, and opens incoming ones, checking that binding for a
// configurable share of them. The moderator's state adds the participants' MLS identities by
// fabric name and the commit-id counter.
//
// A state belongs to one processing-loop task and holds no lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "fabric/mls/error.h"
#include "fabric/mls/mls.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::mls {

/// Where a message goes: North towards the application (opened), South towards the fabric
/// (sealed).
enum class MessageDirection { North, South };

/// How far ahead of the last applied commit a commit is held back for later: ids from
/// last + 1 to last + kCommitWindow are kept, later ones dropped.
inline constexpr std::uint32_t kCommitWindow = 64;

/// SenderCheck: whether the header's `source` names the member whose identity (token subject)
/// is `sender_identity`, the member whose leaf sealed the message.
using SenderCheck = std::function<bool(const proto::Name& source, ByteView sender_identity)>;

/// is_data_message: a publish message of session message type Msg or RtxReply.
bool is_data_message(const proto::Message& message);

/// PendingOpen: an incoming data message decrypted by MlsState::open_data, whose sealer's
/// signature is still to be checked. check() reads only what the object holds, so it may run on
/// any thread while the state goes on; finish_open completes the opening. A message with nothing
/// to open (no data message) holds nothing.
class PendingOpen {
 public:
  /// check checks the sealer's signature (once).
  void check() {
    if (unchecked_) unchecked_->check();
  }

 private:
  friend class MlsState;
  std::optional<UncheckedMessage> unchecked_;
};

/// PendingSeal: an outgoing data message framed by MlsState::seal_data (bound to the group's
/// epoch and to the message's routing and session headers) whose signature is still to be
/// made. sign() reads only what the object holds, so it may run on any thread while the state
/// goes on; finish_seal seals the message. A message with nothing to seal holds nothing.
class PendingSeal {
 public:
  /// sign makes the signature (once).
  void sign() {
    if (unsigned_) unsigned_->sign();
  }

 private:
  friend class MlsState;
  std::optional<crypto::mls::UnsignedApplication> unsigned_;
};

class MlsState {
 public:
  /// init initialises the client (its failure: MlsOp, the client released) and gives a state
  /// with no stored commits and last_mls_msg_id 0.
  static boost::asio::awaitable<MlsStateResult<MlsState>> init(
      MlsClient client, std::uint32_t header_integrity_validation_percent);

  MlsStateResult<Bytes> generate_key_package();
  /// process_welcome_message joins the group of the first GroupWelcome; later ones are dropped.
  /// The welcome's commit id becomes last_mls_msg_id only once the join has succeeded.
  MlsStateResult<void> process_welcome_message(const proto::Message& message);
  /// process_control_message takes a GroupUpdate: false when it is dropped (no welcome yet, an
  /// id already applied or stored, or an id beyond the window), true when stored; then every
  /// stored commit whose turn has come is applied. A commit that fails to apply is dropped
  /// without advancing last_mls_msg_id, so the same id can still be applied when it comes
  /// again.
  MlsStateResult<bool> process_control_message(const proto::Message& message);
  /// process_rejoin_welcome joins again from the welcome of a rejoin reply; only when the join
  /// succeeds does `commit_id` become last_mls_msg_id, and stored commits at or below it, which
  /// could never be applied any more, are dropped.
  MlsStateResult<void> process_rejoin_welcome(ByteView welcome, std::uint32_t commit_id);
  /// process_message seals (South) or opens (North) a data message in place; other messages
  /// pass unchanged. On failure the message is unchanged. With a sender check, an opened
  /// message whose header source is not the member that sealed it is refused
  /// (VerificationFailed): a member cannot send under another member's name.
  MlsStateResult<void> process_message(proto::Message& message, MessageDirection direction);
  /// open_data is the first half of process_message North: the message decrypted, its key used
  /// up, its signature not yet checked. finish_open is the second: the signature (checked there
  /// unless check() has run), then the sender check and the header integrity, and the message
  /// opened in place. Between the two the message is unchanged; it passes unchanged when it is
  /// not a data message.
  MlsStateResult<PendingOpen> open_data(const proto::Message& message);
  MlsStateResult<void> finish_open(proto::Message& message, PendingOpen opened);
  /// seal_data is the first half of process_message South: the message framed in the current
  /// epoch with its headers bound in, no key used. finish_seal is the second: the signature
  /// (made there unless sign() has run), then the encryption under the group's next key, and the
  /// message sealed in place; the caller finishes its messages in the order they are to leave.
  /// Between the two the message is unchanged; it passes unchanged when it is not a data
  /// message.
  MlsStateResult<PendingSeal> seal_data(const proto::Message& message);
  MlsStateResult<void> finish_seal(proto::Message& message, PendingSeal pending);
  /// set_sender_check installs the check of opened messages' sources.
  void set_sender_check(SenderCheck check) { sender_check_ = std::move(check); }

  std::uint32_t last_mls_msg_id() const { return last_mls_msg_id_; }
  /// set_last_mls_msg_id is for the participant's rejoin and for restored session records.
  void set_last_mls_msg_id(std::uint32_t id) { last_mls_msg_id_ = id; }
  std::size_t num_stored_messages() const { return stored_messages_.size(); }
  bool has_stored(std::uint32_t commit_id) const { return stored_messages_.contains(commit_id); }
  std::uint32_t header_integrity_validation_percent() const { return percent_; }
  MlsClient& client() { return client_; }
  const MlsClient& client() const { return client_; }
  /// set_random_source replaces the generator of the validation draws.
  void set_random_source(std::function<std::uint32_t()> draw) { draw_ = std::move(draw); }

 private:
  MlsState(MlsClient client, std::uint32_t percent);
  bool should_validate();

  MlsClient client_;
  std::map<std::uint32_t, proto::Message> stored_messages_;
  std::uint32_t last_mls_msg_id_ = 0;
  std::uint32_t percent_ = 0;
  std::function<std::uint32_t()> draw_;
  SenderCheck sender_check_;
};

/// NameHash hashes both parts of a name, as Name equality compares them.
struct NameHash {
  std::size_t operator()(const proto::Name& name) const;
};

using ParticipantIdentities = std::unordered_map<proto::Name, Bytes, NameHash>;

class MlsModeratorState {
 public:
  explicit MlsModeratorState(MlsState state) : state_(std::move(state)) {}

  /// add_participant adds the key package of a JoinReply and records the new member's identity
  /// under the reply's source name: (commit, welcome).
  MlsStateResult<std::pair<Bytes, Bytes>> add_participant(const proto::Message& join_reply);
  /// remove_participant removes the participant `name`: the commit. The member is found by the
  /// leaf it was given when added, so that a member whose token has expired (it stopped
  /// refreshing its leaf) can still be removed; without a recorded leaf (a restored session), by
  /// its identity.
  MlsStateResult<Bytes> remove_participant(const proto::Name& name);
  /// rejoin_participant replaces the participant's member by one from a new key package of the
  /// same identity: (commit, welcome).
  MlsStateResult<std::pair<Bytes, Bytes>> rejoin_participant(const proto::Name& name,
                                                             ByteView key_package);

  MlsState& state() { return state_; }
  const MlsState& state() const { return state_; }
  const ParticipantIdentities& mls_participants() const { return participants_; }
  ParticipantIdentities& mls_participants() { return participants_; }
  std::uint32_t next_msg_id() const { return next_msg_id_; }
  /// advance_msg_id adds one to the commit-id counter and gives the new value.
  std::uint32_t advance_msg_id() { return ++next_msg_id_; }
  void set_next_msg_id(std::uint32_t id) { next_msg_id_ = id; }

 private:
  MlsState state_;
  ParticipantIdentities participants_;
  std::unordered_map<proto::Name, std::uint32_t, NameHash> leaves_;
  std::uint32_t next_msg_id_ = 0;
};

}  // namespace parlanx::fabric::mls
