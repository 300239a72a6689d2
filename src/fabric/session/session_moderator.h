#pragma once
// SessionModerator: the moderator role of a session, the initiating side of every point-to-point
// session and the owner of a group session's membership. Its processing loop hands it every
// command; it gates them while the moderator is offline, passes data to the session's halves
// and control messages to its handler, which invites, removes and readmits participants one
// task at a time (a queue for the rest), keeps the MLS group in step with the membership,
// tracks participants' liveness, settles tasks whose control messages cannot be delivered,
// closes the group when the session drains and keeps a record of the session in the store.
// Everything it releases is stamped with the identity token, its control headers signed and,
// with MLS, its data sealed.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/mls/mls_state.h"
#include "fabric/session/moderator_task.h"
#include "fabric/session/processing_loop.h"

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

class SessionModerator final : public RoleHandler {
 public:
  SessionModerator(SessionSettings settings, Session session);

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
  ControllerSender& controller_sender() override { return sender_; }
  std::optional<SessionMessage> take_local_command() override;

  // What the moderator holds, for its callers and tests.
  const ParticipantTable& group_list() const { return group_list_; }
  const std::optional<ModeratorTask>& current_task() const { return current_task_; }
  std::size_t num_todo() const { return todo_list_.size(); }
  std::size_t num_local() const { return local_.size(); }
  bool online() const { return online_; }
  bool has_pending_status_change() const { return pending_status_change_.has_value(); }
  bool has_pending_leave_request() const { return pending_leave_request_.has_value(); }
  const std::optional<mls::MlsModeratorState>& mls() const { return mls_; }
  std::optional<std::uint64_t> epoch() const;
  const proto::Name& destination() const { return s_.destination; }
  const std::optional<std::uint64_t>& conn_id() const { return conn_id_; }
  Session& session() { return session_; }

 private:
  using Batch = SessionOutputBatch;
  using BatchResult = SessionResult<SessionOutputBatch>;
  struct Removal {
    proto::Participant removed;
    std::vector<proto::Participant> before;
    std::optional<proto::MlsPayload> mls;
  };

  // The filter's branches.
  // The command is lent until the returned awaitable has completed.
  boost::asio::awaitable<BatchResult> on_app_or_fabric(SessionMessage::OnMessage&& on);
  // on_data_message: on_app_or_fabric of a data message, which never waits.
  BatchResult on_data_message(SessionMessage::OnMessage&& on);
  BatchResult drop_off_line();
  // protect_outputs readies a handled command's batch for the fabric (protect_outbound_batch).
  BatchResult protect_outputs(BatchResult r);
  BatchResult on_message_error(SessionError error);
  BatchResult on_timer_failure(const SessionMessage::TimerFailure& failure);
  BatchResult on_participant_disconnected(const std::optional<proto::Name>& name);
  /// participant_gone takes an online member that stopped answering out of the group's
  /// endpoints and tells the application (ParticipantDisconnected), so that a caller waiting on
  /// the member learns that it is gone.
  Batch participant_gone(const proto::Name& name);
  BatchResult delete_all(std::optional<AckSender> ack_tx);

  // The control-message handler and its branches.
  boost::asio::awaitable<BatchResult> on_control_message(proto::Message message,
                                                         MessageDirection direction,
                                                         std::optional<AckSender> ack_tx);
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
  boost::asio::awaitable<BatchResult> update_participant_state(const proto::Message& message);
  BatchResult update_participant_state_from_app(const proto::Message& message,
                                                std::optional<AckSender> ack_tx);
  BatchResult on_rejoin_request(const proto::Message& message);
  BatchResult serve_rejoin_request(const proto::Message& message);
  /// queue_rejoin_request puts a member's rejoin request in the task queue, in place of one it
  /// queued before; take_queued_rejoin, before one is served, takes it (and any other of the
  /// member's) out, false when it is a queued one its sender has given up on.
  void queue_rejoin_request(const proto::Message& message);
  bool take_queued_rejoin(const proto::Message& message);
  rt::Clock& clock() const { return s_.env.clock ? *s_.env.clock : rt::system_clock(); }

  // Membership steps.
  BatchResult add_endpoint(const proto::Participant& participant);
  SessionResult<Removal> remove_participant_from_group(const proto::Name& name);
  std::pair<std::uint32_t, BatchResult> send_group_update(proto::GroupUpdatePayload payload);
  BatchResult refresh_own_leaf();
  std::vector<proto::Participant> participant_list() const;
  /// recently_departed: whether `name` left the group within the time a departing member's
  /// session takes to close; records of departures older than that are let go.
  bool recently_departed(const proto::Name& name);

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

  // Outgoing messages.
  SessionResult<proto::Message> build_publish_message(const proto::Name& destination,
                                                      proto::SessionMessageType type,
                                                      std::uint32_t message_id,
                                                      proto::CommandPayloadType payload,
                                                      bool multicast) const;
  BatchResult send_control_message(const proto::Name& destination, proto::SessionMessageType type,
                                   std::uint32_t message_id, proto::CommandPayloadType payload,
                                   std::optional<proto::MetadataMap> metadata, bool multicast);
  SessionResult<void> protect_outbound_batch(Batch& batch);

  bool multicast() const { return s_.config.session_type == proto::SessionType::Multicast; }

  SessionSettings s_;
  Session session_;
  ControllerSender sender_;
  std::optional<mls::MlsModeratorState> mls_;
  bool initialised_ = false;
  std::optional<ModeratorTask> current_task_;
  std::deque<std::pair<proto::Message, std::optional<AckSender>>> todo_list_;
  std::deque<SessionMessage> local_;
  ParticipantTable group_list_;
  bool first_participant_done_ = false;
  std::optional<std::uint64_t> conn_id_;
  std::optional<proto::Name> invitee_;
  // Members that left the group lately (by the group-list key), and when: their sessions may
  // still be closing.
  std::unordered_map<proto::Name, rt::TimePoint, NameHash> departed_;
  // The rejoin request of each member waiting in the queue (by the group-list key), and when it
  // came.
  struct QueuedRejoin {
    std::uint32_t message_id = 0;
    rt::TimePoint at;
  };
  std::unordered_map<proto::Name, QueuedRejoin, NameHash> queued_rejoins_;
  std::optional<PendingStatusChange> pending_status_change_;
  bool online_ = true;
  std::optional<proto::Message> pending_leave_request_;
  bool draining_ = false;
};

/// make_session_moderator is the moderator's RoleFactory.
std::unique_ptr<RoleHandler> make_session_moderator(SessionSettings settings, Session session);

}  // namespace parlanx::fabric::session
