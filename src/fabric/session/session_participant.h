#pragma once
// SessionParticipant: the participant role of a session: the member of a group session that a
// moderator runs, or the accepting side of a point-to-point session. It answers the moderator's
// join request, joins the group from its welcome, follows the group's updates in step with the
// MLS commits, obeys the moderator's leave request and group close, keeps its view of which
// members are online from heartbeats and state announcements, announces its own state changes
// and asks to be readmitted when its MLS epoch falls behind.
//
// Only the moderator commands: a join request is obeyed while no moderator is known or from the
// same one, and a leave request, a group close, a welcome, a group update or a rejoin reply only
// from the moderator (the source name of the message, which the processing loop pins to the
// verified identity of its sender in a session with MLS). A member announces only its own state.
//
// The role lives inside its session's processing loop, which hands it one command at a time.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/mls/mls_state.h"
#include "fabric/proto/messages.h"
#include "fabric/session/controller_sender.h"
#include "fabric/session/processing_loop.h"
#include "fabric/session/session.h"
#include "fabric/session/session_controller.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {

/// The grace period a leave request from the moderator gives the data path.
inline constexpr rt::Duration kLeaveGracePeriod = std::chrono::seconds(60);

/// ParticipantStatusChange: the one outstanding status change (UpdateParticipantState) or rejoin
/// request (RejoinRequest) of a participant.
struct ParticipantStatusChange {
  std::optional<AckSender> ack_tx;
  proto::ParticipantStatus requested = proto::ParticipantStatus::Online;
  proto::SessionMessageType message_type = proto::SessionMessageType::UpdateParticipantState;
  std::uint32_t message_id = 0;
};

class SessionParticipant final : public RoleHandler {
 public:
  SessionParticipant(SessionSettings settings, Session session);

  // RoleHandler.
  boost::asio::awaitable<SessionResult<void>> init() override;
  bool is_draining() const override { return draining_; }
  boost::asio::awaitable<SessionResult<SessionOutputBatch>> on_message(
      SessionMessage&& command) override;
  std::optional<SessionResult<SessionOutputBatch>> on_message_now(
      SessionMessage& command) override;
  std::vector<proto::Participant> participants() const override;
  bool drain_completed() const override;
  boost::asio::awaitable<SessionResult<void>> on_shutdown() override;
  ControllerSender& controller_sender() override { return controller_sender_; }
  std::optional<SessionMessage> take_local_command() override;

  /// set_mls_state replaces the MLS state (init creates it from the configuration).
  void set_mls_state(std::optional<mls::MlsState> state) { mls_ = std::move(state); }

  const std::optional<proto::Name>& moderator_name() const { return moderator_name_; }
  const ParticipantTable& group_list() const { return group_list_; }
  const std::optional<ParticipantStatusChange>& pending_status_change() const { return pending_; }
  bool online() const { return online_; }
  bool group_joined() const { return group_joined_; }
  std::optional<std::uint64_t> conn_id() const { return conn_id_; }
  /// local_epoch: the MLS group's current epoch, when the session has MLS and a group.
  std::optional<std::uint64_t> local_epoch() const;
  mls::MlsState* mls_state() { return mls_ ? &*mls_ : nullptr; }
  Session& session() { return session_; }
  const SessionSettings& settings() const { return settings_; }

 private:
  using Outputs = SessionResult<SessionOutputBatch>;

