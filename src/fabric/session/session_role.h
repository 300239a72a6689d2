#pragma once
// SessionRole: what the two roles of a session, SessionModerator and SessionParticipant, have in
// common: the session core they drive, their controller sender, their view of the group, and
// the intake of the commands their processing loop hands them.
//
// The intake handles the command kinds both roles handle alike: a data message (the off-line
// gate, the sender's activity, MLS opening, the session's halves), the gate in front of a
// control message, a failed send, a timer's timeout or failure, and the preparation of every
// batch for the fabric (the identity stamp, control signatures and, with MLS, sealing). What
// one role does differently it does in its hooks: its control-message handler, its answer to a
// control message that failed, a member that went silent, and the drain.
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/mls/mls_state.h"
#include "fabric/proto/messages.h"
#include "fabric/session/controller_sender.h"
#include "fabric/session/persisted.h"
#include "fabric/session/processing_loop.h"
#include "fabric/session/session.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {

/// RoleLog: what the intake logs under the role's own name.
struct RoleLog {
  std::string_view target;
  std::string_view off_line;  // a message dropped while the role is off-line
  std::string_view received;  // a control message handed to the role's handler
};

/// DroppedActivity: whether a message from the fabric that the off-line gate drops still counts
/// as activity of its sender (the moderator's count, taken before the gate), or not (the
/// participant's, taken after it).
enum class DroppedActivity { Counted, Ignored };

class SessionRole : public RoleHandler {
 public:
  // RoleHandler: the intake and the views the loop takes, the same for both roles.
  bool is_draining() const final { return draining_; }
  boost::asio::awaitable<SessionResult<SessionOutputBatch>> on_message(
      SessionMessage&& command) final;
  std::optional<SessionResult<SessionOutputBatch>> on_message_now(SessionMessage& command) final;
  /// open_ahead opens an incoming data message of a group ahead of its turn (decrypted, its key
  /// used up) and gives its signature check to run; in its turn the work then handles it as
  /// on_message_now does. Nothing is opened ahead while the role is off-line, since the off-line
  /// gate drops data messages unopened.
  std::unique_ptr<AheadWork> open_ahead(SessionMessage& command) final;
  /// seal_ahead handles a data message from the application to a group as on_message_now does,
  /// its batch stamped and its group messages framed, and gives their signatures to make; in
  /// its turn the work then seals them, in the order they leave. Nothing is sealed ahead while
  /// the role is off-line (its gate refuses the message at once) or without a token provider
  /// (its messages are not sealed).
  std::unique_ptr<AheadWork> seal_ahead(SessionMessage& command) final;
  std::vector<proto::Participant> participants() const final;
  ControllerSender& controller_sender() final { return sender_; }
  std::optional<SessionMessage> take_local_command() final;

  const ParticipantTable& group_list() const { return group_list_; }
  bool online() const { return online_; }
  const std::optional<std::uint64_t>& conn_id() const { return conn_id_; }
  /// epoch: the MLS group's current epoch, when the role has MLS state.
  std::optional<std::uint64_t> epoch() const;
  Session& session() { return session_; }
  const SessionSettings& settings() const { return settings_; }

 protected:
  using Outputs = SessionResult<SessionOutputBatch>;

  SessionRole(SessionSettings settings, Session session, RoleLog log, DroppedActivity dropped);

  // ---- the role's hooks ----
  /// group_state: the MLS state that opens the session's messages and seals the role's own;
  /// nullptr without MLS.
  virtual mls::MlsState* group_state() = 0;
  virtual const mls::MlsState* group_state() const = 0;
  /// passes_off_line: whether a control message of `type` travelling `direction` is still
  /// handled while the role is off-line (no data message is).
  virtual bool passes_off_line(proto::SessionMessageType type,
                               MessageDirection direction) const = 0;
  /// update_participant_state_from_app: the application changes the role's own state.
  virtual Outputs update_participant_state_from_app(const proto::Message& message,
                                                    std::optional<AckSender> ack_tx) = 0;
  /// update_participant_state: a member announces its own state change.
  virtual boost::asio::awaitable<Outputs> update_participant_state(
      const proto::Message& message) = 0;
  /// on_control_message: the role's handler of any other control message that passed the gate.
  virtual boost::asio::awaitable<Outputs> on_control_message(proto::Message message,
                                                             MessageDirection direction,
                                                             std::optional<AckSender> ack_tx) = 0;
  /// on_outbound_data: a data message from the application, before it goes to the session's
  /// halves. It goes unchanged unless the role says otherwise.
  virtual void on_outbound_data(proto::Message& /*message*/) {}
  /// on_control_send_failure: the fabric could not deliver control message `message_id`;
  /// `error` is its KovaSendFailure.
  virtual Outputs on_control_send_failure(std::uint32_t message_id, SessionError error) = 0;
  /// on_control_retries_exhausted: control message `message_id` went unanswered through every
  /// retry.
  virtual Outputs on_control_retries_exhausted(std::uint32_t message_id) = 0;
  /// on_data_retries_exhausted: a data message went unacknowledged through every retry.
  virtual Outputs on_data_retries_exhausted(const SessionMessage::TimerFailure& failure) = 0;
  /// on_participant_disconnected: a member missed the heartbeat limit.
  virtual Outputs on_participant_disconnected(const std::optional<proto::Name>& name) = 0;
  /// refresh_own_leaf: looked at on each beat of the heartbeat: the role renews its MLS leaf
  /// before the token in it expires.
  virtual Outputs refresh_own_leaf() = 0;
  /// on_drain_now and on_drain: the commands of the session's end (StartDrain, LeaveCleanup).
  /// on_drain_now answers those that need no waiting (nullopt, with the command untouched, for
  /// the others); on_drain answers the rest.
  virtual std::optional<Outputs> on_drain_now(SessionMessage& /*command*/) { return std::nullopt; }
  virtual boost::asio::awaitable<Outputs> on_drain(SessionMessage&& command) = 0;

