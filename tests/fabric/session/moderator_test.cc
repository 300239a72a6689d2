// The moderator role against participants scripted by hand, on the virtual clock, with real MLS
// members applying the welcomes and commits it sends: invitations, the task queue, removals and
// departures, heartbeats and state updates, the moderator's own status, failures of control
// messages, rejoins, the close on drain, its record, and what it stamps, signs and seals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "fabric/proto/header_integrity.h"
#include "moderator_fixture.h"

namespace parlanx::fabric::session {
namespace moderator_role_tests {

TEST_F(ModeratorTest, RefusesMessagesItNeverReceives) {
  start({.mls = false});
  const T kUnexpected[] = {T::JoinRequest,   T::GroupUpdate, T::GroupWelcome, T::GroupClose,
                           T::GroupProposal, T::GroupNack,   T::RejoinReply};
  Member p = member("p");
  for (T t : kUnexpected) {
    SCOPED_TRACE(kind_name(t));
    Requester r(ctx_);
    auto got = handle(south(from(p, t, 3, proto::GroupAckPayload{}), std::move(r.ack)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<SessionError::SessionMessageTypeUnexpected>());
    EXPECT_EQ(r.answer(), Answer::Closed);
  }
  // Invitations come from the application only.
  auto invited = handle(north(from(p, T::DiscoveryRequest, 4, proto::DiscoveryRequestPayload{})));
  ASSERT_FALSE(invited.has_value());
  EXPECT_TRUE(invited.error().is<SessionError::SessionMessageTypeUnexpected>());
  EXPECT_FALSE(mod_->current_task().has_value());
  for (int i = 0; i < 2; ++i) {
    auto got = i == 0 ? handle(SessionMessage::DeleteSession{kSessionId})
                      : handle(SessionMessage::LeaveCleanup{});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<SessionError::SessionMessageInternalUnexpected>());
  }
}

// Data and the commands that never wait are handled at once; a control message is left,
// untouched, for on_message.
TEST_F(ModeratorTest, WhatNeverWaitsIsHandledAtOnce) {
  start({.mls = false});
  Member p = member("p");
  using M = SessionMessage;
  const struct {
    const char* what;
    std::function<M()> command;
    bool at_once;
  } kCases[] = {
      {"data from the fabric",
       [&] {
         return north(testing::data_message(p.name, name_of("me"), 5, "x",
                                            proto::SessionType::PointToPoint, kSessionId));
       },
       true},
      {"an unexpected command", [] { return M(M::LeaveCleanup{}); }, true},
      {"a control message",
       [&] { return north(from(p, T::GroupAck, 3, proto::GroupAckPayload{})); }, false},
      {"an invitation from the application",
       [&] {
         return south(
             app_request(T::DiscoveryRequest, key_of(p.name), proto::DiscoveryRequestPayload{}));
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    M command = c.command();
    const std::string before = command.debug_text();
    auto r = mod_->on_message_now(command);
    EXPECT_EQ(r.has_value(), c.at_once);
    if (!r) {
      EXPECT_EQ(command.debug_text(), before) << "the command was touched";
    }
  }
  EXPECT_FALSE(mod_->current_task().has_value());
}

TEST_F(ModeratorTest, ThreeMembersJoinTheMlsGroupAtOneEpoch) {
  start({.store = true});
  // Loop start: a record without group or connection.
  auto first = record();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->group_id.has_value());
  EXPECT_FALSE(first->conn_id.has_value());
  EXPECT_TRUE(std::get<PersistedModerator>(first->role).group_list.empty());

  Member a = member("a"), b = member("b"), c = member("c");
  Requester r(ctx_);
  Invited i = invite_until_welcome(a, std::move(r.ack));
  // The first reply sets up the group: the channel and control subscriptions, routes to the
  // member, the channel and the control name, and the moderator's own entry.
  std::vector<proto::Name> subscribed, routed;
  for (const auto& m : *datapath_) {
    auto& s = std::get<proto::Subscribe>(m.message_type);
    (s.header->recv_from ? routed : subscribed).push_back(m.get_destination());
  }
  EXPECT_EQ(subscribed, (std::vector<proto::Name>{destination_, control_}));
  EXPECT_EQ(routed, (std::vector<proto::Name>{a.name, destination_, control_}));
  auto jr = only(i.join, T::JoinRequest);
  const auto* payload = *jr.get_join_request_payload();
  EXPECT_EQ(payload->channel, destination_);
  EXPECT_EQ(payload->control, control_);
  EXPECT_EQ(payload->timer_settings, (proto::TimerSettings{1500, 3}));
  EXPECT_EQ(payload->mls_settings, (proto::MlsSettings{100}));
  EXPECT_EQ(jr.get_metadata_map().at("k"), "v");
  // Two members: no group update, only the welcome, with commit id 1.
  EXPECT_EQ(types(i.welcome), (std::vector<T>{T::GroupWelcome}));
  auto welcome = only(i.welcome, T::GroupWelcome);
  EXPECT_EQ((*welcome.get_group_welcome_payload())->mls->commit_id, 1u);
  acknowledge(i.welcome, a, {});
  EXPECT_EQ(r.answer(), Answer::Success);

  join(b, {&a});
  join(c, {&a, &b});
  const auto epoch = mod_->epoch();
  ASSERT_TRUE(epoch.has_value());
  for (Member* m : {&a, &b, &c}) EXPECT_EQ(m->mls->client().epoch(), epoch);
  EXPECT_EQ(mod_->group_list().size(), 4u);
  EXPECT_EQ(mod_->mls()->next_msg_id(), 3u);

  auto rec = record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->conn_id, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(rec->group_id.has_value());
  EXPECT_EQ(std::get<PersistedModerator>(rec->role).group_list.size(), 4u);
  EXPECT_EQ(std::get<PersistedModerator>(rec->role).next_msg_id, 3u);

  // Data the application sends leaves sealed under the group's keys; every member opens it.
  auto data = testing::data_message(self_, destination_, 1, "hello", proto::SessionType::Multicast,
                                    kSessionId);
  auto sent = must(south(data));
  auto sealed = only(sent, T::Msg);
  EXPECT_NE(testing::blob_text(sealed), "hello");
  EXPECT_FALSE(sealed.get_identity().empty());
  for (Member* m : {&a, &b, &c}) {
    proto::Message copy = sealed;
    ASSERT_TRUE(m->mls->process_message(copy, mls::MessageDirection::North).has_value());
    EXPECT_EQ(testing::blob_text(copy), "hello");
  }
}

TEST_F(ModeratorTest, OnlyTheInviteeJoinsUnderItsOwnNameAndOnlyOnce) {
  start({.mls = false});
  Member a = member("a"), x = member("x");
  Requester r(ctx_);
  auto disc = only(
      must(south(app_request(T::DiscoveryRequest, key_of(a.name), proto::DiscoveryRequestPayload{}),
                 std::move(r.ack))),
      T::DiscoveryRequest);
  auto jr = only(must(north(from(a, T::DiscoveryReply, disc.get_message_id(),
                                 proto::DiscoveryReplyPayload{}))),
                 T::JoinRequest);
  // Somebody else answers the join request: nobody joins.
  auto stray = must(north(from(x, T::JoinReply, jr.get_message_id(),
                               proto::JoinReplyPayload{std::nullopt, record_of(x)})));
  EXPECT_TRUE(stray.empty());
  EXPECT_FALSE(mod_->group_list().contains(key_of(x.name)));
  // The invitee's payload names somebody else: it joins under its own name.
  proto::Participant claimed = record_of(a);
  claimed.name = name_of("victim", 4);
  auto b = must(north(
      from(a, T::JoinReply, jr.get_message_id(), proto::JoinReplyPayload{std::nullopt, claimed})));
  EXPECT_TRUE(mod_->group_list().contains(key_of(a.name)));
  EXPECT_FALSE(mod_->group_list().contains(key_of(claimed.name.value())));
  EXPECT_EQ(mod_->group_list().at(key_of(a.name)).name, a.name);
  auto welcome = only(b, T::GroupWelcome);
  EXPECT_EQ(welcome.get_destination(), a.name);
  EXPECT_FALSE((*welcome.get_group_welcome_payload())->mls.has_value());
  // Replies delivered twice start nothing twice.
  EXPECT_TRUE(
      must(north(from(a, T::DiscoveryReply, disc.get_message_id(), proto::DiscoveryReplyPayload{})))
          .empty());
  EXPECT_TRUE(must(north(from(a, T::JoinReply, jr.get_message_id(),
                              proto::JoinReplyPayload{std::nullopt, record_of(a)})))
                  .empty());
  EXPECT_EQ(mod_->group_list().size(), 2u);
  EXPECT_EQ(mod_->current_task()->welcome().timer_id, welcome.get_message_id());
}

TEST_F(ModeratorTest, RequestsWaitInOrderAndEachIsReplayedWhenTheTaskBeforeItEnds) {
  start({.mls = false});
  Member a = member("a"), b = member("b"), c = member("c");
  Requester ra(ctx_), rb(ctx_), rc(ctx_);
  Invited i = invite_until_welcome(a, std::move(ra.ack));
  for (auto [m, r] : {std::pair{&b, &rb}, std::pair{&c, &rc}}) {
    auto queued = must(
        south(app_request(T::DiscoveryRequest, key_of(m->name), proto::DiscoveryRequestPayload{}),
              std::move(r->ack)));
    EXPECT_TRUE(queued.empty());
  }
  EXPECT_EQ(mod_->num_todo(), 2u);
  // A replay comes only when the task ends, and one at a time.
  EXPECT_EQ(mod_->num_local(), 0u);
  acknowledge(i.welcome, a, {});
  EXPECT_EQ(ra.answer(), Answer::Success);
  EXPECT_EQ(mod_->num_local(), 1u);
  auto replayed = mod_->take_local_command();
  ASSERT_TRUE(replayed.has_value());
  auto* on = replayed->get<SessionMessage::OnMessage>();
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->direction, MessageDirection::South);
  EXPECT_EQ(on->message.get_destination(), key_of(b.name));
  auto out = must(std::move(*replayed));
  EXPECT_EQ(only(out, T::DiscoveryRequest).get_destination(), key_of(b.name));
  EXPECT_EQ(mod_->num_todo(), 1u);
  EXPECT_EQ(rb.answer(), Answer::None);
}

TEST_F(ModeratorTest, AFailedInvitationAnswersItsRequesterAndTheQueueMovesOn) {
  start({.mls = false});
  Member a = member("a"), b = member("b");
  join(a, {});
  Requester again(ctx_), next(ctx_);
  // Busy with b's invitation; a second invitation of a waits, then fails when it runs.
  Requester rb(ctx_);
  Invited i = invite_until_welcome(b, std::move(rb.ack));
  must(south(app_request(T::DiscoveryRequest, key_of(a.name), proto::DiscoveryRequestPayload{}),
             std::move(again.ack)));
  Member c = member("c");
  must(south(app_request(T::DiscoveryRequest, key_of(c.name), proto::DiscoveryRequestPayload{}),
             std::move(next.ack)));
  acknowledge(i.welcome, b, {&a});
  auto replayed = mod_->take_local_command();
  ASSERT_TRUE(replayed.has_value());
  auto failed = handle(std::move(*replayed));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "participant already in group: " + key_of(a.name).to_string());
  EXPECT_EQ(again.answer(), Answer::Failure);
  EXPECT_EQ(again.error_text(),
            "session cleanup failed: participant already in group: " + key_of(a.name).to_string());
  EXPECT_FALSE(mod_->current_task().has_value());
  // The failure does not strand the invitation behind it.
  auto out = replay();
  EXPECT_EQ(only(out, T::DiscoveryRequest).get_destination(), key_of(c.name));
}

TEST_F(ModeratorTest, RemovalTellsTheOthersFirstThenTheMember) {
  start({.store = true});
  Member a = member("a"), b = member("b"), c = member("c");
  join(a, {});
  join(b, {&a});
  join(c, {&a, &b});
  const auto before = record();
  Requester r(ctx_);
  auto first =
      must(south(app_request(T::LeaveRequest, key_of(b.name), proto::LeaveRequestPayload{}),
                 std::move(r.ack)));
  // Only the group update leaves now, with the commit that removes b.
  EXPECT_EQ(types(first), (std::vector<T>{T::GroupUpdate}));
  auto update = only(first, T::GroupUpdate);
  const auto* up = *update.get_group_update_payload();
  EXPECT_EQ(up->op, proto::GroupUpdateOp::Remove);
  EXPECT_EQ(up->participant->name, b.name);
  EXPECT_EQ(up->participants.size(), 4u);
  EXPECT_EQ(up->mls->commit_id, 4u);
  EXPECT_EQ(update.get_fanout(), 256u);
  EXPECT_FALSE(mod_->group_list().contains(key_of(b.name)));
  EXPECT_EQ(std::get<PersistedModerator>(record()->role).next_msg_id,
            std::get<PersistedModerator>(before->role).next_msg_id + 1);
  // The remaining members apply it; the last acknowledgement sends the leave request.
  ASSERT_TRUE(a.mls->process_control_message(update).has_value());
  ASSERT_TRUE(c.mls->process_control_message(update).has_value());
  EXPECT_TRUE(must(north(ack_of(a, update.get_message_id()))).empty());
  auto second = must(north(ack_of(c, update.get_message_id())));
  auto leave = only(second, T::LeaveRequest);
  EXPECT_EQ(leave.get_destination(), b.name);
  EXPECT_EQ(r.answer(), Answer::None);
  // A reply of another id is ignored; b's reply deletes its route and ends the task.
  const std::size_t datapath_before = datapath_->size();
  must(north(from(b, T::LeaveReply, leave.get_message_id() + 1, proto::LeaveReplyPayload{})));
  EXPECT_EQ(datapath_->size(), datapath_before);
  must(north(from(b, T::LeaveReply, leave.get_message_id(), proto::LeaveReplyPayload{})));
  ASSERT_EQ(datapath_->size(), datapath_before + 1);
  EXPECT_TRUE(std::holds_alternative<proto::Unsubscribe>(datapath_->back().message_type));
  EXPECT_EQ(r.answer(), Answer::Success);
  EXPECT_FALSE(mod_->current_task().has_value());
  EXPECT_EQ(a.mls->client().epoch(), mod_->epoch());
  EXPECT_EQ(c.mls->client().epoch(), mod_->epoch());
}

TEST_F(ModeratorTest, RemovalFromTwoMembersAndOfStrangers) {
  start({.mls = false});
  Member a = member("a");
  join(a, {});
  // A name that is not in the group, and a member's name with its id: the group's keys carry
  // the null id, so neither is found.
  for (const proto::Name& n : {name_of("stranger"), a.name}) {
    SCOPED_TRACE(n.to_string());
    Requester wrong(ctx_);
    auto failed = handle(
        south(app_request(T::LeaveRequest, n, proto::LeaveRequestPayload{}), std::move(wrong.ack)));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "participant not found in group: " + n.to_string());
    EXPECT_EQ(wrong.error_text(),
              "session cleanup failed: participant not found in group: " + n.to_string());
  }
  // Two members: the leave request goes at once, the commit phase needing no message.
  Requester r(ctx_);
  auto out = must(south(app_request(T::LeaveRequest, key_of(a.name), proto::LeaveRequestPayload{}),
                        std::move(r.ack)));
  EXPECT_EQ(types(out), (std::vector<T>{T::LeaveRequest}));
  ASSERT_TRUE(mod_->current_task().has_value());
  EXPECT_EQ(mod_->current_task()->commit().timer_id, kPlaceholderCommitId);
  EXPECT_TRUE(mod_->current_task()->commit().completed);
  must(north(from(a, T::LeaveReply, only(out, T::LeaveRequest).get_message_id(),
                  proto::LeaveReplyPayload{})));
  EXPECT_EQ(r.answer(), Answer::Success);
}

