/*
 * Keeps the moderator's view of which members are online, and carries out the change of its own
 * status that the application asks for. Missed heartbeats, received heartbeats and the members'
 * own announcements end in the status stored in group_list_, and the endpoints in sender_ and
 * session_ are removed or added to match. Where there is a local MLS epoch, a member comes back
 * online only if it reports the same one. The moderator's own change takes the task slot, is
 * announced to the group, and takes effect in end_status_change.
 */
#include "fabric/session/session_moderator.h"

#include "fabric/session/moderator_internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;
using namespace moderator_internal;

// ---- liveness and participant state ----------------------------------------------------------

SessionModerator::BatchResult SessionModerator::on_participant_disconnected(
    const std::optional<proto::Name>& name) {
  // Without a name there is no member to look up, so the report is refused as an error before
  // anything changes.
  if (!name) return std::unexpected(SessionError::MissingParticipantNameOnDisconnection{});
  log::debug(kModeratorTarget,
             "participant detected offline via missed heartbeats, marking offline locally",
             {{"participant", name->to_string()}});
  auto it = group_list_.find(key_of(*name));
  if (it == group_list_.end() || it->second.status != proto::ParticipantStatus::Online) {
    // Not a member, or already offline: nobody is waiting on it any more.
    if (it != group_list_.end()) it->second.status = proto::ParticipantStatus::Offline;
    // The endpoints are removed even for a name that is not in the list. The empty batch means the
    // application gets no notice for a member that was unknown or already offline.
    sender_.remove_participant(*name);
    session_.remove_participant(*name);
    return Batch{};
  }
  // Marking comes before participant_gone, so a second report about the same member takes the
  // branch above and raises no second ParticipantDisconnected.
  it->second.status = proto::ParticipantStatus::Offline;
  return participant_gone(*name);
}

// The error travels inside the batch as something for the application to receive; the call itself
// succeeds, and the caller sees no failure.
SessionModerator::Batch SessionModerator::participant_gone(const proto::Name& name) {
  sender_.remove_participant(name);
  session_.remove_participant(name);
  return app_batch(std::unexpected(SessionError::ParticipantDisconnected{name}));
}

SessionModerator::BatchResult SessionModerator::on_heartbeat(const proto::Message& message) {
  // Every member's heartbeat passes here: the texts of its log lines are made only when they
  // are written.
  const proto::Name& from = internal::source_of(message);
  const bool debug = log::enabled(log::Level::Debug, kModeratorTarget);
  if (debug) log::debug(kModeratorTarget, "heartbeat received from " + from.to_string());
  auto it = group_list_.find(key_of(from));
  if (it == group_list_.end()) {
    log::debug(kModeratorTarget, "dropping heartbeat from unknown participant",
               {{"from", from.to_string()}});
    return Batch{};
  }
  // The table is searched by key_of alone, so the full stored name is compared as well: an entry
  // found by key whose name still differs, for example in its id, does not count as the sender.
  auto stored = it->second.get_name();
  if (!stored || !(*stored == from)) {
    log::debug(kModeratorTarget, "dropping heartbeat from unknown participant (id mismatch)",
               {{"from", from.to_string()}});
    return Batch{};
  }
  if (it->second.status == proto::ParticipantStatus::Online) {
    if (debug)
      log::debug(kModeratorTarget, "participant is online, forwarding heartbeat to sender",
                 {{"from", from.to_string()}});
    return sender_.on_message(message);
  }
  log::debug(kModeratorTarget, "participant is offline, checking MLS epoch",
             {{"from", from.to_string()}});
  // From here the sender is a member marked offline, and the epoch in its payload decides whether
  // it returns. An unreadable payload is an error and leaves it offline.
  auto payload = message.get_heartbeat_payload();
  if (!payload) return std::unexpected(message_error(payload.error()));
  const auto current = epoch();
  // This comes before the epochs are compared, so it happens for a member that is behind as well
  // as for one that matches.
  sender_.force_heartbeat();
  // With a local epoch of 5, a heartbeat carrying 4 is dropped and the member stays offline, while
  // one carrying 5 goes on to bring it back. Without a local epoch there is nothing to compare and
  // the member is accepted.
  if (current && *current != (*payload)->epoch) {
    log::debug(kModeratorTarget,
               "dropping heartbeat from offline participant with mismatched epoch",
               {{"from", from.to_string()},
                {"heartbeat_epoch", (*payload)->epoch},
                {"current_epoch", std::to_string(*current)}});
    return Batch{};
  }
  log::debug(kModeratorTarget, "participant back online (epoch matches), re-adding endpoint",
             {{"from", from.to_string()}});
  it->second.status = proto::ParticipantStatus::Online;
  // Going offline took the member out of sender_ and session_, so its endpoint is added again
  // before the sender is handed the heartbeat.
  if (auto r = add_endpoint(it->second); !r) return r;
  return sender_.on_message(message);
}