  // ---- what both roles use ----
  /// add_endpoint makes `participant` a member of the control sender's group and of the
  /// session's endpoints.
  Outputs add_endpoint(const proto::Participant& participant);
  /// build_message: a control message of the session from the role, fanned out to a group when
  /// `multicast`.
  SessionResult<proto::Message> build_message(const proto::Name& destination,
                                              proto::SessionMessageType type,
                                              std::uint32_t message_id,
                                              proto::CommandPayloadType payload,
                                              bool multicast) const;
  /// send_control_message builds a control message and hands it to the controller sender,
  /// which sends it and retries it until it is answered.
  Outputs send_control_message(const proto::Name& destination, proto::SessionMessageType type,
                               std::uint32_t message_id, proto::CommandPayloadType payload,
                               std::optional<proto::MetadataMap> metadata, bool multicast);
  /// reply: a unicast answer of `type` to the source of `to`, under its message id.
  Outputs reply(const proto::Message& to, proto::SessionMessageType type,
                proto::CommandPayloadType payload) const;
  /// status_payload: the state change `message` carries; MissingPayload(context) without a
  /// payload. The state it names is the caller's to check (valid_status).
  static SessionResult<const proto::UpdateParticipantStatePayload*> status_payload(
      const proto::Message& message, std::string_view context);
  /// clock: the clock of the session's timers.
  const rt::Clock& clock() const;
  /// write_record stores the session's record with the role's part `role` (when the session
  /// is persisted), and the application's identity; a failure is logged as `failure_text`.
  void write_record(PersistedRole role, std::string_view failure_text) const;

  SessionSettings settings_;
  Session session_;
  ControllerSender sender_;
  ParticipantTable group_list_;
  // Commands for this loop that the role queues itself; the loop takes them before its next
  // receive, so that no handler waits for room on its own loop's channel.
  std::deque<SessionMessage> local_commands_;
  std::optional<std::uint64_t> conn_id_;
  bool online_ = true;
  bool draining_ = false;

 private:
  // gate: the off-line gate and the sender's activity of a message from the fabric, in the
  // role's order: a value when the message is dropped.
  std::optional<Outputs> gate(SessionMessage::OnMessage& on, proto::SessionMessageType type);
  Outputs drop_off_line(SessionMessage::OnMessage& on);
  // on_data_message handles a data message; `opened` is an inbound one's opening begun ahead
  // (open_ahead), whose signature check has run.
  Outputs on_data_message(SessionMessage::OnMessage&& on,
                          mls::MlsStateResult<mls::PendingOpen>* opened = nullptr);
  // The command is lent until the returned awaitable has completed.
  boost::asio::awaitable<Outputs> on_control(SessionMessage::OnMessage&& on);
  Outputs on_message_error(SessionError error);
  // OpenCheck: a group data message opened ahead, with the signature check its run() makes.
  class OpenCheck;
  // finish_open handles the message of `command`, opened ahead by `check`, as on_message_now.
  Outputs finish_open(SessionMessage* command, OpenCheck& check);
  // SealWork: a handled command's batch readied for the fabric all but the signatures of the
  // group messages it seals, which its run() makes.
  class SealWork;
  // protect readies a handled command's batch for the fabric: begin_protect (prepare_outbound),
  // the signatures, finish_protect (the seals, or the batch kept back when any of it failed).
  Outputs protect(Outputs out);
  void begin_protect(SealWork& work);
  Outputs finish_protect(SealWork& work);
  // prepare_outbound stamps and signs the batch's headers and frames its group messages, whose
  // seals it adds to `seals` with their place in the batch.
  SessionResult<void> prepare_outbound(
      SessionOutputBatch& batch, std::vector<std::pair<std::size_t, mls::PendingSeal>>& seals);

  RoleLog log_;
  DroppedActivity dropped_;
};

}  // namespace parlanx::fabric::session