TEST_F(ModeratorTest, AMemberLeavingByItself) {
  start();
  Member a = member("a"), b = member("b"), c = member("c");
  join(a, {});
  join(b, {&a});
  join(c, {&a, &b});
  auto leaving = from(b, T::LeaveRequest, 77, proto::LeaveRequestPayload{});
  leaving.insert_metadata("LEAVING_SESSION", "TRUE");
  auto out = must(north(leaving));
  ASSERT_EQ(out.size(), 3u);
  auto* notice = std::get_if<ToApp>(&out[0]);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->item.error().text(), "participant disconnected: " + b.name.to_string());
  EXPECT_EQ(types(out), (std::vector<T>{T::LeaveReply, T::GroupUpdate}));
  EXPECT_EQ(only(out, T::LeaveReply).get_message_id(), 77u);
  auto update = only(out, T::GroupUpdate);
  ASSERT_TRUE(a.mls->process_control_message(update).has_value());
  ASSERT_TRUE(c.mls->process_control_message(update).has_value());
  must(north(ack_of(a, update.get_message_id())));
  must(north(ack_of(c, update.get_message_id())));
  EXPECT_FALSE(mod_->current_task().has_value());
  EXPECT_EQ(c.mls->client().epoch(), mod_->epoch());

  // A member cannot make the moderator drop another by writing the moderator's own mark.
  auto forged = from(a, T::LeaveRequest, 78, proto::LeaveRequestPayload{});
  forged.insert_metadata("LEAVE_REPLY_SENT", "TRUE");
  forged.get_kova_header_mut().set_destination(c.name);
  auto f = must(north(forged));
  EXPECT_EQ(only(f, T::LeaveReply).get_destination(), a.name);
  EXPECT_TRUE(mod_->group_list().contains(key_of(c.name)));
  EXPECT_FALSE(mod_->group_list().contains(key_of(a.name)));
}

