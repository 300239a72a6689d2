/*
 * Moves the current task on when the group acknowledges a control message, and holds the steps
 * that take a member out or announce a new group state. An acknowledgement goes to the sender
 * first; once nothing is pending under its id, the matching phase of current_task_ completes and
 * the task may close. remove_participant_from_group changes the list, the endpoints and the MLS
 * group together and leaves it to the caller to announce the result. send_group_update draws the
 * message id, which the caller must hand to commit_start so that later acknowledgements find their
 * phase.
 */
#include "fabric/session/session_moderator.h"

#include "fabric/session/moderator_internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

using namespace moderator_internal;

// ---- group acknowledgements ------------------------------------------------------------------

SessionModerator::BatchResult SessionModerator::on_group_ack(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "received group ack",
             {{"from", message.get_source().to_string()}, {"id", id}});
  // The sender takes the acknowledgement before the task is looked at, so it is counted even when
  // no task is open.
  BatchResult out = sender_.on_message(message);
  if (!out) return out;
  if (sender_.is_pending(id)) {
    log::debug(kModeratorTarget, "timer for message still pending, do not close the task",
               {{"id", id}});
    return out;
  }
  log::debug(kModeratorTarget, "process group ack. try to close task", {{"id", id}});
  if (!current_task_) {
    log::debug(kModeratorTarget, "received group ack for completed/unknown task, ignoring",
               {{"id", id}});
    return out;
  }
  if (current_task_->kind() == TaskKind::UpdateModeratorState) {
    // Only the acknowledgement of the announcement itself ends the change.
    if (!pending_status_change_ || pending_status_change_->message_id != id) {
      log::debug(kModeratorTarget, "received group ack for completed/unknown task, ignoring",
                 {{"id", id}});
      return out;
    }
    PendingStatusChange change = std::move(*pending_status_change_);
    // The change is moved out and the field emptied before end_status_change runs, so
    // has_pending_status_change is already false by then.
    pending_status_change_.reset();
    end_status_change(std::move(change), nullptr);
    current_task_.reset();
    // This branch returns before close_task_if_complete, so it has to clear the task and start the
    // next one itself.
    requeue_next_task();
    return out;
  }
  // An id no started phase waits for (an unstarted phase's 0 included) advances nothing.
  if (!current_task_->waits_for(id))
    return std::unexpected(SessionError::ModeratorTaskUnexpectedTimerId{id});
  if (auto r = current_task_->ack_complete(id); !r) return std::unexpected(std::move(r.error()));
  // Second half of a removal begun in on_leave_request. In a group of three the Remove update goes
  // out first and the leave request is parked; once the update is acknowledged the leave phase is
  // still open, so the request leaves here.
  if (current_task_->kind() == TaskKind::RemoveParticipant && !current_task_->task_complete() &&
      pending_leave_request_) {
    auto sent = sender_.on_message(*pending_leave_request_);
    if (!sent) return sent;
    append(*out, std::move(*sent));
    if (auto r = current_task_->leave_start(pending_leave_request_->get_message_id()); !r)
      return std::unexpected(std::move(r.error()));
    pending_leave_request_.reset();
  }
  close_task_if_complete();
  return out;
}

// ---- membership steps ------------------------------------------------------------------------

SessionResult<SessionModerator::Removal> SessionModerator::remove_participant_from_group(
    const proto::Name& name) {
  Removal out;
  // Taken before the erase: the Remove update carries the list with the member still in it, and
  // on_leave_request tests its size. Removing one of three gives a size of 3 here, though two
  // remain.
  out.before = participants();
  auto it = group_list_.find(key_of(name));
  // Errors from this method have already failed the task, so callers return them as they are.
  if (it == group_list_.end())
    return std::unexpected(fail_current_task(SessionError::ParticipantNotFound{name}));
  out.removed = it->second;
  group_list_.erase(it);
  sender_.remove_participant(name);
  session_.remove_participant(name);
  if (mls_) {
    auto commit = mls_->remove_participant(name);
    if (!commit)
      return std::unexpected(
          fail_current_task(SessionError::from_mls_state(std::move(commit.error()))));
    out.mls = proto::MlsPayload{mls_->advance_msg_id(), std::move(*commit)};
  }
  persist_moderator_session();
  return out;
}

SessionModerator::BatchResult SessionModerator::refresh_own_leaf() {
  // A join validates every leaf of the group, and the token in a leaf expires: the moderator
  // renews its own leaf past half its token's lifetime, between tasks (each commit in turn).
  if (!mls_ || draining_ || !online_ || current_task_) return Batch{};
  mls::MlsClient& client = mls_->state().client();
  if (!client.group_id() || !client.leaf_needs_refresh(clock().wall_now())) return Batch{};
  log::debug(kModeratorTarget, "refresh the moderator's leaf before its token expires");
  // No task is open yet, so a failure here is returned without fail_current_task.
  auto commit = client.refresh_leaf();
  if (!commit) return std::unexpected(SessionError::MlsOp{std::move(commit.error())});
  const std::uint32_t commit_id = mls_->advance_msg_id();
  persist_moderator_session();
  // With only the moderator in the list nobody needs the commit, so no task is opened that would
  // wait for an acknowledgement.
  if (group_list_.size() <= 1) return Batch{};
  // No member joins or leaves: the update names no participant, only the commit.
  current_task_ = ModeratorTask::notify_participants(std::nullopt);
  auto [update_id, sent] = send_group_update(
      proto::GroupUpdatePayload{proto::GroupUpdateOp::Rejoin, std::nullopt, participants(),
                                proto::MlsPayload{commit_id, *std::move(commit)}});
  // From here a task is open: left in place after a failure, it would keep later requests waiting
  // in the queue.
  if (!sent) return std::unexpected(fail_current_task(std::move(sent.error())));
  if (auto r = current_task_->commit_start(update_id); !r)
    return std::unexpected(fail_current_task(std::move(r.error())));
  return sent;
}

std::pair<std::uint32_t, SessionModerator::BatchResult> SessionModerator::send_group_update(
    proto::GroupUpdatePayload payload) {
  const std::uint32_t id = fresh_id();
  return {id, send_control_message(settings_.control, T::GroupUpdate, id, std::move(payload), {},
                                   true)};
}

}  // namespace parlanx::fabric::session