  // The command is lent until the returned awaitable has completed.
  boost::asio::awaitable<Outputs> on_fabric_or_app(SessionMessage::OnMessage&& m);
  // on_data_message: on_fabric_or_app of a data message, which never waits.
  Outputs on_data_message(SessionMessage::OnMessage&& m);
  Outputs drop_off_line(SessionMessage::OnMessage& m);
  // finish_outputs readies a handled command's batch for the fabric (prepare_outbound).
  Outputs finish_outputs(Outputs out);
  Outputs on_message_error(SessionError error);
  Outputs on_timer_failure(const SessionMessage::TimerFailure& t, SessionMessage command);
  Outputs on_participant_disconnected(const std::optional<proto::Name>& name);
  bool is_moderator(const proto::Name& name) const;
  /// on_moderator_silent: the moderator missed the heartbeat limit (or left data unacknowledged
  /// to the end). The first time it is marked offline and watched again; if it is still offline
  /// the next time, the session ends (end_after_moderator_silence).
  Outputs on_moderator_silent(const proto::Name& moderator);
  /// end_after_moderator_silence ends the session whose moderator stopped answering.
  Outputs end_after_moderator_silence(const proto::Name& moderator);
  boost::asio::awaitable<Outputs> on_start_drain(rt::Duration grace);
  boost::asio::awaitable<Outputs> on_leave_cleanup();

  boost::asio::awaitable<Outputs> process_control_message(proto::Message message,
                                                          MessageDirection direction,
                                                          std::optional<AckSender> ack_tx);
  boost::asio::awaitable<Outputs> on_join_request(proto::Message message);
  boost::asio::awaitable<Outputs> on_welcome(proto::Message message);
  boost::asio::awaitable<SessionResult<void>> join_channels(const proto::Message& message,
                                                            std::uint64_t conn);
  boost::asio::awaitable<Outputs> on_group_update(proto::Message message);
  boost::asio::awaitable<Outputs> close_session(proto::Message message);
  Outputs on_leave_reply(const proto::Message& message);
  boost::asio::awaitable<Outputs> on_heartbeat(const proto::Message& message);
  boost::asio::awaitable<Outputs> update_participant_state(const proto::Message& message);
  Outputs update_participant_state_from_app(const proto::Message& message,
                                            std::optional<AckSender> completion);
  SessionResult<void> on_group_ack(const proto::Message& message);
  Outputs on_group_nack(const proto::Message& message);
  Outputs on_rejoin_reply(const proto::Message& message);

  struct RejoinRequestParts {
    proto::Message message;
    std::uint32_t message_id = 0;
    proto::Name moderator;
  };
  SessionResult<RejoinRequestParts> build_rejoin_request();
  /// send_rejoin_request records the pending rejoin and hands the request to the sender.
  Outputs send_rejoin_request(std::optional<AckSender> ack_tx, bool after_heartbeat);
  /// refresh_own_leaf asks to be readmitted with a fresh token once the token in our leaf has
  /// run past half its lifetime (looked at on each heartbeat beat).
  Outputs refresh_own_leaf();
  SessionResult<proto::Message> build_message(const proto::Name& destination,
                                              proto::SessionMessageType type,
                                              std::uint32_t message_id,
                                              proto::CommandPayload payload, bool multicast) const;
  /// reply: a unicast answer of `type` to the source of `to`, under its message id.
  Outputs reply(const proto::Message& to, proto::SessionMessageType type,
                proto::CommandPayload payload) const;
  boost::asio::awaitable<Outputs> add_endpoint(const proto::Participant& participant);
  boost::asio::awaitable<SessionResult<void>> delete_routes();
  SessionResult<void> prepare_outbound(SessionOutputBatch& batch);
  void persist() const;
  bool from_moderator(const proto::Message& message) const;

  SessionSettings settings_;
  Session session_;
  ControllerSender controller_sender_;
  std::optional<mls::MlsState> mls_;
  std::optional<proto::Name> moderator_name_;
  ParticipantTable group_list_;
  bool group_joined_ = false;
  std::optional<ParticipantStatusChange> pending_;
  bool online_ = true;
  bool draining_ = false;
  std::optional<std::uint64_t> conn_id_;
  // The moderator has once been reported silent (see on_moderator_silent).
  bool moderator_unheard_ = false;
  // Commands for this loop that the role queues itself (LeaveCleanup); the loop takes them
  // before its next receive, so that no handler waits for room on its own loop's channel.
  std::deque<SessionMessage> local_commands_;
};

/// make_session_participant: the participant role of a session.
std::unique_ptr<RoleHandler> make_session_participant(SessionSettings settings, Session session);

}  // namespace parlanx::fabric::session
