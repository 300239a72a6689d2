/*
 * Gives the participant's answers to what SessionRole leaves to it: control messages, failed
 * sends, silent peers, draining and shutdown. on_control_message picks a handler by message type
 * and drops moderator commands that come from somebody else. A status change or rejoin request
 * waits in pending_ and is settled here if the message with its id fails. An ending session sets
 * draining_, has its routes withdrawn by on_leave_cleanup, and is finished once drain_completed
 * finds no work left.
 */
#include "fabric/session/session_participant.h"

#include <utility>

#include "fabric/proto/builder.h"
#include "fabric/session/participant_internal.h"
#include "fabric/session/persisted.h"
#include "fabric/session/session_layer.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;
using namespace participant_internal;

namespace participant_internal {

// Turns the message-level error into a session error, so callers can pass it on unchanged.
SessionResult<proto::Name> name_of_participant(const proto::Participant& p) {
  auto n = p.get_name();
  if (!n) return std::unexpected(SessionError::MessageError{n.error()});
  return std::move(*n);
}

SessionError missing_conn() {
  return SessionError::MessageError{
      proto::MessageError::of(proto::MessageError::Kind::IncomingConnectionNotFound)};
}

}  // namespace participant_internal

SessionParticipant::SessionParticipant(SessionSettings settings, Session session)
    : SessionRole(std::move(settings), std::move(session),
                  RoleLog{kParticipantTarget, "participant is off-line, drop the message",
                          "received message"},
                  DroppedActivity::Ignored) {}

asio::awaitable<SessionResult<void>> SessionParticipant::init() {
  // An existing state, such as one given through set_mls_state, is kept, so calling init again
  // does not replace it. Without an MLS configuration the role runs with mls_ empty.
  if (mls_ || !settings_.config.mls) co_return SessionResult<void>{};
  auto creating = create_mls_state(settings_);
  auto state = co_await std::move(creating);
  if (!state) co_return std::unexpected(state.error());
  mls_ = std::move(*state);
  // create_mls_state may succeed and still yield no state, hence the second test before the sender
  // check is installed.
  if (mls_) mls_->set_sender_check(carries_identity);
  co_return SessionResult<void>{};
}

// All the conditions must hold together. A LeaveCleanup still queued in local_commands_, for
// instance, keeps the session open even when the sender has nothing pending, so the loop does not
// end before the routes are withdrawn.
bool SessionParticipant::drain_completed() const {
  return draining_ && local_commands_.empty() && sender_.state() != ControllerSenderState::Active &&
         sender_.num_pending() == 0 && session_.halves_drained();
}

asio::awaitable<SessionResult<void>> SessionParticipant::on_shutdown() {
  group_joined_ = false;
  session_.close();
  co_return SessionResult<void>{};
}

// While no moderator is known this is false for every message, so a leave request, group close,
// group update or rejoin reply arriving that early is dropped.
bool SessionParticipant::from_moderator(const proto::Message& message) const {
  return moderator_name_ && message.get_source() == *moderator_name_;
}

// ---- the role's answers to the intake -----------------------------------------------------