TEST_F(ModeratorTest, ADepartureWhileBusyIsAnsweredAtOnceAndHandledLater) {
  start({.mls = false});
  Member a = member("a"), b = member("b"), c = member("c");
  join(a, {});
  join(b, {&a});
  Requester rc(ctx_);
  Invited i = invite_until_welcome(c, std::move(rc.ack));
  auto leaving = from(a, T::LeaveRequest, 41, proto::LeaveRequestPayload{});
  leaving.insert_metadata("LEAVING_SESSION", "TRUE");
  auto now = must(north(leaving));
  EXPECT_EQ(types(now), (std::vector<T>{T::LeaveReply}));
  EXPECT_EQ(mod_->num_todo(), 1u);
  acknowledge(i.welcome, c, {&a, &b});
  auto replayed = mod_->take_local_command();
  ASSERT_TRUE(replayed.has_value());
  const auto& queued = replayed->get<SessionMessage::OnMessage>()->message;
  EXPECT_FALSE(queued.contains_metadata("LEAVING_SESSION"));
  EXPECT_TRUE(queued.contains_metadata("LEAVE_REPLY_SENT"));
  EXPECT_EQ(queued.get_destination(), a.name);
  EXPECT_EQ(queued.get_source(), self_);
  auto later = must(std::move(*replayed));
  // The notice goes to the application again; no second reply; the group is told.
  EXPECT_TRUE(std::holds_alternative<ToApp>(later.front()));
  EXPECT_EQ(types(later), (std::vector<T>{T::GroupUpdate}));
}

