#include "fabric/session/session_moderator.h"

#include <random>

#include "fabric/session/moderator_internal.h"
#include "fabric/session/persisted.h"
#include "fabric/session/session_layer.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace moderator_internal {

std::uint32_t fresh_id() {
  // One generator per thread, so drawing an id needs no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  for (;;) {
    // Zero and kPlaceholderCommitId are never handed out; drawing either just draws again.
    const auto id = static_cast<std::uint32_t>(gen());
    if (id != 0 && id != kPlaceholderCommitId) return id;
  }
}

// Works on its own copy, so the caller's name keeps its id. Two names that differ only in their id
// give the same key, which is how group_list_ is looked up.
proto::Name key_of(proto::Name n) {
  if (n.name) n.reset_id();
  return n;
}

}  // namespace moderator_internal

using namespace moderator_internal;

SessionModerator::SessionModerator(SessionSettings settings, Session session)
    : SessionRole(
          std::move(settings), std::move(session),
          RoleLog{kModeratorTarget, "moderator is off-line, drop the message", "received  message"},
          DroppedActivity::Counted) {}

std::unique_ptr<RoleHandler> make_session_moderator(SessionSettings settings, Session session) {
  return std::make_unique<SessionModerator>(std::move(settings), std::move(session));
}

// ---- the loop's face -------------------------------------------------------------------------

asio::awaitable<SessionResult<void>> SessionModerator::init() {
  // A second call after a success does nothing. The flag is set only once the MLS state exists, so
  // a call that failed can be repeated.
  if (initialised_) co_return SessionResult<void>{};
  auto creating = create_mls_state(settings_);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (*created) mls_.emplace(std::move(**created));
  if (mls_) {
    mls_->set_next_msg_id(0);
    // The check reads group_list_ on each call, so it follows joins and departures without being
    // set again. It captures this, so the moderator must stay at its address for as long as mls_
    // holds the check.
    mls_->state().set_sender_check(
        [this](const proto::Name& source, std::span<const std::uint8_t> identity) {
          return names_sealing_member(group_list_, source, identity);
        });
  }
  initialised_ = true;
  persist_moderator_session();
  co_return SessionResult<void>{};
}

bool SessionModerator::drain_completed() const {
  // A closed control sender counts as done even with messages still pending; otherwise each
  // pending one must be settled first. The session's halves must have drained in both cases.
  const bool controls_done =
      sender_.num_pending() == 0 || sender_.state() == ControllerSenderState::Closed;
  return controls_done && session_.halves_drained();
}

asio::awaitable<SessionResult<void>> SessionModerator::on_shutdown() {
  // The channel and control subscriptions of a group were made over the first participant's
  // connection; they are withdrawn with the session.
  if (multicast() && conn_id_ && settings_.routes) {
    // Up to four withdrawals: subscription and route, for the data name and the control name. A
    // failure is only logged, so one refusal stops neither the remaining withdrawals nor the close
    // of the session below.
    for (const proto::Name* n : {&settings_.destination, &settings_.control}) {
      auto unsubscribing = settings_.routes->delete_subscription(*n, *conn_id_);
      auto r = co_await std::move(unsubscribing);
      if (!r)
        log::debug(kModeratorTarget, "failed to delete subscription at shutdown",
                   {{"name", n->to_string()}, {"error", r.error().text()}});
      auto unrouting = settings_.routes->delete_route(*n, *conn_id_);
      auto d = co_await std::move(unrouting);
      if (!d)
        log::debug(kModeratorTarget, "failed to delete route at shutdown",
                   {{"name", n->to_string()}, {"error", d.error().text()}});
    }
  }
  session_.close();
  co_return SessionResult<void>{};
}

// ---- the moderator's answers to the intake ---------------------------------------------------

bool SessionModerator::passes_off_line(T type, MessageDirection direction) const {
  return type == T::GroupAck ||
         (type == T::UpdateParticipantState && direction == MessageDirection::South);
}

void SessionModerator::on_outbound_data(proto::Message& message) {
  // A point-to-point session's data goes to its one participant, whatever the application named.
  if (settings_.config.session_type == proto::SessionType::PointToPoint)
    message.get_kova_header_mut().set_destination(settings_.destination);
}

SessionModerator::BatchResult SessionModerator::on_control_send_failure(std::uint32_t message_id,
                                                                        SessionError error) {
  return handle_control_failure(message_id, std::move(error));
}

