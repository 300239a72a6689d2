// The moderator's task: which phases each kind has, which acknowledgement completes which
// phase, when the requester is answered, and how a failure is reported.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fabric/session/moderator_task.h"
#include "moderator_fakes.h"

namespace parlanx::fabric::session {
namespace moderator_task_tests {

using testing::Requester;
using Answer = Requester::Answer;

class ModeratorTaskTest : public ::testing::Test {
 protected:
  // The requester's answer arrives through ctx_, so a test calls this before reading it. That also
  // gives Answer::None its meaning: nothing is left to run that could still answer.
  void settle() { rt::run_until_idle(ctx_); }
  boost::asio::io_context ctx_;
};

TEST(ModeratorTaskPhases, ByKind) {
  // Which start operations each kind takes: d(iscovery) j(oin) w(elcome) c(ommit) l(eave).
  const struct {
    TaskKind kind;
    std::string_view supported;
  } kCases[] = {
      {TaskKind::AddParticipant, "djwc"},   {TaskKind::RemoveParticipant, "cl"},
      {TaskKind::RejoinParticipant, "wc"},  {TaskKind::NotifyParticipants, "c"},
      {TaskKind::UpdateModeratorState, ""}, {TaskKind::UpdateParticipanMls, "c"},
  };
  // UpdateParticipanMls leaves the switch and reaches the final return, which gives the lambda a
  // value on every path. Without a default label, a compiler that checks enum switches can point
  // out a kind added later.
  auto make = [](TaskKind k) {
    switch (k) {
      case TaskKind::AddParticipant:
        return ModeratorTask::add_participant(std::nullopt);
      case TaskKind::RemoveParticipant:
        return ModeratorTask::remove_participant(std::nullopt);
      case TaskKind::RejoinParticipant:
        return ModeratorTask::rejoin_participant();
      case TaskKind::NotifyParticipants:
        return ModeratorTask::notify_participants(std::nullopt);
      case TaskKind::UpdateModeratorState:
        return ModeratorTask::update_moderator_state();
      case TaskKind::UpdateParticipanMls:
        break;
    }
    return ModeratorTask::update_participant_mls(std::nullopt);
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(task_kind_name(c.kind));
    ModeratorTask t = make(c.kind);
    // Every start is tried on the same fresh task, each with its own id from 1 to 5, so the 99
    // acknowledged below can belong to no phase.
    EXPECT_EQ(t.discovery_start(1).has_value(), c.supported.contains('d'));
    EXPECT_EQ(t.join_start(2).has_value(), c.supported.contains('j'));
    EXPECT_EQ(t.welcome_start(3).has_value(), c.supported.contains('w'));
    EXPECT_EQ(t.commit_start(4).has_value(), c.supported.contains('c'));
    EXPECT_EQ(t.leave_start(5).has_value(), c.supported.contains('l'));
    auto other = t.ack_complete(99);
    ASSERT_FALSE(other.has_value());
    // The two refusals differ: a kind with no phases cannot take an acknowledgement at all, while
    // the others have a phase waiting, only not for 99.
    EXPECT_TRUE(c.supported.empty()
                    ? other.error().is<SessionError::ModeratorTaskUnsupportedPhase>()
                    : other.error().is<SessionError::ModeratorTaskUnexpectedTimerId>());
    // With no phase to wait for, UpdateModeratorState is complete from the start. The other kinds
    // have started phases here and finished none.
    EXPECT_EQ(t.task_complete(), c.kind == TaskKind::UpdateModeratorState);
  }
}

TEST_F(ModeratorTaskTest, AdditionAnswersOnceWelcomeAndCommitAreAcknowledged) {
  Requester r(ctx_);
  auto t = ModeratorTask::add_participant(std::move(r.ack));
  ASSERT_TRUE(t.discovery_start(10).has_value());
  // A wrong id is refused and leaves the phase open, which is why completing it with 10 still
  // works afterwards.
  auto wrong = t.discovery_complete(11);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "unexpected timer id: 11");
  ASSERT_TRUE(t.discovery_complete(10).has_value());
  ASSERT_TRUE(t.join_start(20).has_value());
  ASSERT_TRUE(t.join_complete(20).has_value());
  // Welcome and commit share an id: only the welcome completes.
  ASSERT_TRUE(t.commit_start(30).has_value());
  // The commit was started first, yet the welcome takes the acknowledgement of 30, so the order of
  // the starts does not decide the match.
  ASSERT_TRUE(t.welcome_start(30).has_value());
  ASSERT_TRUE(t.ack_complete(30).has_value());
  EXPECT_TRUE(t.welcome().completed);
  EXPECT_FALSE(t.commit().completed);
  // far_enough() and the answer are separate conditions: with the welcome done and the commit open
  // the first already holds, but the requester is still waiting.
  EXPECT_TRUE(t.far_enough());
  settle();
  EXPECT_EQ(r.answer(), Answer::None);
  // Starting the commit again replaces its id 30 with 31, and the acknowledgement of 31 then
  // completes the task.
  ASSERT_TRUE(t.commit_start(31).has_value());
  ASSERT_TRUE(t.ack_complete(31).has_value());
  EXPECT_TRUE(t.task_complete());
  settle();
  EXPECT_EQ(r.answer(), Answer::Success);
  // A second acknowledgement changes nothing and answers nobody.
  EXPECT_TRUE(t.ack_complete(31).has_value());
}

TEST_F(ModeratorTaskTest, PlaceholderCommitAnswersAtTheWelcome) {
  Requester r(ctx_);
  auto t = ModeratorTask::add_participant(std::move(r.ack));
  // The placeholder id stands for a commit that needs no message, as when the group has nobody
  // else to tell. It is started and acknowledged at once, so the welcome, id 7, is all that
  // remains.
  ASSERT_TRUE(t.commit_start(kPlaceholderCommitId).has_value());
  ASSERT_TRUE(t.ack_complete(kPlaceholderCommitId).has_value());
  ASSERT_TRUE(t.welcome_start(7).has_value());
  settle();
  // A finished commit alone answers nobody; an addition also needs its welcome.
  EXPECT_EQ(r.answer(), Answer::None);
  ASSERT_TRUE(t.ack_complete(7).has_value());
  settle();
  EXPECT_EQ(r.answer(), Answer::Success);
}

TEST_F(ModeratorTaskTest, RemovalAnswersAtTheLeaveNotTheCommit) {
  Requester r(ctx_);
  auto t = ModeratorTask::remove_participant(std::move(r.ack));
  ASSERT_TRUE(t.commit_start(5).has_value());
  ASSERT_TRUE(t.ack_complete(5).has_value());
  settle();
  EXPECT_EQ(r.answer(), Answer::None);
  // A removal is not far enough after the commit, because the member itself has not yet confirmed
  // the leave.
  EXPECT_FALSE(t.far_enough());
  ASSERT_TRUE(t.leave_start(6).has_value());
  ASSERT_TRUE(t.leave_complete(6).has_value());
  settle();
  EXPECT_EQ(r.answer(), Answer::Success);
  EXPECT_TRUE(t.task_complete());

  // The leave completes and answers even before the commit.
  Requester early(ctx_);
  auto u = ModeratorTask::remove_participant(std::move(early.ack));
  ASSERT_TRUE(u.leave_start(8).has_value());
  ASSERT_TRUE(u.leave_complete(8).has_value());
  settle();
  EXPECT_EQ(early.answer(), Answer::Success);
  // The requester has its answer, but the commit was never started, so the task as a whole stays
  // open.
  EXPECT_FALSE(u.task_complete());
}

TEST_F(ModeratorTaskTest, NotificationAnswersAtItsAcknowledgement) {
  Requester r(ctx_);
  auto t = ModeratorTask::notify_participants(std::move(r.ack));
  ASSERT_TRUE(t.commit_start(9).has_value());
  // For this kind commit_start fills the notify() phase: 9 is stored there, and ack_complete(9)
  // later closes it.
  EXPECT_TRUE(t.notify().timer_id == 9 && !t.notify().completed);
  // Unlike an addition or a removal, a notification counts as far enough before anyone has
  // acknowledged it.
  EXPECT_TRUE(t.far_enough());
  ASSERT_TRUE(t.ack_complete(9).has_value());
  settle();
  EXPECT_EQ(r.answer(), Answer::Success);
  EXPECT_TRUE(t.task_complete());
}

TEST_F(ModeratorTaskTest, WaitsOnlyForStartedPhases) {
  auto t = ModeratorTask::add_participant(std::nullopt);
  // No phase has started: an acknowledgement of 0 belongs to nothing.
  EXPECT_FALSE(t.waits_for(0));
  ASSERT_TRUE(t.discovery_start(4).has_value());
  // Starting a phase is what makes its id awaited, and the match is exact: 4 is waited for, 5 is
  // not.
  EXPECT_TRUE(t.waits_for(4));
  EXPECT_FALSE(t.waits_for(5));
}

TEST(ModeratorTaskPhases, FailureErrors) {
  const struct {
    ModeratorTask task;
    std::string_view text;
  } kCases[] = {
      {ModeratorTask::add_participant(std::nullopt),
       "failed to add participant to session: message send retries exhausted for id=3"},
      {ModeratorTask::remove_participant(std::nullopt),
       "failed to remove participant from session: message send retries exhausted for id=3"},
      {ModeratorTask::notify_participants(std::nullopt),
       "failed to close session: message send retries exhausted for id=3"},
      {ModeratorTask::update_participant_mls(std::nullopt),
       "failed to update session: message send retries exhausted for id=3"},
      {ModeratorTask::rejoin_participant(), "phase not supported for task"},
      {ModeratorTask::update_moderator_state(), "phase not supported for task"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(task_kind_name(c.task.kind()));
    // Four kinds put their own prefix before the text of the cause, so the 3 given here shows up
    // as "id=3". Rejoin and moderator state have no such wording and return the unsupported phase
    // error, which drops the cause.
    EXPECT_EQ(c.task.failure_error(SessionError::MessageSendRetryFailed{3}).text(), c.text);
  }
}

TEST_F(ModeratorTaskTest, DroppingATaskClosesItsRequester) {
  Requester r(ctx_);
  {
    // The task takes over the requester's channel by move. Leaving the scope destroys both with no
    // answer sent, and the requester sees Closed instead of waiting forever.
    auto t = ModeratorTask::add_participant(std::move(r.ack));
    EXPECT_TRUE(t.has_ack());
  }
  // The closing too is seen only after the context has run, so this must follow the end of the
  // scope.
  settle();
  EXPECT_EQ(r.answer(), Answer::Closed);
}

}  // namespace moderator_task_tests
}  // namespace parlanx::fabric::session