TEST_F(ModeratorTest, TheLastDepartureClosesTheSession) {
  start({.mls = false});
  Member a = member("a");
  join(a, {});
  Requester waiting(ctx_);
  auto leaving = from(a, T::LeaveRequest, 5, proto::LeaveRequestPayload{});
  leaving.insert_metadata("LEAVING_SESSION", "");
  auto out = must(north(leaving));
  EXPECT_EQ(types(out), (std::vector<T>{T::LeaveReply}));
  EXPECT_TRUE(mod_->is_draining());
  EXPECT_TRUE(mod_->group_list().contains(key_of(a.name)));
  // Draining: a new exchange with a member is refused.
  auto refused =
      handle(south(app_request(T::LeaveRequest, key_of(a.name), proto::LeaveRequestPayload{})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "session is draining - drop message");
}

TEST_F(ModeratorTest, HeartbeatsAndStateUpdatesOfParticipants) {
  start();
  Member a = member("a"), b = member("b");
  join(a, {});
  join(b, {&a});
  const std::uint64_t epoch = *mod_->epoch();
  log::ScopedCapture capture;
  auto hb = [&](const Member& m, std::uint64_t e, proto::Id128 id = 2) {
    proto::Message h = from(m, T::Heartbeat, 9, proto::HeartbeatPayload{e});
    h.get_kova_header_mut().set_source(proto::Name::with_id(key_of(m.name), id));
    return h;
  };
  auto state = [&](const Member& m, proto::Name named, proto::ParticipantStatus s, std::uint64_t e,
                   std::uint32_t id) {
    return from(m, T::UpdateParticipantState, id,
                proto::UpdateParticipantStatePayload{named, s, e});
  };
  // Another id under a known name.
  EXPECT_TRUE(must(north(hb(a, epoch, 3))).empty());
  EXPECT_EQ(
      capture.count(log::Level::Debug, "dropping heartbeat from unknown participant (id mismatch)"),
      1u);
  // Offline, then twice more: the second is only logged and not acknowledged.
  auto off = must(north(state(a, a.name, proto::ParticipantStatus::Offline, epoch, 10)));
  EXPECT_EQ(types(off), (std::vector<T>{T::GroupAck}));
  EXPECT_EQ(only(off, T::GroupAck).get_message_id(), 10u);
  EXPECT_EQ(status_of(a), proto::ParticipantStatus::Offline);
  EXPECT_TRUE(must(north(state(a, a.name, proto::ParticipantStatus::Offline, epoch, 11))).empty());
  // A heartbeat behind or ahead of the group's epoch leaves it offline.
  for (std::uint64_t e : {epoch - 1, epoch + 1}) {
    EXPECT_TRUE(must(north(hb(a, e))).empty());
    EXPECT_EQ(status_of(a), proto::ParticipantStatus::Offline);
  }
  EXPECT_EQ(capture.count(log::Level::Debug,
                          "dropping heartbeat from offline participant with mismatched epoch"),
            2u);
  // The matching epoch brings it back.
  must(north(hb(a, epoch)));
  EXPECT_EQ(status_of(a), proto::ParticipantStatus::Online);
  // Online with another epoch: a negative acknowledgement under the update's id.
  auto nack = must(north(state(a, a.name, proto::ParticipantStatus::Online, epoch + 4, 12)));
  EXPECT_EQ(types(nack), (std::vector<T>{T::GroupNack}));
  EXPECT_EQ(only(nack, T::GroupNack).get_message_id(), 12u);
  // A member speaks only for itself: an update about b, or about the moderator, changes nothing.
  const std::size_t routes = datapath_->size();
  EXPECT_TRUE(must(north(state(a, b.name, proto::ParticipantStatus::Offline, epoch, 13))).empty());
  EXPECT_TRUE(must(north(state(a, self_, proto::ParticipantStatus::Offline, epoch, 14))).empty());
  EXPECT_EQ(status_of(b), proto::ParticipantStatus::Online);
  // A stranger's update adds no route.
  Member x = member("x");
  EXPECT_TRUE(must(north(state(x, x.name, proto::ParticipantStatus::Online, epoch, 15))).empty());
  EXPECT_EQ(datapath_->size(), routes);
  // A malformed update.
  auto bad = handle(north(state(a, a.name, static_cast<proto::ParticipantStatus>(7), epoch, 16)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "missing payload: update_participant_state: invalid participant state");
}

TEST_F(ModeratorTest, TheModeratorsOwnStatus) {
  start({.mls = false});
  Member a = member("a"), b = member("b");
  join(a, {});
  join(b, {&a});
  auto change = [&](proto::ParticipantStatus s, std::uint32_t id) {
    return app_request(T::UpdateParticipantState, control_,
                       proto::UpdateParticipantStatePayload{self_, s, 0}, id);
  };
  // A refused request leaves the moderator free for the next one.
  auto bad = handle(south(change(static_cast<proto::ParticipantStatus>(9), 20)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(mod_->current_task().has_value());

  Requester off(ctx_);
  auto out = must(south(change(proto::ParticipantStatus::Offline, 21), std::move(off.ack)));
  auto announce = only(out, T::UpdateParticipantState);
  EXPECT_EQ((*announce.get_command_payload())->as_update_participant_state_payload().value()->epoch,
            0u);
  Requester busy(ctx_);
  auto again = handle(south(change(proto::ParticipantStatus::Online, 22), std::move(busy.ack)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "another status change is already in progress");
  EXPECT_EQ(busy.answer(), Answer::Closed);
  // A stray acknowledgement does not end the change.
  must(north(ack_of(a, 999)));
  EXPECT_TRUE(mod_->has_pending_status_change());
  must(north(ack_of(a, 21)));
  EXPECT_EQ(off.answer(), Answer::None);
  must(north(ack_of(b, 21)));
  EXPECT_EQ(off.answer(), Answer::Success);
  EXPECT_FALSE(mod_->online());
  // Offline, the moderator drops all but acknowledgements and its application's status.
  auto dropped = handle(north(from(a, T::Heartbeat, 3, proto::HeartbeatPayload{0})));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().text(), "participant is offline");
  auto foreign = handle(north(
      from(a, T::UpdateParticipantState, 4, proto::UpdateParticipantStatePayload{a.name, {}, 0})));
  EXPECT_FALSE(foreign.has_value());

  Requester on(ctx_);
  auto back = must(south(change(proto::ParticipantStatus::Online, 23), std::move(on.ack)));
  EXPECT_EQ(status_of(a), proto::ParticipantStatus::Offline);
  must(north(ack_of(a, 23)));
  must(north(ack_of(b, 23)));
  EXPECT_EQ(on.answer(), Answer::Success);
  EXPECT_TRUE(mod_->online());
  EXPECT_EQ(status_of(a), proto::ParticipantStatus::Online);
  EXPECT_EQ(status_of(b), proto::ParticipantStatus::Online);

  // An announcement nobody acknowledges ends in failure for its requester: b is marked
  // offline, a (which answered) stays online.
  Requester lost(ctx_);
  must(south(change(proto::ParticipantStatus::Online, 24), std::move(lost.ack)));
  must(north(ack_of(a, 24)));
  must(SessionMessage::TimerFailure{24, T::UpdateParticipantState, std::nullopt, 3});
  EXPECT_EQ(lost.answer(), Answer::Failure);
  EXPECT_EQ(lost.error_text(), "message send retries exhausted for id=24");
  EXPECT_EQ(status_of(a), proto::ParticipantStatus::Online);
  EXPECT_EQ(status_of(b), proto::ParticipantStatus::Offline);
  EXPECT_FALSE(mod_->current_task().has_value());
}

TEST_F(ModeratorTest, FailedControlMessagesSettleOnlyTheirOwnTask) {
  start({.mls = false});
  Member a = member("a"), b = member("b"), c = member("c");
  join(a, {});
  // The welcome never arrives: the requester learns that the invitation failed.
  {
    Requester r(ctx_);
    Invited i = invite_until_welcome(b, std::move(r.ack));
    const auto welcome_id = only(i.welcome, T::GroupWelcome).get_message_id();
    // Another message's failure does not touch the task.
    must(SessionMessage::TimerFailure{welcome_id + 1, T::GroupUpdate, std::nullopt, 3});
    EXPECT_TRUE(mod_->current_task().has_value());
    Batch undo = must(SessionMessage::TimerFailure{welcome_id, T::GroupWelcome, std::nullopt, 3});
    EXPECT_EQ(r.error_text(),
              "failed to add participant to session: message send retries exhausted for id=" +
                  std::to_string(welcome_id));
    EXPECT_EQ(status_of(a), proto::ParticipantStatus::Online);
    // The failed add is undone: a, told of b's addition, is told of its removal.
    EXPECT_FALSE(mod_->group_list().contains(key_of(b.name)));
    must(north(ack_of(a, only(undo, T::GroupUpdate).get_message_id())));
    EXPECT_FALSE(mod_->current_task().has_value());
  }
  // b can be invited again. The welcome of c is acknowledged, the group update only by b: done,
  // and the silent member is marked offline.
  join(b, {&a});
  {
    Requester r(ctx_);
    Invited i = invite_until_welcome(c, std::move(r.ack));
    auto welcome = only(i.welcome, T::GroupWelcome);
    must(north(ack_of(c, welcome.get_message_id())));
    auto update = only(i.welcome, T::GroupUpdate);
    must(north(ack_of(b, update.get_message_id())));
    ErrorPayload report{"link gone", MessageContext{update.get_message_id(), kSessionId,
                                                    proto::to_i32(T::GroupUpdate)}};
    must(SessionMessage::MessageError{
        SessionError::KovaSendFailure{std::make_shared<const ErrorPayload>(report)}});
    EXPECT_EQ(r.answer(), Answer::Success);
    EXPECT_FALSE(mod_->current_task().has_value());
    EXPECT_EQ(status_of(a), proto::ParticipantStatus::Offline);
    EXPECT_EQ(status_of(b), proto::ParticipantStatus::Online);
  }
}

TEST_F(ModeratorTest, AnAddWhoseWelcomeFailsIsUndoneEverywhereAndCanBeRepeated) {
  start();
  Member a = member("a"), b = member("b");
  join(a, {});
  Requester r(ctx_);
  Invited i = invite_until_welcome(b, std::move(r.ack));
  // a applies the commit that adds b; b never takes its welcome.
  auto added = only(i.welcome, T::GroupUpdate);
  ASSERT_TRUE(a.mls->process_control_message(added).has_value());
  must(north(ack_of(a, added.get_message_id())));
  const auto welcome_id = only(i.welcome, T::GroupWelcome).get_message_id();
  Batch undo = must(SessionMessage::TimerFailure{welcome_id, T::GroupWelcome, std::nullopt, 3});
  EXPECT_EQ(r.answer(), Answer::Failure);
  // b is in no list of the moderator's: not the group's, not the MLS roster.
  EXPECT_FALSE(mod_->group_list().contains(key_of(b.name)));
  EXPECT_FALSE(mod_->mls()->mls_participants().contains(b.name));
  EXPECT_EQ(mod_->mls()->state().client().num_members(), 2u);
  // a, who applied the addition, is told of the removal and follows the group's epoch.
  auto removal = only(undo, T::GroupUpdate);
  EXPECT_EQ(removal.get_destination(), control_);
  auto payload = removal.get_group_update_payload();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)->op, proto::GroupUpdateOp::Remove);
  ASSERT_TRUE(a.mls->process_control_message(removal).has_value());
  EXPECT_EQ(a.mls->client().epoch(), mod_->epoch());
  EXPECT_EQ(a.mls->client().num_members(), 2u);
  must(north(ack_of(a, removal.get_message_id())));
  EXPECT_FALSE(mod_->current_task().has_value());
  // b can be invited again, and joins at the group's epoch.
  Member again = member("b");
  join(again, {&a});
  EXPECT_TRUE(mod_->group_list().contains(key_of(b.name)));
  EXPECT_EQ(again.mls->client().epoch(), mod_->epoch());
  EXPECT_EQ(a.mls->client().epoch(), mod_->epoch());
}

TEST_F(ModeratorTest, AnOfflineMemberRejoinsAtTheGroupsEpoch) {
  start();
  Member a = member("a"), b = member("b");
  join(a, {});
  join(b, {&a});
  // b falls behind: it is marked offline and starts again with a fresh state.
  must(SessionMessage::ParticipantDisconnected{b.name});
  EXPECT_EQ(status_of(b), proto::ParticipantStatus::Offline);
  Member b2 = member("b");
  const std::uint32_t before = mod_->mls()->next_msg_id();
  auto request = from(b2, T::RejoinRequest, 55,
                      proto::RejoinRequestPayload{b2.name, *b2.mls->generate_key_package()});
  auto out = must(north(request));
  EXPECT_EQ(types(out), (std::vector<T>{T::RejoinReply, T::GroupUpdate}));
  auto reply = only(out, T::RejoinReply);
  EXPECT_EQ(reply.get_message_id(), 55u);
  const auto* rp = *reply.get_rejoin_reply_payload();
  EXPECT_EQ(rp->commit_id, before + 1);
  auto update = only(out, T::GroupUpdate);
  EXPECT_NE(update.get_message_id(), 55u);
  const auto* up = *update.get_group_update_payload();
  EXPECT_EQ(up->op, proto::GroupUpdateOp::Rejoin);
  EXPECT_EQ(up->participant->status, proto::ParticipantStatus::Offline);
  EXPECT_EQ(up->mls->commit_id, before + 1);
  EXPECT_EQ(status_of(b), proto::ParticipantStatus::Online);
  // A second request meanwhile is dropped: the moderator is busy.
  EXPECT_TRUE(must(north(from(b2, T::RejoinRequest, 56,
                              proto::RejoinRequestPayload{b2.name, proto::Bytes{1}})))
                  .empty());
  // The reply is resent until b acknowledges it.
  auto resent = must(SessionMessage::TimerTimeout{55, T::RejoinReply, std::nullopt, 1});
  EXPECT_EQ(types(resent), (std::vector<T>{T::RejoinReply}));
  ASSERT_TRUE(b2.mls->process_rejoin_welcome(rp->mls_content, rp->commit_id).has_value());
  ASSERT_TRUE(a.mls->process_control_message(update).has_value());
  EXPECT_EQ(b2.mls->client().epoch(), mod_->epoch());
  EXPECT_EQ(a.mls->client().epoch(), mod_->epoch());
  // Another member's acknowledgement of the reply does not count for b.
  must(north(ack_of(a, 55)));
  EXPECT_FALSE(mod_->current_task()->welcome().completed);
  must(north(ack_of(b2, 55)));
  EXPECT_TRUE(mod_->current_task().has_value());
  must(north(ack_of(a, update.get_message_id())));
  must(north(ack_of(b2, update.get_message_id())));
  EXPECT_FALSE(mod_->current_task().has_value());
}

TEST_F(ModeratorTest, RejoinRequestsThatReadmitNobody) {
  start();
  Member a = member("a"), b = member("b");
  join(a, {});
  join(b, {&a});
  Member x = member("x");
  // Unknown, or about somebody else: ignored.
  EXPECT_TRUE(must(north(from(x, T::RejoinRequest, 1,
                              proto::RejoinRequestPayload{x.name, *x.mls->generate_key_package()})))
                  .empty());
  EXPECT_TRUE(must(north(from(a, T::RejoinRequest, 2,
                              proto::RejoinRequestPayload{b.name, *a.mls->generate_key_package()})))
                  .empty());
  auto malformed = handle(north(from(a, T::RejoinRequest, 3, proto::RejoinRequestPayload{})));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().text(), "malformed participant settings");
  // A key package of another identity does not replace b: the task ends at once.
  const auto epoch = mod_->epoch();
  auto other =
      handle(north(from(b, T::RejoinRequest, 4,
                        proto::RejoinRequestPayload{b.name, *x.mls->generate_key_package()})));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "mls operation error");
  EXPECT_FALSE(mod_->current_task().has_value());
  EXPECT_EQ(mod_->epoch(), epoch);
  EXPECT_EQ(mod_->mls()->next_msg_id(), 2u);
}

