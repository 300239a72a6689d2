#pragma once
// ModeratorTask: one membership change of a group session in progress. It knows the phases the
// change goes through, the message id of the control message each started phase waits for and
// which phases have completed, and it answers the requester's acknowledgement once the change
// has taken effect. The task sends nothing: the moderator starts and completes its phases.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "fabric/session/error.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {

/// The timer id of a commit phase that sends nothing (a group of two members).
inline constexpr std::uint32_t kPlaceholderCommitId = 12345;

/// TaskPhase: the message id a phase waits for and whether its reply has arrived.
struct TaskPhase {
  std::uint32_t timer_id = 0;
  bool completed = false;
};

enum class TaskKind : std::uint8_t {
  AddParticipant,
  RemoveParticipant,
  RejoinParticipant,
  NotifyParticipants,
  UpdateModeratorState,
  UpdateParticipanMls,
};
std::string_view task_kind_name(TaskKind kind);

class ModeratorTask {
 public:
  static ModeratorTask add_participant(std::optional<AckSender> ack_tx);
  static ModeratorTask remove_participant(std::optional<AckSender> ack_tx);
  static ModeratorTask rejoin_participant();
  static ModeratorTask notify_participants(std::optional<AckSender> ack_tx);
  static ModeratorTask update_moderator_state();
  static ModeratorTask update_participant_mls(std::optional<AckSender> ack_tx);

  TaskKind kind() const { return kind_; }

  // Phase operations. A kind without the phase: ModeratorTaskUnsupportedPhase; a completion
  // whose id matches no phase it looks at: ModeratorTaskUnexpectedTimerId. Either leaves the
  // task unchanged.
  SessionResult<void> discovery_start(std::uint32_t id);
  SessionResult<void> discovery_complete(std::uint32_t id);
  SessionResult<void> join_start(std::uint32_t id);
  SessionResult<void> join_complete(std::uint32_t id);
  SessionResult<void> welcome_start(std::uint32_t id);
  /// commit_start starts the commit phase, or the notify phase of NotifyParticipants.
  SessionResult<void> commit_start(std::uint32_t id);
  SessionResult<void> leave_start(std::uint32_t id);
  /// leave_complete also answers the requester with success.
  SessionResult<void> leave_complete(std::uint32_t id);
  /// ack_complete completes the phase a group acknowledgement of `id` belongs to (welcome
  /// before commit; proposal before commit), and answers the requester once an addition's
  /// welcome and commit, or a notification, are complete.
  SessionResult<void> ack_complete(std::uint32_t id);

  /// task_complete: every phase of the kind completed (always for UpdateModeratorState).
  bool task_complete() const;
  /// far_enough: whether the change counts as done when a control message of it fails:
  /// an addition whose discovery, join and welcome completed, a removal whose leave completed,
  /// a notification always, an MLS update whose proposal and commit completed.
  bool far_enough() const;
  /// waits_for: a started phase of this task waits for the message `id`.
  bool waits_for(std::uint32_t id) const;
  /// failure_error wraps `error` in the kind's failure (ModeratorTaskAddFailed, ...);
  /// ModeratorTaskUnsupportedPhase for a rejoin or a state change.
  SessionError failure_error(SessionError error) const;
  /// take_ack hands out the requester's acknowledgement, leaving none.
  std::optional<AckSender> take_ack() { return std::exchange(ack_tx_, std::nullopt); }
  bool has_ack() const { return ack_tx_.has_value(); }

  const TaskPhase& discovery() const { return discovery_; }
  const TaskPhase& join() const { return join_; }
  const TaskPhase& welcome() const { return welcome_; }
  const TaskPhase& commit() const { return commit_; }
  const TaskPhase& leave() const { return leave_; }
  const TaskPhase& notify() const { return notify_; }
  const TaskPhase& proposal() const { return proposal_; }

 private:
  ModeratorTask(TaskKind kind, std::optional<AckSender> ack_tx)
      : kind_(kind), ack_tx_(std::move(ack_tx)) {}
  void answer_success();

  TaskKind kind_;
  std::optional<AckSender> ack_tx_;
  TaskPhase discovery_, join_, welcome_, commit_, leave_, notify_, proposal_;
};

}  // namespace parlanx::fabric::session
