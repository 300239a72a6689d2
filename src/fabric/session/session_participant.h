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
// The role lives inside its session's processing loop, which hands it one command at a time;
// SessionRole takes each command first and leaves the participant's own decisions to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/mls/mls_state.h"
#include "fabric/proto/messages.h"
#include "fabric/session/processing_loop.h"
#include "fabric/session/session.h"
#include "fabric/session/session_controller.h"
#include "fabric/session/session_role.h"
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

class SessionParticipant final : public SessionRole {
 public:
  SessionParticipant(SessionSettings settings, Session session);

  // RoleHandler, besides the intake of SessionRole.
  boost::asio::awaitable<SessionResult<void>> init() override;
  bool drain_completed() const override;
  boost::asio::awaitable<SessionResult<void>> on_shutdown() override;

  /// set_mls_state replaces the MLS state (init creates it from the configuration).
  void set_mls_state(std::optional<mls::MlsState> state) { mls_ = std::move(state); }

  const std::optional<proto::Name>& moderator_name() const { return moderator_name_; }
  const std::optional<ParticipantStatusChange>& pending_status_change() const { return pending_; }
  bool group_joined() const { return group_joined_; }
  mls::MlsState* mls_state() { return mls_ ? &*mls_ : nullptr; }

 private:
  // SessionRole.
  mls::MlsState* group_state() override { return mls_state(); }
  const mls::MlsState* group_state() const override { return mls_ ? &*mls_ : nullptr; }
  bool passes_off_line(proto::SessionMessageType type, MessageDirection direction) const override;
  Outputs update_participant_state_from_app(const proto::Message& message,
                                            std::optional<AckSender> completion) override;
  boost::asio::awaitable<Outputs> update_participant_state(const proto::Message& message) override;
  boost::asio::awaitable<Outputs> on_control_message(proto::Message message,
                                                     MessageDirection direction,
                                                     std::optional<AckSender> ack_tx) override;
  Outputs on_control_send_failure(std::uint32_t message_id, SessionError error) override;
  Outputs on_control_retries_exhausted(std::uint32_t message_id) override;
  Outputs on_data_retries_exhausted(const SessionMessage::TimerFailure& failure) override;
  Outputs on_participant_disconnected(const std::optional<proto::Name>& name) override;
  /// refresh_own_leaf asks to be readmitted with a fresh token once the token in our leaf has
  /// run past half its lifetime.
  Outputs refresh_own_leaf() override;
  boost::asio::awaitable<Outputs> on_drain(SessionMessage&& command) override;

  bool is_moderator(const proto::Name& name) const;
  /// on_moderator_silent: the moderator missed the heartbeat limit (or left data unacknowledged
  /// to the end). The first time it is marked offline and watched again; if it is still offline
  /// the next time, the session ends (end_after_moderator_silence).
  Outputs on_moderator_silent(const proto::Name& moderator);
  /// end_after_moderator_silence ends the session whose moderator stopped answering.
  Outputs end_after_moderator_silence(const proto::Name& moderator);
  boost::asio::awaitable<Outputs> on_start_drain(rt::Duration grace);
  boost::asio::awaitable<Outputs> on_leave_cleanup();

  boost::asio::awaitable<Outputs> on_join_request(proto::Message message);
  boost::asio::awaitable<Outputs> on_welcome(proto::Message message);
  boost::asio::awaitable<SessionResult<void>> join_channels(const proto::Message& message,
                                                            std::uint64_t conn);
  boost::asio::awaitable<Outputs> on_group_update(proto::Message message);
  /// apply_update carries out an accepted group update: the member it adds, removes or
  /// readmits, or, when this participant is the one readmitted, the whole group list.
  boost::asio::awaitable<SessionResult<void>> apply_update(const proto::GroupUpdatePayload& payload,
                                                           bool self_rejoin,
                                                           const proto::Name& sender,
                                                           std::optional<std::uint64_t> conn);
  /// join_member routes `name` over `conn` and makes `who` an endpoint.
  boost::asio::awaitable<SessionResult<void>> join_member(const proto::Name& name,
                                                          const proto::Participant& who,
                                                          std::optional<std::uint64_t> conn);
  /// rebuild_group replaces the group list with the moderator's, after our own readmission.
  SessionResult<void> rebuild_group(const std::vector<proto::Participant>& participants);
  boost::asio::awaitable<Outputs> close_session(proto::Message message);
  Outputs on_leave_reply(const proto::Message& message);
  boost::asio::awaitable<Outputs> on_heartbeat(const proto::Message& message);
  SessionResult<void> on_group_ack(const proto::Message& message);
  /// take_status makes the participant's own state `status`: its heartbeats stop while it is
  /// offline and start again once it is online.
  void take_status(proto::ParticipantStatus status);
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
  boost::asio::awaitable<SessionResult<void>> delete_routes();
  void persist() const;
  bool from_moderator(const proto::Message& message) const;

  std::optional<mls::MlsState> mls_;
  std::optional<proto::Name> moderator_name_;
  bool group_joined_ = false;
  std::optional<ParticipantStatusChange> pending_;
  // The moderator has once been reported silent (see on_moderator_silent).
  bool moderator_unheard_ = false;
};

/// make_session_participant: the participant role of a session.
std::unique_ptr<RoleHandler> make_session_participant(SessionSettings settings, Session session);

}  // namespace parlanx::fabric::session