TEST_F(ModeratorTest, DrainClosesTheGroup) {
  start({.mls = false});
  Member a = member("a"), b = member("b"), c = member("c");
  join(a, {});
  join(b, {&a});
  Requester rc(ctx_), queued(ctx_);
  invite_until_welcome(c, std::move(rc.ack));
  must(south(app_request(T::LeaveRequest, key_of(a.name), proto::LeaveRequestPayload{}),
             std::move(queued.ack)));
  auto out = must(SessionMessage::StartDrain{5s});
  EXPECT_TRUE(mod_->is_draining());
  EXPECT_EQ(types(out), (std::vector<T>{T::GroupClose}));
  auto close = only(out, T::GroupClose);
  EXPECT_EQ(close.get_destination(), control_);
  EXPECT_EQ(close.get_fanout(), 256u);
  EXPECT_EQ((*close.get_command_payload())->member_text().find("GroupClose"), 0u);
  // The running invitation and the queued removal end unanswered.
  EXPECT_EQ(rc.answer(), Answer::Closed);
  EXPECT_EQ(queued.answer(), Answer::Closed);
  ASSERT_TRUE(mod_->current_task().has_value());
  EXPECT_EQ(mod_->current_task()->kind(), TaskKind::NotifyParticipants);
  EXPECT_FALSE(mod_->drain_completed());
  for (Member* m : {&a, &b, &c}) must(north(ack_of(*m, close.get_message_id())));
  EXPECT_FALSE(mod_->current_task().has_value());
  EXPECT_TRUE(mod_->drain_completed());
}

