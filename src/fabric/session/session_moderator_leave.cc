/*
 * Takes members out of the session, on request or because they leave by themselves.
 * on_leave_request drops the member from the group first, then informs the others and asks the
 * member to leave; while others must be informed, the request waits in pending_leave_request_
 * until on_group_ack sends it. on_leave_reply deletes the route and completes that task.
 * on_participant_leaving answers the departing member at once, closes the session if only the
 * moderator would remain, and otherwise opens or queues a task that just announces the removal.
 */
#include "fabric/session/session_moderator.h"

#include "fabric/session/moderator_internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;
using namespace moderator_internal;

// ---- leave requests and departures -----------------------------------------------------------

SessionModerator::BatchResult SessionModerator::on_leave_request(proto::Message message,
                                                                 std::optional<AckSender> ack_tx) {
  if (current_task_) {
    enqueue(std::move(message), std::move(ack_tx),
            "Moderator is busy. Add leave request task to the list and process it later");
    return Batch{};
  }
  log::debug(kModeratorTarget, "Create RemoveParticipant task");
  current_task_ = ModeratorTask::remove_participant(std::move(ack_tx));
  const proto::Name dst = message.get_destination();
  auto it = group_list_.find(dst);
  if (it == group_list_.end())
    return std::unexpected(fail_current_task(SessionError::ParticipantNotFound{dst}));
  auto stored = it->second.get_name();
  if (!stored) return std::unexpected(fail_current_task(message_error(stored.error())));
  // The id stored when the member joined is put into the requested name, so that the removal and
  // the leave request both address that very participant.
  const proto::Name member = proto::Name::with_id(dst, stored->id());
  message.get_kova_header_mut().set_destination(member);
  // This id is given to leave_start, here or later in on_group_ack, and on_leave_reply expects it
  // in the reply.
  message.set_message_id(fresh_id());
  log::debug(kModeratorTarget, "remove endpoint from the session",
             {{"session_name", member.to_string()}});
  auto removal = remove_participant_from_group(member);
  if (!removal) return std::unexpected(std::move(removal.error()));
  Batch out;
  auto step = [&]() -> SessionResult<void> {
    // The list from before the removal counts the moderator and the leaving member. With 3 entries
    // one other member must learn of the removal, so the update goes first and the request is
    // parked.
    if (removal->before.size() > 2) {
      auto [update_id, sent] = send_group_update(proto::GroupUpdatePayload{
          proto::GroupUpdateOp::Remove, removal->removed, removal->before, removal->mls});
      if (!sent) return std::unexpected(std::move(sent.error()));
      if (auto r = current_task_->commit_start(update_id); !r) return r;
      pending_leave_request_ = std::move(message);
      out = std::move(*sent);
      return {};
    }
    // Only the moderator remains, so no update is sent. The commit phase is completed at once
    // under the placeholder id, and the leave request can go out directly.
    if (auto r = current_task_->commit_start(kPlaceholderCommitId); !r) return r;
    if (auto r = current_task_->ack_complete(kPlaceholderCommitId); !r) return r;
    auto sent = sender_.on_message(message);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (auto r = current_task_->leave_start(message.get_message_id()); !r) return r;
    out = std::move(*sent);
    return {};
  };
  // Nothing of the removal has left yet: a failure here would leave a task that nothing can
  // complete, so it fails the task.
  if (auto r = step(); !r) return std::unexpected(fail_current_task(std::move(r.error())));
  return out;
}

asio::awaitable<SessionModerator::BatchResult> SessionModerator::on_leave_reply(
    const proto::Message& message) {
  const proto::Name src = message.get_source();
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "received leave reply", {{"from", src.to_string()}, {"id", id}});
  // Only the reply to the removal in progress deletes a route and advances the task.
  const bool awaited = current_task_ && current_task_->kind() == TaskKind::RemoveParticipant &&
                       current_task_->leave().timer_id == id && id != 0;
  // An id of 0 is never awaited, because a leave phase that has not started holds 0 and would
  // match it. The sender still gets an unawaited reply, but no route is deleted and the task stays
  // as it is.
  if (!awaited) {
    log::debug(kModeratorTarget, "leave reply for no removal in progress, ignoring", {{"id", id}});
    co_return sender_.on_message(message);
  }
  auto deleting = settings_.routes->delete_route(src, message.try_get_incoming_conn().value_or(0));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  BatchResult out = sender_.on_message(message);
  if (!out) co_return out;
  // The leave phase completes only when the sender no longer waits for anything under this id.
  if (!sender_.is_pending(id)) {
    if (auto r = current_task_->leave_complete(id); !r)
      co_return std::unexpected(std::move(r.error()));
  }
  close_task_if_complete();
  co_return out;
}