// Applies a member's announcement about itself. The checks run from cheap to lasting: payload, own
// echo, matching sender, valid state and membership all come before the route is added, so a
// message refused by them leaves no trace.
asio::awaitable<SessionModerator::BatchResult> SessionModerator::update_participant_state(
    const proto::Message& message) {
  auto payload = status_payload(message, "update_participant_state");
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (!(*payload)->participant)
    co_return std::unexpected(
        SessionError::MissingPayload{"update_participant_state: missing participant name"});
  const proto::Name named = *(*payload)->participant;
  if (named == settings_.source) {
    log::debug(kModeratorTarget, "ignoring our own participant state update",
               {{"name", named.to_string()}});
    co_return Batch{};
  }
  // A member announces only its own state: the verified sender.
  const proto::Name src = message.get_source();
  if (!(key_of(named) == key_of(src))) {
    log::debug(kModeratorTarget, "ignoring a state update about another participant",
               {{"name", named.to_string()}, {"source", src.to_string()}});
    co_return Batch{};
  }
  const proto::ParticipantStatus state = (*payload)->new_state;
  if (!valid_status(state))
    co_return std::unexpected(
        SessionError::MissingPayload{"update_participant_state: invalid participant state"});
  // This first lookup only decides whether the sender is a member; the iterator is not used after
  // the wait below.
  auto it = group_list_.find(key_of(src));
  if (it == group_list_.end()) {
    log::debug(kModeratorTarget,
               state == proto::ParticipantStatus::Online
                   ? "received online state for unknown participant"
                   : "received offline state for unknown participant",
               {{"name", named.to_string()}});
    co_return Batch{};
  }
  // Routes are set up for members only.
  if (auto conn = message.try_get_incoming_conn()) {
    auto adding = settings_.routes->add_route(src, *conn);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added.error()));
  }
  // The coroutine may have been suspended while the route was added, and a change to group_list_
  // in that time could leave the old iterator dangling. The member is looked up again, and if it
  // has gone nothing more is done.
  it = group_list_.find(key_of(src));
  if (it == group_list_.end()) co_return Batch{};
  if (state == proto::ParticipantStatus::Online) {
    const auto current = epoch();
    // With a local epoch of 7, a member announcing itself online with 6 gets a GroupNack and its
    // stored status stays as it was; with 7 it is marked online and acknowledged.
    if (current && *current != (*payload)->epoch) {
      log::debug(kModeratorTarget, "epoch mismatch on rejoin, sending NACK",
                 {{"name", named.to_string()},
                  {"local_epoch", *current},
                  {"remote_epoch", (*payload)->epoch}});
      co_return reply(message, T::GroupNack, proto::GroupNackPayload{});
    }
    it->second.status = proto::ParticipantStatus::Online;
    log::debug(kModeratorTarget, "participant " + named.to_string() + " is now online");
    if (auto r = add_endpoint(it->second); !r) co_return r;
  } else {
    // A repeated offline announcement ends here with an empty batch, so no second GroupAck is
    // sent.
    if (it->second.status == proto::ParticipantStatus::Offline) {
      log::debug(kModeratorTarget, "received offline state for participant already offline",
                 {{"name", named.to_string()}});
      co_return Batch{};
    }
    it->second.status = proto::ParticipantStatus::Offline;
    // The endpoints are removed under the name stored for the member; the message's source stands
    // in only when the entry holds no name.
    const proto::Name member = it->second.name.value_or(src);
    sender_.remove_participant(member);
    session_.remove_participant(member);
    log::debug(kModeratorTarget, "participant " + named.to_string() + " is now offline");
  }
  co_return reply(message, T::GroupAck, proto::GroupAckPayload{});
}

