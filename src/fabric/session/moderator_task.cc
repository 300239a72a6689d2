/*
 * Keeps the progress of one membership change as a set of phases, each holding the message id it
 * waits for and a completed flag. The task's kind decides which phase operations are accepted, and
 * a call for a phase the kind lacks fails without touching the task. The caller starts a phase
 * with a message id and later passes the same id to the matching completion call, or to
 * ack_complete, which finds the phase by id. The requester's acknowledgement sits in the task
 * until a success answer or take_ack removes it. That answer can go out before task_complete turns
 * true, so callers must treat the two as separate events.
 */
#include "fabric/session/moderator_task.h"

#include "log/log.h"

namespace parlanx::fabric::session {

namespace {
constexpr std::string_view kModeratorTaskTarget = "kova_session::moderator_task";

void logged(std::string_view text, std::uint32_t id) {
  log::debug(kModeratorTaskTarget, text, {{"timer_id", id}});
}

SessionResult<void> unsupported() {
  return std::unexpected(SessionError::ModeratorTaskUnsupportedPhase{});
}
SessionResult<void> unexpected_id(std::uint32_t id) {
  return std::unexpected(SessionError::ModeratorTaskUnexpectedTimerId{id});
}

// Replaces the whole phase, so starting it again under a new id also clears its completed flag.
// After start with 7 and then 9, a completion for 7 is refused and only 9 is accepted.
void start(TaskPhase& phase, std::uint32_t id, std::string_view text) {
  phase = TaskPhase{id, false};
  logged(text, id);
}

// Ids must be nonzero, because a phase that was not started holds 0. The phase keeps its id after
// completing, so a second completion with the same id succeeds again and changes nothing.
SessionResult<void> complete_if(TaskPhase& phase, std::uint32_t id, std::string_view text) {
  if (phase.timer_id != id) return unexpected_id(id);
  phase.completed = true;
  logged(text, id);
  return {};
}
}  // namespace

std::string_view task_kind_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::AddParticipant:
      return "AddParticipant";
    case TaskKind::RemoveParticipant:
      return "RemoveParticipant";
    case TaskKind::RejoinParticipant:
      return "RejoinParticipant";
    case TaskKind::NotifyParticipants:
      return "NotifyParticipants";
    case TaskKind::UpdateModeratorState:
      return "UpdateModeratorState";
    case TaskKind::UpdateParticipanMls:
      return "UpdateParticipanMls";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can warn when a new kind is not handled.
  return "Unknown";
}

ModeratorTask ModeratorTask::add_participant(std::optional<AckSender> ack_tx) {
  return ModeratorTask(TaskKind::AddParticipant, std::move(ack_tx));
}
ModeratorTask ModeratorTask::remove_participant(std::optional<AckSender> ack_tx) {
  return ModeratorTask(TaskKind::RemoveParticipant, std::move(ack_tx));
}
// Carries no acknowledgement, so has_ack is false from the start and no success answer is ever
// sent for this kind.
ModeratorTask ModeratorTask::rejoin_participant() {
  return ModeratorTask(TaskKind::RejoinParticipant, std::nullopt);
}
ModeratorTask ModeratorTask::notify_participants(std::optional<AckSender> ack_tx) {
  return ModeratorTask(TaskKind::NotifyParticipants, std::move(ack_tx));
}
ModeratorTask ModeratorTask::update_moderator_state() {
  return ModeratorTask(TaskKind::UpdateModeratorState, std::nullopt);
}
ModeratorTask ModeratorTask::update_participant_mls(std::optional<AckSender> ack_tx) {
  return ModeratorTask(TaskKind::UpdateParticipanMls, std::move(ack_tx));
}

// Taking the acknowledgement empties ack_tx_, so a later call, or one on a task created without a
// requester, sends nothing. The result of the send is ignored: the phase stays completed even if
// the answer can't be delivered.
void ModeratorTask::answer_success() {
  if (auto ack = take_ack()) (void)ack->send(AckResult{});
}

