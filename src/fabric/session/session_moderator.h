#pragma once
// SessionModerator: the moderator role of a session, the initiating side of every point-to-point
// session and the owner of a group session's membership. Its processing loop hands it every
// command; it gates them while the moderator is offline, passes data to the session's halves
// and control messages to its handler, which invites, removes and readmits participants one
// task at a time (a queue for the rest), keeps the MLS group in step with the membership,
// tracks participants' liveness, settles tasks whose control messages cannot be delivered,
// closes the group when the session drains and keeps a record of the session in the store.
// Everything it releases is stamped with the identity token, its control headers signed and,
// with MLS, its data sealed (SessionRole, which takes each command first).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/mls/mls_state.h"
#include "fabric/session/moderator_task.h"
#include "fabric/session/processing_loop.h"
#include "fabric/session/session_role.h"

namespace parlanx::fabric::session {

/// The metadata keys of a member's own departure and of the moderator's mark on a departure it
/// has already answered.
inline constexpr std::string_view kLeavingSession = "LEAVING_SESSION";
inline constexpr std::string_view kLeaveReplySent = "LEAVE_REPLY_SENT";
/// The grace period the moderator gives its session when nobody else remains.
inline constexpr rt::Duration kModeratorDrainGrace = std::chrono::seconds(60);

/// PendingStatusChange: the moderator's own status change awaiting the group's acknowledgement.
struct PendingStatusChange {
  std::optional<AckSender> ack_tx;
  proto::ParticipantStatus status = proto::ParticipantStatus::Online;
  std::uint32_t message_id = 0;
};

class SessionModerator final : public SessionRole {
 public:
  SessionModerator(SessionSettings settings, Session session);

  // RoleHandler, besides the intake of SessionRole.
  boost::asio::awaitable<SessionResult<void>> init() override;
  bool drain_completed() const override;
  boost::asio::awaitable<SessionResult<void>> on_shutdown() override;

  // What the moderator holds, for its callers and tests.
  const std::optional<ModeratorTask>& current_task() const { return current_task_; }
  std::size_t num_todo() const { return todo_list_.size(); }
  std::size_t num_local() const { return local_commands_.size(); }
  bool has_pending_status_change() const { return pending_status_change_.has_value(); }
  bool has_pending_leave_request() const { return pending_leave_request_.has_value(); }
  const std::optional<mls::MlsModeratorState>& mls() const { return mls_; }
  const proto::Name& destination() const { return settings_.destination; }

 private:
  using Batch = SessionOutputBatch;
  using BatchResult = SessionResult<SessionOutputBatch>;
  struct Removal {
    proto::Participant removed;
    std::vector<proto::Participant> before;
    std::optional<proto::MlsPayload> mls;
  };

  // SessionRole.
  mls::MlsState* group_state() override { return mls_ ? &mls_->state() : nullptr; }
  const mls::MlsState* group_state() const override { return mls_ ? &mls_->state() : nullptr; }
  bool passes_off_line(proto::SessionMessageType type, MessageDirection direction) const override;
  void on_outbound_data(proto::Message& message) override;
  BatchResult on_control_send_failure(std::uint32_t message_id, SessionError error) override;
  BatchResult on_control_retries_exhausted(std::uint32_t message_id) override;
  BatchResult on_data_retries_exhausted(const SessionMessage::TimerFailure& failure) override;
  BatchResult on_participant_disconnected(const std::optional<proto::Name>& name) override;
  BatchResult refresh_own_leaf() override;
  std::optional<BatchResult> on_drain_now(SessionMessage& command) override;
  boost::asio::awaitable<BatchResult> on_drain(SessionMessage&& command) override;

  /// participant_gone takes an online member that stopped answering out of the group's
  /// endpoints and tells the application (ParticipantDisconnected), so that a caller waiting on
  /// the member learns that it is gone.
  Batch participant_gone(const proto::Name& name);
  BatchResult delete_all(std::optional<AckSender> ack_tx);

  // The control-message handler and its branches.
  boost::asio::awaitable<BatchResult> on_control_message(proto::Message message,
                                                         MessageDirection direction,
                                                         std::optional<AckSender> ack_tx) override;
  BatchResult on_discovery_request(proto::Message message, std::optional<AckSender> ack_tx);
  boost::asio::awaitable<BatchResult> on_discovery_reply(proto::Message message);
  boost::asio::awaitable<SessionResult<void>> first_participant_setup(std::uint64_t conn);
  BatchResult on_join_reply(const proto::Message& message);
  BatchResult admit(const proto::Message& message, proto::Participant record);
  BatchResult on_leave_request(proto::Message message, std::optional<AckSender> ack_tx);
  boost::asio::awaitable<BatchResult> on_leave_reply(const proto::Message& message);
  BatchResult on_participant_leaving(proto::Message message, MessageDirection direction,
                                     std::optional<AckSender> ack_tx);
  BatchResult on_group_ack(const proto::Message& message);
  BatchResult on_heartbeat(const proto::Message& message);
  boost::asio::awaitable<BatchResult> update_participant_state(
      const proto::Message& message) override;
  BatchResult update_participant_state_from_app(const proto::Message& message,
                                                std::optional<AckSender> ack_tx) override;
  BatchResult on_rejoin_request(const proto::Message& message);

  // Membership steps.
  SessionResult<Removal> remove_participant_from_group(const proto::Name& name);
  std::pair<std::uint32_t, BatchResult> send_group_update(proto::GroupUpdatePayload payload);

  // The task queue.
  void enqueue(proto::Message message, std::optional<AckSender> ack_tx, std::string_view busy_text);
  SessionError fail_current_task(SessionError error);
  void close_task_if_complete();
  void requeue_next_task();
  BatchResult handle_control_failure(std::uint32_t message_id, SessionError error);
  BatchResult undo_failed_add();
  void end_status_change(PendingStatusChange change, const std::vector<proto::Name>* missing);

  SessionResult<void> prepare_shutdown();
  void persist_moderator_session() const;

  bool multicast() const { return settings_.config.session_type == proto::SessionType::Multicast; }

  std::optional<mls::MlsModeratorState> mls_;
  bool initialised_ = false;
  std::optional<ModeratorTask> current_task_;
  std::deque<std::pair<proto::Message, std::optional<AckSender>>> todo_list_;
  bool first_participant_done_ = false;
  std::optional<proto::Name> invitee_;
  std::optional<PendingStatusChange> pending_status_change_;
  std::optional<proto::Message> pending_leave_request_;
};

/// make_session_moderator is the moderator's RoleFactory.
std::unique_ptr<RoleHandler> make_session_moderator(SessionSettings settings, Session session);

}  // namespace parlanx::fabric::session