TEST_F(ModeratorTest, DrainWithNobodyElseSendsNothing) {
  start({.mls = false});
  EXPECT_TRUE(must(SessionMessage::StartDrain{5s}).empty());
  EXPECT_TRUE(mod_->is_draining());
  EXPECT_TRUE(mod_->drain_completed());
}

TEST_F(ModeratorTest, PointToPointTakesThePeerAsDestination) {
  start({.type = proto::SessionType::PointToPoint, .mls = false});
  Member p = member("peer");
  join(p, {});
  EXPECT_EQ(mod_->destination(), p.name);
  auto data = testing::data_message(self_, name_of("elsewhere"), 1, "x");
  auto out = must(south(data));
  EXPECT_EQ(only(out, T::Msg).get_destination(), p.name);
}

TEST_F(ModeratorTest, ControlMessagesAreStampedAndSignedOrRefusedUnsigned) {
  // With a signing key every control message is stamped with the identity token and signed
  // over its header; the signature verifies with the key the token names.
  start({.mls = false});
  Member a = member("a");
  auto out = must(
      south(app_request(T::DiscoveryRequest, key_of(a.name), proto::DiscoveryRequestPayload{})));
  auto signed_disc = only(out, T::DiscoveryRequest);
  EXPECT_EQ(signed_disc.get_identity(), *provider_->get_token());
  ASSERT_TRUE(signed_disc.get_kova_header().e2e_header_sig.has_value());
  EXPECT_TRUE(verify_header_aad(proto::build_header_integrity_aad(signed_disc),
                                *signed_disc.get_kova_header().e2e_header_sig,
                                provider_->mls_key_pair()->public_key)
                  .has_value());
  auto tampered = signed_disc;
  tampered.set_message_id(signed_disc.get_message_id() + 1);
  EXPECT_FALSE(verify_header_aad(proto::build_header_integrity_aad(tampered),
                                 *signed_disc.get_kova_header().e2e_header_sig,
                                 provider_->mls_key_pair()->public_key)
                   .has_value());

  // Without MLS and without a signing key, control messages leave stamped but unsigned (the
  // refusal of unsigned ones is for sessions with MLS, below).
  start({.mls = false, .signing_key = false});
  out = must(
      south(app_request(T::DiscoveryRequest, key_of(a.name), proto::DiscoveryRequestPayload{})));
  auto disc = only(out, T::DiscoveryRequest);
  EXPECT_FALSE(disc.get_identity().empty());
  EXPECT_FALSE(disc.get_kova_header().e2e_header_sig.has_value());
}

/// KeylessLater: an identity whose signing key can be taken away once MLS holds its own.
class KeylessLater final : public testing::ForwardingProvider {
 public:
  KeylessLater() : ForwardingProvider("moderator") {}
  bool has_mls_key_pair() const override { return !keyless_ && inner_.has_mls_key_pair(); }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override {
    if (keyless_) return std::unexpected(auth::AuthError::MlsNotSupported{});
    return inner_.mls_key_pair();
  }
  void take_key_away() { keyless_ = true; }

 private:
  bool keyless_ = false;
};

TEST_F(ModeratorTest, WithMlsAControlMessageThatCannotBeSignedIsNotSent) {
  log::ScopedCapture capture;
  auto provider = std::make_shared<KeylessLater>();
  start({.in_loop = true, .provider = provider});
  Member a = member("a");
  // With its key the moderator's invitation leaves signed.
  post(south(app_request(T::DiscoveryRequest, key_of(a.name), proto::DiscoveryRequestPayload{})));
  rt::run_until_idle(ctx_);
  std::optional<proto::Message> disc;
  for (auto& m : published())
    if (m.get_session_message_type() == T::DiscoveryRequest) disc = m;
  ASSERT_TRUE(disc.has_value());
  EXPECT_TRUE(disc->get_kova_header().e2e_header_sig.has_value());
  // Without it, the join request that answers a's discovery reply cannot be signed: it never
  // reaches the fabric, signed or not.
  provider->take_key_away();
  post(north(from(a, T::DiscoveryReply, disc->get_message_id(), proto::DiscoveryReplyPayload{})));
  rt::run_until_idle(ctx_);
  for (auto& m : published()) EXPECT_NE(m.get_session_message_type(), T::JoinRequest);
}