SessionResult<void> ModeratorTask::discovery_start(std::uint32_t id) {
  if (kind_ != TaskKind::AddParticipant) return unsupported();
  start(discovery_, id, "start discovery on AddParticipant task");
  return {};
}
SessionResult<void> ModeratorTask::discovery_complete(std::uint32_t id) {
  if (kind_ != TaskKind::AddParticipant) return unsupported();
  return complete_if(discovery_, id, "discovery completed on AddParticipant task");
}
SessionResult<void> ModeratorTask::join_start(std::uint32_t id) {
  if (kind_ != TaskKind::AddParticipant) return unsupported();
  start(join_, id, "start join on AddParticipant task");
  return {};
}
SessionResult<void> ModeratorTask::join_complete(std::uint32_t id) {
  if (kind_ != TaskKind::AddParticipant) return unsupported();
  return complete_if(join_, id, "join completed on AddParticipant task");
}
// Only additions and rejoins have a welcome phase. It doesn't check that discovery or join
// completed first, so the order of the phases is up to the caller.
SessionResult<void> ModeratorTask::welcome_start(std::uint32_t id) {
  if (kind_ == TaskKind::AddParticipant) {
    start(welcome_, id, "start welcome on AddParticipant task");
    return {};
  }
  if (kind_ == TaskKind::RejoinParticipant) {
    start(welcome_, id, "start welcome on RejoinParticipant task");
    return {};
  }
  return unsupported();
}
SessionResult<void> ModeratorTask::commit_start(std::uint32_t id) {
  switch (kind_) {
    case TaskKind::AddParticipant:
      start(commit_, id, "start commit on AddParticipant task");
      return {};
    case TaskKind::RemoveParticipant:
      start(commit_, id, "start commit on RemoveParticipanMls task");
      return {};
    case TaskKind::RejoinParticipant:
      start(commit_, id, "start commit on RejoinParticipant task");
      return {};
    // A notification records its id in notify_ and leaves commit_ unstarted. ack_complete and
    // task_complete read notify_ for this kind, so the three must keep agreeing on the field.
    case TaskKind::NotifyParticipants:
      start(notify_, id, "start notify participants task");
      return {};
    case TaskKind::UpdateParticipanMls:
      start(commit_, id, "start commit on UpdateParticipanMls task");
      return {};
    case TaskKind::UpdateModeratorState:
      break;
  }
  return unsupported();
}
SessionResult<void> ModeratorTask::leave_start(std::uint32_t id) {
  if (kind_ != TaskKind::RemoveParticipant) return unsupported();
  start(leave_, id, "start leave on RemoveParticipant task");
  return {};
}
// The requester hears of success as soon as the leave completes, whether or not the commit has.
// With the commit still open, task_complete stays false and the task must be kept although its
// acknowledgement is gone.
SessionResult<void> ModeratorTask::leave_complete(std::uint32_t id) {
  if (kind_ != TaskKind::RemoveParticipant) return unsupported();
  auto r = complete_if(leave_, id, "leave completed on RemoveParticipant task");
  if (r) answer_success();
  return r;
}