SessionModerator::BatchResult SessionModerator::on_control_retries_exhausted(
    std::uint32_t message_id) {
  // The kind of error matters: handle_control_failure turns MessageSendRetryFailed, and no other
  // error, into InvitationUnanswered when an invitation got no reply.
  return handle_control_failure(message_id, SessionError::MessageSendRetryFailed{message_id});
}

SessionModerator::BatchResult SessionModerator::on_data_retries_exhausted(
    const SessionMessage::TimerFailure& failure) {
  // Participants that did not acknowledge the data are marked offline, and the output of
  // participant_gone for each comes ahead of the session's own output for the failure.
  const auto missing = session_.missing_acks(failure.message_id);
  Batch out;
  for (const auto& name : mark_participant_offline(group_list_, missing, true))
    append(out, participant_gone(name));
  auto failed = session_.on_message(failure);
  if (!failed) return failed;
  append(out, std::move(*failed));
  return out;
}

// The result always holds a value: StartDrain is answered by delete_all and any other command by
// an error, so on_drain has nothing left to handle.
std::optional<SessionModerator::BatchResult> SessionModerator::on_drain_now(
    SessionMessage& command) {
  if (!command.is<SessionMessage::StartDrain>())
    return std::unexpected(SessionError::SessionMessageInternalUnexpected{command.debug_text()});
  log::debug(kModeratorTarget, "start draining by calling delete_all");
  draining_ = true;
  return delete_all(std::nullopt);
}

asio::awaitable<SessionModerator::BatchResult> SessionModerator::on_drain(
    SessionMessage&& command) {
  // on_drain_now has answered every command of the session's end.
  co_return std::unexpected(SessionError::SessionMessageInternalUnexpected{command.debug_text()});
}

SessionModerator::BatchResult SessionModerator::delete_all(std::optional<AckSender> ack_tx) {
  log::debug(kModeratorTarget, "receive a close channel message, send signals to all participants");
  // This must come before the close is built and sent, because it clears the control sender's
  // pending messages and would take the close with them.
  if (auto r = prepare_shutdown(); !r) return std::unexpected(std::move(r.error()));
  std::vector<proto::Name> names;
  for (const auto& [key, p] : group_list_) {
    auto n = p.get_name();
    if (!n) return std::unexpected(message_error(n.error()));
    // The keys of group_list_ carry no id, so the id is put back from the stored participant. The
    // payload then lists full names, the moderator's included.
    names.push_back(proto::Name::with_id(key, n->id()));
  }
  // With nobody but the moderator in the group there is nobody to tell.
  if (names.size() <= 1) return Batch{};
  const std::uint32_t id = fresh_id();
  auto close = build_message(settings_.control, T::GroupClose, id,
                             proto::GroupClosePayload{std::move(names)}, true);
  if (!close) return std::unexpected(std::move(close.error()));
  // The task exists and knows the message id before the close goes out, so an acknowledgement or a
  // failure of that id finds the task waiting for it.
  current_task_ = ModeratorTask::notify_participants(std::move(ack_tx));
  if (auto r = current_task_->commit_start(id); !r) return std::unexpected(std::move(r.error()));
  return sender_.on_message(*close);
}

// ---- the control-message handler -------------------------------------------------------------

asio::awaitable<SessionModerator::BatchResult> SessionModerator::on_control_message(
    proto::Message message, MessageDirection direction, std::optional<AckSender> ack_tx) {
  const T type = message.get_session_message_type();
  switch (type) {
    case T::DiscoveryRequest:
      // Invitations are the application's: a member cannot make the moderator invite anybody.
      if (direction == MessageDirection::North)
        co_return std::unexpected(SessionError::SessionMessageTypeUnexpected{type});
      co_return on_discovery_request(std::move(message), std::move(ack_tx));
    case T::DiscoveryReply: {
      auto handling = on_discovery_reply(std::move(message));
      co_return co_await std::move(handling);
    }
    case T::JoinReply:
      co_return on_join_reply(message);
    case T::LeaveRequest:
      // A member over the fabric speaks only of its own departure; the keys are the
      // application's and the moderator's own replay.
      if (direction == MessageDirection::North || message.metadata.contains(kLeaveReplySent) ||
          message.metadata.contains(kLeavingSession))
        co_return on_participant_leaving(std::move(message), direction, std::move(ack_tx));
      co_return on_leave_request(std::move(message), std::move(ack_tx));
    case T::LeaveReply: {
      auto handling = on_leave_reply(message);
      co_return co_await std::move(handling);
    }
    case T::GroupAck:
      co_return on_group_ack(message);
    case T::Heartbeat:
      co_return on_heartbeat(message);
    case T::RejoinRequest:
      co_return on_rejoin_request(message);
    // These types are known but are not for a moderator to receive, so they are reported as
    // unexpected; the default case reports types that are no control message here as unknown.
    case T::JoinRequest:
    case T::GroupUpdate:
    case T::GroupWelcome:
    case T::GroupClose:
    case T::GroupProposal:
    case T::GroupNack:
    case T::RejoinReply:
      co_return std::unexpected(SessionError::SessionMessageTypeUnexpected{type});
    default:
      co_return std::unexpected(SessionError::SessionMessageTypeUnknown{type});
  }
}