SessionModerator::BatchResult SessionModerator::update_participant_state_from_app(
    const proto::Message& message, std::optional<AckSender> ack_tx) {
  // One change runs at a time, and it shares the task slot with the moderator's other work. A
  // request that finds either one occupied is refused, not queued.
  if (pending_status_change_ || current_task_)
    return std::unexpected(SessionError::StatusChangeInProgress{});
  // The request is checked before it takes the task slot, so that a refused one leaves the
  // moderator free.
  auto payload = status_payload(message, "update_participant_state_from_app");
  if (!payload) return std::unexpected(std::move(payload.error()));
  const proto::ParticipantStatus state = (*payload)->new_state;
  if (!valid_status(state))
    return std::unexpected(SessionError::MissingPayload{"update_participant_state: invalid state"});
  const std::uint32_t id = message.get_message_id();
  // A full copy of the table, because the loop below overwrites the members' statuses and a failed
  // send has to bring them back.
  const ParticipantTable before = group_list_;
  current_task_ = ModeratorTask::update_moderator_state();
  // Before the moderator returns, its members count as offline; end_status_change later marks
  // online those that answered.
  if (state == proto::ParticipantStatus::Online)
    for (auto& [key, p] : group_list_) p.status = proto::ParticipantStatus::Offline;
  // The epoch is sent as 0 when the moderator has none.
  proto::UpdateParticipantStatePayload announcement{settings_.source, state, epoch().value_or(0)};
  pending_status_change_ = PendingStatusChange{std::move(ack_tx), state, id};
  auto sent = send_control_message(settings_.control, T::UpdateParticipantState, id,
                                   std::move(announcement), {}, multicast());
  if (!sent) {
    // Nothing was announced: the change never started.
    pending_status_change_.reset();
    current_task_.reset();
    group_list_ = before;
    requeue_next_task();
    return sent;
  }
  if (sender_.missing_replies(id).empty()) {
    // Nobody has to acknowledge it: the change takes effect at once.
    (void)sender_.on_timer_failure(id);
    // The change is moved out and the slot cleared before it is applied. The task is released
    // after that, and only then is the next one requeued, so it finds both free.
    PendingStatusChange change = std::move(*pending_status_change_);
    pending_status_change_.reset();
    end_status_change(std::move(change), nullptr);
    current_task_.reset();
    requeue_next_task();
  }
  return sent;
}

// A null `missing` means the change completed with nobody left unanswered; otherwise it lists the
// members that did not reply. With a list the change still takes effect, but the requester is not
// answered here.
void SessionModerator::end_status_change(PendingStatusChange change,
                                         const std::vector<proto::Name>* missing) {
  if (change.status == proto::ParticipantStatus::Offline) {
    if (!missing) log::debug(kModeratorTarget, "The moderator is offline");
    online_ = false;
    sender_.stop_heartbeat();
  } else {
    if (!missing)
      log::debug(kModeratorTarget, "The moderator is back online, mark all participants as online");
    for (auto& [key, p] : group_list_) {
      if (!missing) {
        p.status = proto::ParticipantStatus::Online;
        continue;
      }
      auto n = p.get_name();
      // An entry that yields no name cannot be matched against the list, so it keeps the status it
      // had.
      if (!n) continue;
      bool silent = false;
      // For members A, B and C with B in `missing`, B becomes offline and A and C online.
      for (const auto& m : *missing) silent = silent || m == *n;
      p.status = silent ? proto::ParticipantStatus::Offline : proto::ParticipantStatus::Online;
    }
    online_ = true;
    sender_.restart_heartbeat();
  }
  if (!missing && change.ack_tx) (void)change.ack_tx->send(AckResult{});
}

}  // namespace parlanx::fabric::session