SessionModerator::BatchResult SessionModerator::on_participant_leaving(
    proto::Message message, MessageDirection direction, std::optional<AckSender> ack_tx) {
  // A member's own request names it by its source; the moderator's replay of a request it has
  // already answered names it by its destination.
  const bool answered = direction == MessageDirection::South &&
                        message.metadata.contains(kLeaveReplySent) &&
                        !message.metadata.contains(kLeavingSession);
  const proto::Name name = answered ? message.get_destination() : message.get_source();
  auto it = group_list_.find(key_of(name));
  if (it == group_list_.end()) {
    log::debug(kModeratorTarget, "detected disconnection of participant " + name.to_string() +
                                     " that is not part of the group, ignore the message");
    return Batch{};
  }
  log::debug(kModeratorTarget, "disconnection detected", {{"disconnected", name.to_string()}});
  Batch out = app_batch(std::unexpected(SessionError::ParticipantDisconnected{name}));
  // The reply leaves now, even if the removal itself has to wait in the queue, so the member is
  // not held up by another task.
  if (!answered) {
    auto reply = build_message(name, T::LeaveReply, message.get_message_id(),
                               proto::LeaveReplyPayload{}, false);
    if (!reply) return std::unexpected(std::move(reply.error()));
    sender_.remove_participant(name);
    out.emplace_back(ToKova{std::move(*reply)});
    // Turns the request into the replay form tested above: the leaving key gone, the reply mark
    // set and the member as destination. When it comes back from the queue it counts as answered,
    // and no second reply is built.
    message.metadata.erase(kLeavingSession);
    message.insert_metadata(std::string(kLeaveReplySent), "TRUE");
    message.get_kova_header_mut().set_destination(name);
    message.get_kova_header_mut().set_source(settings_.source);
  }
  // Two entries are the moderator and the leaving member. Nobody is left to inform, so there is
  // neither a task nor an update.
  if (settings_.config.session_type == proto::SessionType::PointToPoint ||
      group_list_.size() == 2) {
    log::debug(kModeratorTarget, "no one is left connected connected to the session, close it");
    if (auto r = prepare_shutdown(); !r) return std::unexpected(std::move(r.error()));
    // A replayed request skipped the branch that answers it, so the sender may still hold the
    // member here.
    sender_.remove_participant(name);
    session_.remove_participant(name);
    return out;
  }
  // Returns out rather than an empty batch: the notice to the application and the reply must not
  // wait for the queued removal.
  if (current_task_) {
    enqueue(std::move(message), std::move(ack_tx),
            "Moderator is busy. Add disconnection handling task to the list and process it later");
    return out;
  }
  log::debug(kModeratorTarget, "Create disconnected task for the disconnection handling");
  // This task needs only its commit phase, since the member asked to leave itself and gets no
  // leave request.
  current_task_ = ModeratorTask::notify_participants(std::move(ack_tx));
  log::debug(kModeratorTarget, "remove disconnected endpoint from the session",
             {{"endpoint", name.to_string()}});
  auto removal = remove_participant_from_group(name);
  if (!removal) return std::unexpected(std::move(removal.error()));
  // No size test is needed: a list of two has returned above, so at least one other member is
  // there to acknowledge the update.
  auto [update_id, sent] = send_group_update(proto::GroupUpdatePayload{
      proto::GroupUpdateOp::Remove, removal->removed, removal->before, removal->mls});
  if (!sent) return std::unexpected(fail_current_task(std::move(sent.error())));
  if (auto r = current_task_->commit_start(update_id); !r)
    return std::unexpected(fail_current_task(std::move(r.error())));
  append(out, std::move(*sent));
  return out;
}

}  // namespace parlanx::fabric::session