// ---- the task queue --------------------------------------------------------------------------

void SessionModerator::enqueue(proto::Message message, std::optional<AckSender> ack_tx,
                               std::string_view busy_text) {
  log::debug(kModeratorTarget, busy_text);
  // The ack travels with the message, so the requester is answered by the task that finally runs.
  // Requests are replayed in order of arrival.
  todo_list_.emplace_back(std::move(message), std::move(ack_tx));
}

// Gives the error back so that the caller can return it in the same statement. The requester gets
// its text wrapped in SessionCleanupFailed, while the caller keeps the original.
SessionError SessionModerator::fail_current_task(SessionError error) {
  if (current_task_) {
    if (auto ack = current_task_->take_ack())
      (void)ack->send(std::unexpected(SessionError::SessionCleanupFailed{error.text()}));
    // The reset has to precede requeue_next_task, which does nothing while a task is set.
    current_task_.reset();
  }
  // The next request does not wait for a task that will never come.
  requeue_next_task();
  return error;
}

void SessionModerator::close_task_if_complete() {
  if (!current_task_) return;
  if (!current_task_->task_complete()) {
    log::debug(kModeratorTarget, "Current task is NOT completed");
    return;
  }
  current_task_.reset();
  requeue_next_task();
}

// Releases at most one request. With three waiting, the first is replayed and the other two stay
// until the task it starts has ended and this runs again.
void SessionModerator::requeue_next_task() {
  if (current_task_) return;
  if (todo_list_.empty()) {
    log::debug(kModeratorTarget, "No tasks left to perform");
    return;
  }
  // The entry is moved out before pop_front destroys it.
  auto [message, ack_tx] = std::move(todo_list_.front());
  todo_list_.pop_front();
  log::debug(kModeratorTarget, "Re-enqueue a task from the todo list onto the processing loop");
  // The loop takes this before its next receive: the moderator never waits for room in the
  // channel its own loop reads.
  local_commands_.emplace_back(
      SessionMessage::OnMessage{std::move(message), MessageDirection::South, std::move(ack_tx)});
}