// Only the id tells which phase an acknowledgement belongs to, so the phases of one task need
// distinct ids. If welcome and commit shared an id, the welcome would match each time and the
// commit would never complete.
SessionResult<void> ModeratorTask::ack_complete(std::uint32_t id) {
  switch (kind_) {
    case TaskKind::AddParticipant:
    case TaskKind::RejoinParticipant: {
      const bool add = kind_ == TaskKind::AddParticipant;
      if (welcome_.timer_id == id) {
        welcome_.completed = true;
        logged(add ? "welcome completed on AddParticipant task"
                   : "welcome completed on RejoinParticipant task",
               id);
      } else if (commit_.timer_id == id) {
        commit_.completed = true;
        logged(add ? "commit completed on AddParticipant task"
                   : "commit completed on RejoinParticipant task",
               id);
      } else {
        return unexpected_id(id);
      }
      // The two acknowledgements may arrive in either order. With welcome 7 and commit 9,
      // ack_complete(9) only marks the commit; ack_complete(7) then finds both flags set and
      // answers. A repeated 7 passes this test again, but the acknowledgement has already been
      // taken.
      if (add && welcome_.completed && commit_.completed) answer_success();
      return {};
    }
    case TaskKind::RemoveParticipant:
      // Completing the commit doesn't answer the requester of a removal; leave_complete does that.
      return complete_if(commit_, id, "commit completed on RemoveParticipanMls task");
    case TaskKind::NotifyParticipants: {
      auto r = complete_if(notify_, id, "notify participants completed on NotifyParticipants task");
      if (r) answer_success();
      return r;
    }
    case TaskKind::UpdateParticipanMls:
      if (proposal_.timer_id == id) {
        proposal_.completed = true;
        logged("proposal completed on UpdateParticipanMls task", id);
        return {};
      }
      return complete_if(commit_, id, "commit completed on UpdateParticipanMls task");
    case TaskKind::UpdateModeratorState:
      break;
  }
  return unsupported();
}

// Tests only the phases its kind uses, since the others stay incomplete for the task's whole life.
// A new phase for a kind must be added here too, or the task would count as complete without it.
bool ModeratorTask::task_complete() const {
  switch (kind_) {
    case TaskKind::AddParticipant:
      return discovery_.completed && join_.completed && welcome_.completed && commit_.completed;
    case TaskKind::RemoveParticipant:
      return commit_.completed && leave_.completed;
    case TaskKind::RejoinParticipant:
      return welcome_.completed && commit_.completed;
    case TaskKind::NotifyParticipants:
      return notify_.completed;
    case TaskKind::UpdateModeratorState:
      return true;
    case TaskKind::UpdateParticipanMls:
      return proposal_.completed && commit_.completed;
  }
  return false;
}

// Looser than task_complete for some kinds: an addition or a removal passes with its commit still
// open, and a notification passes at once. A rejoin gives false even when both its phases are
// complete, so this can't stand in for task_complete.
bool ModeratorTask::far_enough() const {
  switch (kind_) {
    case TaskKind::AddParticipant:
      return discovery_.completed && join_.completed && welcome_.completed;
    case TaskKind::RemoveParticipant:
      return leave_.completed;
    case TaskKind::NotifyParticipants:
      return true;
    case TaskKind::UpdateParticipanMls:
      return proposal_.completed && commit_.completed;
    case TaskKind::RejoinParticipant:
    case TaskKind::UpdateModeratorState:
      return false;
  }
  return false;
}

bool ModeratorTask::waits_for(std::uint32_t id) const {
  // Unstarted phases hold id 0, so without the nonzero test a query for 0 would match nearly any
  // task. The completed flag isn't consulted: a phase that has completed still matches its id.
  for (const TaskPhase* p :
       {&discovery_, &join_, &welcome_, &commit_, &leave_, &notify_, &proposal_})
    if (p->timer_id == id && id != 0) return true;
  return false;
}

// The cause is boxed because a SessionError can't directly contain another one by value. For a
// rejoin or a state change the passed error is dropped, so a caller that needs it must report it
// beforehand.
SessionError ModeratorTask::failure_error(SessionError error) const {
  switch (kind_) {
    case TaskKind::AddParticipant:
      return SessionError::ModeratorTaskAddFailed{SessionError::boxed(std::move(error))};
    case TaskKind::RemoveParticipant:
      return SessionError::ModeratorTaskRemoveFailed{SessionError::boxed(std::move(error))};
    case TaskKind::NotifyParticipants:
      return SessionError::ModeratorTaskCloseFailed{SessionError::boxed(std::move(error))};
    case TaskKind::UpdateParticipanMls:
      return SessionError::ModeratorTaskUpdateFailed{SessionError::boxed(std::move(error))};
    case TaskKind::RejoinParticipant:
    case TaskKind::UpdateModeratorState:
      break;
  }
  return SessionError::ModeratorTaskUnsupportedPhase{};
}

}  // namespace parlanx::fabric::session