bool SessionParticipant::passes_off_line(T type, MessageDirection direction) const {
  // These types are let through while the participant is offline; they include the answers its own
  // return depends on. A state update passes only in the South direction.
  return type == T::GroupAck || type == T::GroupNack || type == T::RejoinReply ||
         (type == T::UpdateParticipantState && direction == MessageDirection::South);
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_drain(
    SessionMessage&& command) {
  if (auto* s = command.get<SessionMessage::StartDrain>()) {
    auto draining = on_start_drain(s->grace_period);
    co_return co_await std::move(draining);
  }
  // Whatever is not a StartDrain is handled as the cleanup command, without looking at its type.
  auto cleaning = on_leave_cleanup();
  co_return co_await std::move(cleaning);
}

// Settles a pending change only when the ids agree: with change 7 pending, a failed send of
// message 9 leaves it waiting. The result is an empty batch either way, because the error goes to
// the requester and not to the loop.
SessionResult<SessionOutputBatch> SessionParticipant::on_control_send_failure(
    std::uint32_t message_id, SessionError error) {
  (void)sender_.on_timer_failure(message_id);
  // The change whose message could not be sent will never be answered: its requester learns
  // why, and the next change may go.
  if (pending_ && pending_->message_id == message_id) {
    // The change is moved out and pending_ cleared before the requester is answered, so the slot
    // is already free when it hears of the failure.
    ParticipantStatusChange change = std::move(*pending_);
    pending_.reset();
    internal::answer(change.ack_tx, std::unexpected(std::move(error)));
  }
  return SessionOutputBatch{};
}

SessionResult<SessionOutputBatch> SessionParticipant::on_data_retries_exhausted(
    const SessionMessage::TimerFailure& failure) {
  // The silent members are read before session_ is given the failure below, and each name that
  // mark_participant_offline returns is taken out of both the sender and the session.
  auto silent = session_.missing_acks(failure.message_id);
  std::optional<proto::Name> moderator_silent;
  for (const auto& name : mark_participant_offline(group_list_, silent, false)) {
    // The moderator is only noted here and dealt with after the loop, since its silence can end
    // the whole session while another member's cannot.
    if (is_moderator(name)) moderator_silent = name;
    sender_.remove_participant(name);
    session_.remove_participant(name);
  }
  auto out = session_.on_message(failure);
  // The moderator left the data unacknowledged to the end: it counts as missed heartbeats.
  if (out && moderator_silent) {
    auto silence = on_moderator_silent(*moderator_silent);
    if (!silence) return silence;
    append(*out, std::move(*silence));
  }
  return out;
}

SessionResult<SessionOutputBatch> SessionParticipant::on_control_retries_exhausted(
    std::uint32_t message_id) {
  (void)sender_.on_timer_failure(message_id);
  // Only the change whose own message failed is settled; the failure of another control
  // message leaves it waiting for its answers.
  if (!pending_ || pending_->message_id != message_id) return SessionOutputBatch{};
  // Both kinds of change free the slot first and then differ: a status change still takes effect
  // locally, while a failed rejoin leaves the participant's state alone and only reports
  // RejoinFailed.
  ParticipantStatusChange change = std::move(*pending_);
  pending_.reset();
  if (change.message_type == T::UpdateParticipantState) {
    // Nobody acknowledged the change: the participant takes the state it asked for (the silent
    // members may be gone), and the requester learns that the announcement was not answered.
    take_status(change.requested);
    internal::answer(change.ack_tx,
                     std::unexpected(SessionError::MessageSendRetryFailed{message_id}));
  } else if (change.message_type == T::RejoinRequest) {
    internal::answer(change.ack_tx, std::unexpected(SessionError::RejoinFailed{}));
  }
  return SessionOutputBatch{};
}

SessionResult<SessionOutputBatch> SessionParticipant::on_participant_disconnected(
    const std::optional<proto::Name>& name) {
  // A report without a name is ignored and does not count as an error.
  if (!name) return SessionOutputBatch{};
  // The moderator takes its own path, because losing it can end the session; any other member is
  // just marked offline and removed, with no notice to the application.
  if (is_moderator(*name)) return on_moderator_silent(*name);
  log::debug(kParticipantTarget,
             "participant detected offline via missed heartbeats, marking offline locally",
             {{"participant_name", name->to_string()}});
  if (auto it = group_list_.find(*name); it != group_list_.end())
    it->second.status = proto::ParticipantStatus::Offline;
  sender_.remove_participant(*name);
  session_.remove_participant(*name);
  log::debug(kParticipantTarget, "participant " + name->to_string() + " is now offline");
  return SessionOutputBatch{};
}

// Compares the names with their ids reset on copies, so the moderator is recognised even when the
// two ids differ. from_moderator compares the names as they stand.
bool SessionParticipant::is_moderator(const proto::Name& name) const {
  if (!moderator_name_) return false;
  proto::Name a = name, b = *moderator_name_;
  if (a.name) a.reset_id();
  if (b.name) b.reset_id();
  return a == b;
}

SessionResult<SessionOutputBatch> SessionParticipant::on_moderator_silent(
    const proto::Name& moderator) {
  auto it = group_list_.find(moderator);
  const bool offline = it != group_list_.end() && it->second.status == proto::ParticipantStatus::Offline;
  // Both conditions are needed. When unacknowledged data led here, the moderator was already
  // marked offline by on_data_retries_exhausted, so the status alone would end the session on the
  // first report.
  if (moderator_unheard_ && offline) return end_after_moderator_silence(moderator);
  // The first time, the moderator may only be out of reach for a while, or this member behind
  // its epoch and unable to read it: it is marked offline and watched for one more limit; a
  // word from it in between brings it back online.
  log::debug(kParticipantTarget, "moderator silent, marking offline locally",
             {{"moderator", moderator.to_string()}});
  moderator_unheard_ = true;
  if (it != group_list_.end()) it->second.status = proto::ParticipantStatus::Offline;
  // The session stops expecting the moderator while the sender takes it on again, even if the
  // caller has just removed it there; this keeps it watched, so that a second silence can be
  // reported.
  session_.remove_participant(moderator);
  sender_.add_participant(moderator);
  return SessionOutputBatch{};
}

SessionResult<SessionOutputBatch> SessionParticipant::end_after_moderator_silence(
    const proto::Name& moderator) {
  // Only the moderator runs the group: once it has been silent past the heartbeat limit twice
  // over the session is over. Its loop ends (freeing the heartbeats and the group state) once the routes
  // are withdrawn, and the application learns that its peer is gone.
  log::debug(kParticipantTarget, "moderator silent past the heartbeat limit, ending the session",
             {{"moderator", moderator.to_string()}});
  // From here drain_completed can become true, but not before the LeaveCleanup queued below has
  // been taken from local_commands_.
  draining_ = true;
  group_joined_ = false;
  if (auto it = group_list_.find(moderator); it != group_list_.end())
    it->second.status = proto::ParticipantStatus::Offline;
  sender_.stop_heartbeat();
  sender_.close();
  session_.close();
  local_commands_.emplace_back(SessionMessage::LeaveCleanup{});
  // The disconnection is delivered to the application as a batch entry; the loop itself gets a
  // success and goes on to the queued cleanup.
  return app_batch(std::unexpected(SessionError::ParticipantDisconnected{moderator}));
}

// Leaves the group in order: build the leave request, withdraw the group's routes, send the
// request, then drain the data path. An error before draining_ is set returns with the session not
// yet draining. Without a known moderator there is nobody to notify and only the draining is done.
asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_start_drain(
    rt::Duration grace) {
  log::debug(kParticipantTarget, "received drain signal");
  SessionOutputBatch out;
  if (moderator_name_) {
    auto leave = build_message(*moderator_name_, T::LeaveRequest, proto::random_message_id(),
                               proto::LeaveRequestPayload{}, false);
    if (!leave) co_return std::unexpected(std::move(leave.error()));
    log::debug(kParticipantTarget, "start drain and notify the moderator");
    leave->insert_metadata("LEAVING_SESSION", "TRUE");
    // The members' routes go first, but delete_routes skips the moderator's entry in the group
    // list, as the leave request still has to be sent there.
    auto deleting = delete_routes();
    if (auto r = co_await std::move(deleting); !r) co_return std::unexpected(std::move(r.error()));
    auto sent = sender_.on_message(*leave);
    if (!sent) co_return sent;
    append(out, std::move(*sent));
  }
  draining_ = true;
  auto drained = session_.on_message(SessionMessage::StartDrain{grace});
  if (!drained) co_return drained;
  append(out, std::move(*drained));
  // The sender starts draining after it has accepted the leave request, so the request is among
  // the work it still has to finish.
  sender_.start_drain();
  co_return out;
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_leave_cleanup() {
  auto deleting = delete_routes();
  if (auto r = co_await std::move(deleting); !r) co_return std::unexpected(std::move(r.error()));
  // The moderator's route, which delete_routes passes over in the member list, is withdrawn last.
  // A failure is only logged, so the cleanup still completes.
  if (conn_id_ && moderator_name_) {
    auto removing = settings_.routes->delete_route(*moderator_name_, *conn_id_);
    if (auto r = co_await std::move(removing); !r)
      log::warn(kParticipantTarget, "error disconnecting from moderator",
                {{"error", r.error().text()}, {"name", moderator_name_->to_string()}});
  }
  co_return SessionOutputBatch{};
}

asio::awaitable<SessionResult<void>> SessionParticipant::delete_routes() {
  // A point-to-point session has none of these group routes to withdraw, and without a connection
  // id there is nothing to name them by; both cases count as success.
  if (settings_.config.session_type == proto::SessionType::PointToPoint || !conn_id_)
    co_return SessionResult<void>{};
  const std::uint64_t conn = *conn_id_;
  SessionRoutes& routes = *settings_.routes;
  // A failure on the group's own names stops the work and is returned, whereas a member's route
  // that cannot be deleted is logged below and the remaining members are still processed.
  for (const proto::Name* n : {&settings_.destination, &settings_.control}) {
    auto route = routes.delete_route(*n, conn);
    if (auto r = co_await std::move(route); !r) co_return r;
    auto sub = routes.delete_subscription(*n, conn);
    if (auto r = co_await std::move(sub); !r) co_return r;
  }
  for (const auto& [name, p] : group_list_) {
    if (moderator_name_ && name == *moderator_name_) continue;
    auto route = routes.delete_route(name, conn);
    if (auto r = co_await std::move(route); !r)
      log::warn(kParticipantTarget, "error deleting route",
                {{"error", r.error().text()}, {"name", name.to_string()}});
  }
  co_return SessionResult<void>{};
}

// ---- control dispatch ---------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_control_message(
    proto::Message message, MessageDirection direction, std::optional<AckSender> ack_tx) {
  // The type is read first because the handlers below take the message by move.
  const T type = message.get_session_message_type();
  // Commands of the moderator are obeyed only from the moderator.
  auto not_from_moderator = [&](std::string_view what) {
    // A dropped command yields an empty batch and not an error, so a message from the wrong sender
    // does not disturb the loop.
    log::debug(kParticipantTarget, "dropping control message not sent by the moderator",
               {{"message", what}, {"source", message.get_source().to_string()}});
    return SessionOutputBatch{};
  };
  switch (type) {
    case T::JoinRequest: {
      if (moderator_name_ && !from_moderator(message))
        co_return not_from_moderator(kind_name(type));
      auto joining = on_join_request(std::move(message));
      co_return co_await std::move(joining);
    }
    case T::GroupWelcome: {
      if (moderator_name_ && !from_moderator(message))
        co_return not_from_moderator(kind_name(type));
      auto welcoming = on_welcome(std::move(message));
      co_return co_await std::move(welcoming);
    }
    case T::GroupUpdate: {
      if (!from_moderator(message)) co_return not_from_moderator(kind_name(type));
      auto updating = on_group_update(std::move(message));
      co_return co_await std::move(updating);
    }
    case T::LeaveRequest:
    // A leave request addressed to this member and the closing of the whole group end the session
    // the same way, through close_session.
    case T::GroupClose: {
      if (!from_moderator(message)) co_return not_from_moderator(kind_name(type));
      auto closing = close_session(std::move(message));
      co_return co_await std::move(closing);
    }
    case T::LeaveReply:
      co_return on_leave_reply(message);
    case T::Heartbeat: {
      auto beating = on_heartbeat(message);
      co_return co_await std::move(beating);
    }
    case T::GroupAck: {
      // on_group_ack returns no output of its own, so its success becomes an empty batch and its
      // error is passed on.
      auto r = on_group_ack(message);
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return SessionOutputBatch{};
    }
    case T::GroupNack:
      co_return on_group_nack(message);
    case T::RejoinReply:
      if (!from_moderator(message)) co_return not_from_moderator(kind_name(type));
      co_return on_rejoin_reply(message);
    // These types have no handler in this role. They are logged and answered with an empty batch,
    // as are unknown types below, so receiving one is not a failure.
    case T::DiscoveryRequest:
    case T::DiscoveryReply:
    case T::JoinReply:
    case T::GroupProposal:
    case T::RejoinRequest:
      log::debug(kParticipantTarget, "Unexpected control message type",
                 {{"control_message_type", kind_name(type)}});
      co_return SessionOutputBatch{};
    default:
      log::debug(kParticipantTarget, "Unexpected message type",
                 {{"message_type", kind_name(type)}});
      co_return SessionOutputBatch{};
  }
}

// ---- persistence --------------------------------------------------------------------------

void SessionParticipant::persist() const {
  // Does nothing unless the session has persistence configured. The record holds the moderator's
  // name and the participants as they are at the time of the call.
  if (settings_.persistence)
    write_record(participant_role(moderator_name_, participants()),
                 "failed to persist participant session state");
}

// The settings and the session move into the new role, and the caller owns it through the
// RoleHandler interface.
std::unique_ptr<RoleHandler> make_session_participant(SessionSettings settings, Session session) {
  return std::make_unique<SessionParticipant>(std::move(settings), std::move(session));
}

}  // namespace parlanx::fabric::session