SessionModerator::BatchResult SessionModerator::handle_control_failure(std::uint32_t message_id,
                                                                       SessionError error) {
  // Asked before the task is looked at, so the sender hears of the failure even when no task is
  // running or the id belongs to another one.
  const std::vector<proto::Name> missing = sender_.on_timer_failure(message_id);
  if (!current_task_) {
    requeue_next_task();
    return Batch{};
  }
  if (current_task_->kind() == TaskKind::UpdateModeratorState) {
    // A status change is matched by its own message id, not by waits_for. A late failure of an
    // earlier message must not end the change now under way.
    if (!pending_status_change_ || pending_status_change_->message_id != message_id) {
      log::debug(kModeratorTarget, "failed control message does not belong to the current task",
                 {{"id", message_id}});
      return {};
    }
    PendingStatusChange change = std::move(*pending_status_change_);
    pending_status_change_.reset();
    // The ack is taken out before the change is moved into end_status_change, so that the
    // requester can be given the error afterwards.
    auto ack = std::move(change.ack_tx);
    end_status_change(std::move(change), &missing);
    // Not every participant heard of the change: its requester learns of the failure.
    if (ack) (void)ack->send(std::unexpected(std::move(error)));
  } else {
    if (!current_task_->waits_for(message_id)) {
      log::debug(kModeratorTarget, "failed control message does not belong to the current task",
                 {{"id", message_id}});
      return Batch{};
    }
    // Decided while the task still exists; it selects the error text here and the undo below.
    const bool add_failed =
        current_task_->kind() == TaskKind::AddParticipant && !current_task_->far_enough();
    // An invitation nobody answered says more than "retries exhausted": the caller learns
    // whom it waited for and why the silence is likely.
    if (add_failed && error.is<SessionError::MessageSendRetryFailed>() && missing.size() == 1 &&
        current_task_->discovery().timer_id == message_id && !current_task_->discovery().completed)
      error =
          SessionError::InvitationUnanswered{missing.front(), recently_departed(missing.front())};
    if (auto ack = current_task_->take_ack()) {
      // A task that got far enough is a success for its requester. The participants that stayed
      // silent are marked offline and removed from the control sender and the session, so that
      // later messages do not wait for them.
      if (current_task_->far_enough()) {
        for (const auto& name : mark_participant_offline(group_list_, missing, true)) {
          sender_.remove_participant(name);
          session_.remove_participant(name);
        }
        (void)ack->send(AckResult{});
      } else {
        (void)ack->send(std::unexpected(current_task_->failure_error(std::move(error))));
      }
    }
    if (add_failed) {
      // Cleared first because undo_failed_add may install a task of its own, or call
      // requeue_next_task, which needs the place empty.
      current_task_.reset();
      return undo_failed_add();
    }
  }
  current_task_.reset();
  requeue_next_task();
  return Batch{};
}

SessionModerator::BatchResult SessionModerator::undo_failed_add() {
  // The invitee that never took its welcome leaves no trace: not in the group list, the
  // control sender's group, the session's endpoints or the MLS roster, so that it can be
  // invited again. Members that applied the commit adding it learn of its removal.
  const std::optional<proto::Name> invitee = std::exchange(invitee_, std::nullopt);
  // Exchanging invitee_ for nothing above means an addition is undone once at most. An invitee
  // that never reached the group list, such as one that did not answer discovery, leaves nothing
  // to remove.
  if (!invitee || !group_list_.contains(key_of(*invitee))) {
    requeue_next_task();
    return Batch{};
  }
  log::debug(kModeratorTarget, "undo the addition of a participant that was never welcomed",
             {{"participant", invitee->to_string()}});
  auto removed = remove_participant_from_group(*invitee);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // Only the members besides the moderator and the invitee were told of the addition.
  if (removed->before.size() <= 2) {
    requeue_next_task();
    return Batch{};
  }
  // No ack is attached: the requester was already answered in handle_control_failure. With three
  // names before the removal, the one remaining member is told; with two, only the moderator is
  // left and the code above has returned.
  current_task_ = ModeratorTask::notify_participants(std::nullopt);
  auto [update_id, sent] = send_group_update(proto::GroupUpdatePayload{
      proto::GroupUpdateOp::Remove, removed->removed, removed->before, removed->mls});
  if (!sent) return std::unexpected(fail_current_task(std::move(sent.error())));
  // Ties the task to the update's id. Without it, a later failure of that update would not be
  // recognised as this task's.
  if (auto r = current_task_->commit_start(update_id); !r)
    return std::unexpected(fail_current_task(std::move(r.error())));
  return sent;
}

SessionResult<void> SessionModerator::prepare_shutdown() {
  log::debug(kModeratorTarget, "Preparing for shutdown: cleaning up state");
  // From here no queued request can start a task: the waiting requests, the queued rejoins and the
  // replays already handed to the loop are all discarded.
  draining_ = true;
  mls_.reset();
  todo_list_.clear();
  queued_rejoins_.clear();
  local_commands_.clear();
  sender_.clear_pending();
  auto drained = session_.on_message(SessionMessage::StartDrain{kModeratorDrainGrace});
  if (!drained) return std::unexpected(std::move(drained.error()));
  // Draining starts after the pending messages are cleared, so the sender has no old control
  // messages left to wait for.
  sender_.start_drain();
  return {};
}

void SessionModerator::persist_moderator_session() const {
  // Does nothing without a store, and passes null in place of the MLS state when the session has
  // none. Callers get no result, so a record that could not be written does not make init fail.
  if (settings_.persistence)
    write_record(moderator_role(participants(), mls_ ? &*mls_ : nullptr),
                 "failed to persist moderator session state");
}

}  // namespace parlanx::fabric::session