TEST_F(ModeratorTest, AKeyPackageTheGroupRefusesAdmitsNobody) {
  start();
  Member a = member("a"), b = member("b");
  join(a, {});
  const auto epoch = mod_->epoch();
  Requester r(ctx_);
  auto disc = only(
      must(south(app_request(T::DiscoveryRequest, key_of(b.name), proto::DiscoveryRequestPayload{}),
                 std::move(r.ack))),
      T::DiscoveryRequest);
  auto jr = only(must(north(from(b, T::DiscoveryReply, disc.get_message_id(),
                                 proto::DiscoveryReplyPayload{}))),
                 T::JoinRequest);
  // a's identity again: the group refuses it before anything is committed.
  auto got =
      handle(north(from(b, T::JoinReply, jr.get_message_id(),
                        proto::JoinReplyPayload{*a.mls->generate_key_package(), record_of(b)})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "mls operation error");
  EXPECT_EQ(r.error_text(), "session cleanup failed: mls operation error");
  EXPECT_FALSE(mod_->current_task().has_value());
  EXPECT_FALSE(mod_->group_list().contains(key_of(b.name)));
  EXPECT_EQ(mod_->mls()->next_msg_id(), 1u);
  EXPECT_EQ(mod_->epoch(), epoch);
  // The next invitation of b goes through.
  join(b, {&a});
  EXPECT_EQ(mod_->mls()->next_msg_id(), 2u);
  EXPECT_EQ(b.mls->client().epoch(), mod_->epoch());
}

TEST_F(ModeratorTest, DataNobodyAcknowledgedMarksTheSilentOffline) {
  start({.mls = false});
  Member a = member("a"), b = member("b");
  join(a, {});
  join(b, {&a});
  auto sent = must(south(testing::data_message(self_, destination_, 0, "x",
                                               proto::SessionType::Multicast, kSessionId)));
  auto msg = only(sent, T::Msg);
  // a acknowledges, b stays silent until the retries run out.
  auto ack = proto::MessageBuilder()
                 .source(a.name)
                 .destination(self_)
                 .session_type(proto::SessionType::Multicast)
                 .session_message_type(T::MsgAck)
                 .session_id(kSessionId)
                 .message_id(msg.get_message_id())
                 .application_payload("msg", {})
                 .build_publish();
  must(north(*ack));
  must(SessionMessage::TimerFailure{msg.get_message_id(), T::Msg, std::nullopt, 3});
  EXPECT_EQ(status_of(a), proto::ParticipantStatus::Online);
  EXPECT_EQ(status_of(b), proto::ParticipantStatus::Offline);
  // An unknown name is still dropped from the controller sender and the session.
  EXPECT_TRUE(must(SessionMessage::ParticipantDisconnected{name_of("stranger")}).empty());
  EXPECT_FALSE(handle(SessionMessage::ParticipantDisconnected{}).has_value());
}

TEST_F(ModeratorTest, RejoinWithoutMls) {
  start({.mls = false});
  Member a = member("a"), b = member("b");
  join(a, {});
  join(b, {&a});
  // Online: nothing to rejoin.
  EXPECT_TRUE(
      must(north(from(b, T::RejoinRequest, 3, proto::RejoinRequestPayload{b.name, {}}))).empty());
  must(SessionMessage::ParticipantDisconnected{b.name});
  auto out = must(north(from(b, T::RejoinRequest, 4, proto::RejoinRequestPayload{b.name, {}})));
  auto reply = only(out, T::RejoinReply);
  EXPECT_EQ((*reply.get_rejoin_reply_payload())->commit_id, 0u);
  EXPECT_TRUE((*reply.get_rejoin_reply_payload())->mls_content.empty());
  EXPECT_FALSE((*only(out, T::GroupUpdate).get_group_update_payload())->mls.has_value());
  EXPECT_EQ(status_of(b), proto::ParticipantStatus::Online);
  // The reply's retries run out: the rejoin ends without a report.
  must(SessionMessage::TimerFailure{4, T::RejoinReply, std::nullopt, 3});
  EXPECT_FALSE(mod_->current_task().has_value());
}

/// A network between the moderator and its members that loses, duplicates and reorders what it
/// carries; the members answer as participants do. Every request ends, in success or a reported
/// failure, and every member the moderator counts as online is at the group's epoch.
class ModeratorUnderFaults : public ModeratorTest, public ::testing::WithParamInterface<int> {
 protected:
  struct Flight {
    proto::Message message;
    Member* to = nullptr;  // null: to the moderator
  };
  struct Peer {
    Member* member;
    proto::Bytes key_package;
    bool in_group = false;
  };

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void carry(const proto::Message& m, Member* to) {
    if (!chance(drop_)) air_.push_back({m, to});
    if (chance(kDuplicate)) air_.push_back({m, to});
  }
  void send_out(const Batch& b) {
    for (const auto& m : fabric(b)) {
      const proto::Name dst = m.get_destination();
      for (auto& p : peers_) {
        const bool to_group = dst == control_ && p.in_group;
        if (to_group || key_of(dst) == key_of(p.member->name)) carry(m, p.member);
      }
    }
  }
  void to_moderator(SessionMessage c) {
    auto r = handle(std::move(c));
    if (r) send_out(*r);
  }
  void answer(Peer& p, const proto::Message& m) {
    Member& me = *p.member;
    const std::uint32_t id = m.get_message_id();
    switch (m.get_session_message_type()) {
      case T::DiscoveryRequest:
        carry(from(me, T::DiscoveryReply, id, proto::DiscoveryReplyPayload{}), nullptr);
        break;
      case T::JoinRequest:
        p.in_group = true;
        carry(from(me, T::JoinReply, id, proto::JoinReplyPayload{p.key_package, record_of(me)}),
              nullptr);
        break;
      case T::GroupWelcome:
        (void)me.mls->process_welcome_message(m);
        carry(ack_of(me, id), nullptr);
        break;
      case T::GroupUpdate:
        if (!me.mls->client().epoch()) break;  // not admitted yet: nothing to apply
        if (auto r = me.mls->process_control_message(m); r) carry(ack_of(me, id), nullptr);
        break;
      case T::LeaveRequest:
        p.in_group = false;
        carry(from(me, T::LeaveReply, id, proto::LeaveReplyPayload{}), nullptr);
        break;
      case T::Heartbeat:
        carry(from(me, T::Heartbeat, fresh(),
                   proto::HeartbeatPayload{me.mls->client().epoch().value_or(0)}),
              nullptr);
        break;
      default:
        break;
    }
  }
  std::uint32_t fresh() { return std::uniform_int_distribution<std::uint32_t>(1)(rng_); }
  /// step: everything in the air arrives, in a random order.
  void step() {
    std::vector<Flight> now = std::move(air_);
    air_.clear();
    std::shuffle(now.begin(), now.end(), rng_);
    for (auto& f : now) {
      if (!f.to) {
        to_moderator(north(std::move(f.message)));
        continue;
      }
      for (auto& p : peers_)
        if (p.member == f.to) answer(p, f.message);
    }
    while (auto c = mod_->take_local_command()) to_moderator(std::move(*c));
    while (auto c = cmd_rx_->try_recv()) to_moderator(std::move(*c));
  }

  double drop_ = 0.25;  // half the seeds lose every other message
  static constexpr double kDuplicate = 0.2;
  std::mt19937 rng_;
  std::vector<Flight> air_;
  std::vector<Peer> peers_;
};

TEST_P(ModeratorUnderFaults, EveryTaskEndsWithinItsRetryBudget) {
  rng_.seed(static_cast<std::uint32_t>(GetParam()));
  drop_ = GetParam() % 2 == 0 ? 0.5 : 0.25;
  start();
  Member a = member("a"), b = member("b"), c = member("c");
  for (Member* m : {&a, &b, &c}) peers_.push_back({m, *m->mls->generate_key_package(), false});
  std::vector<std::unique_ptr<Requester>> requesters;
  for (Member* m : {&a, &b, &c}) {
    requesters.push_back(std::make_unique<Requester>(ctx_));
    to_moderator(
        south(app_request(T::DiscoveryRequest, key_of(m->name), proto::DiscoveryRequestPayload{}),
              std::move(requesters.back()->ack)));
  }
  requesters.push_back(std::make_unique<Requester>(ctx_));
  to_moderator(south(app_request(T::LeaveRequest, key_of(a.name), proto::LeaveRequestPayload{}),
                     std::move(requesters.back()->ack)));
  // Each task waits at most for its messages' retries (1.5 s, 3 retries) in each of its phases.
  const auto deadline = clock_.now() + 4 * 4 * 4 * 1500ms;
  auto answered = [&]() {
    return std::all_of(requesters.begin(), requesters.end(),
                       [](const auto& r) { return r->answer() != Answer::None; });
  };
  while (clock_.now() < deadline && !(answered() && air_.empty() && !mod_->current_task())) {
    step();
    clock_.advance(100ms);
    step();
  }
  for (const auto& r : requesters) {
    EXPECT_NE(r->answer(), Answer::None);
    EXPECT_NE(r->answer(), Answer::Closed);
  }
  EXPECT_FALSE(mod_->current_task().has_value());
  EXPECT_EQ(mod_->num_todo(), 0u);
  // Whoever the moderator counts as an online member is at the group's epoch.
  for (Member* m : {&b, &c}) {
    auto it = mod_->group_list().find(key_of(m->name));
    if (it == mod_->group_list().end() || it->second.status != proto::ParticipantStatus::Online)
      continue;
    EXPECT_EQ(m->mls->client().epoch(), mod_->epoch()) << m->name.to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModeratorUnderFaults, ::testing::Range(1, 9));

// An invitation nobody answers (a name nobody serves, a listener that does not admit the caller)
// ends after its own retries, sooner than the control retries would end it, and its requester
// learns whom it waited for and why the silence is likely.
TEST_F(ModeratorTest, AnUnansweredInvitationEndsAfterItsOwnRetriesNamingTheLikelyCauses) {
  // Control messages: 1.5 s apart, 3 retries (6 s); invitations: 1 retry (3 s).
  start({.type = proto::SessionType::PointToPoint,
         .mls = false,
         .in_loop = true,
         .discovery_retries = 1});
  const proto::Name absent = key_of(name_of("absent"));
  Requester r(ctx_);
  post(south(app_request(T::DiscoveryRequest, absent, proto::DiscoveryRequestPayload{}),
             std::move(r.ack)));
  rt::run_until_idle(ctx_);
  auto out = published();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_session_message_type(), T::DiscoveryRequest);
  clock_.advance(1500ms);
  EXPECT_EQ(published().size(), 1u);  // the one retry
  clock_.advance(1499ms);
  EXPECT_EQ(r.answer(), Answer::None);
  clock_.advance(1ms);
  ASSERT_EQ(r.answer(), Answer::Failure);
  EXPECT_EQ(r.error_text(),
            "failed to add participant to session: no answer from org/ns/absent: no listener "
            "serves that name on the node, or its listener does not admit this caller's DID");
  EXPECT_TRUE(published().empty());
  // The moderator is free for the next invitation.
  Requester next(ctx_);
  post(south(app_request(T::DiscoveryRequest, absent, proto::DiscoveryRequestPayload{}, 2),
             std::move(next.ack)));
  rt::run_until_idle(ctx_);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(ModeratorTest, TheLoopTakesAReplayedRequestBeforeItsChannel) {
  start({.mls = false, .in_loop = true});
  Member a = member("a"), b = member("b"), d = member("d");
  auto invite = [&](const Member& m) {
    return south(
        app_request(T::DiscoveryRequest, key_of(m.name), proto::DiscoveryRequestPayload{}));
  };
  post(invite(a));
  post(invite(b));
  rt::run_until_idle(ctx_);
  auto out = published();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_destination(), key_of(a.name));
  post(north(from(a, T::DiscoveryReply, out[0].get_message_id(), proto::DiscoveryReplyPayload{})));
  rt::run_until_idle(ctx_);
  out = published();
  auto jr = std::find_if(out.begin(), out.end(), [](const proto::Message& m) {
    return m.get_session_message_type() == T::JoinRequest;
  });
  ASSERT_NE(jr, out.end());
  post(north(from(a, T::JoinReply, jr->get_message_id(),
                  proto::JoinReplyPayload{std::nullopt, record_of(a)})));
  rt::run_until_idle(ctx_);
  out = published();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].get_session_message_type(), T::GroupWelcome);
  // The acknowledgement ends the task; an invitation of d already waits in the channel behind
  // it. The replayed invitation of b runs first, and d's waits its turn.
  post(north(ack_of(a, out[0].get_message_id())));
  post(invite(d));
  rt::run_until_idle(ctx_);
  out = published();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get_session_message_type(), T::DiscoveryRequest);
  EXPECT_EQ(out[0].get_destination(), key_of(b.name));
  EXPECT_EQ(in_loop_->num_todo(), 1u);
}

}  // namespace moderator_role_tests
}  // namespace parlanx::fabric::session
