/*
 * Tracks which members are online and whether this participant still stands in the group's current
 * epoch. Heartbeats and state updates from members change the entries in group_list_ and the
 * matching endpoints. Our own changes, a status change from the application or a rejoin request,
 * share the single slot pending_: a successful send fills it, and an acknowledgement, a nack or a
 * rejoin reply with the same message id can empty it. A nack, or a moderator's heartbeat with a
 * higher epoch, leads to a rejoin request, whose reply resets the MLS state.
 */
#include "fabric/session/session_participant.h"

#include <utility>

#include "fabric/proto/builder.h"
#include "fabric/session/participant_internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;
using namespace participant_internal;

// ---- liveness -----------------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_heartbeat(
    const proto::Message& message) {
  // Every member's heartbeat passes here: the texts of its log lines are made only when they
  // are written.
  const proto::Name& from = internal::source_of(message);
  if (log::enabled(log::Level::Debug, kParticipantTarget))
    log::debug(kParticipantTarget, "received heartbeat", {{"from", from.to_string()}});
  auto it = group_list_.find(from);
  if (it == group_list_.end()) {
    log::debug(kParticipantTarget, "dropping heartbeat from unknown participant",
               {{"from", from.to_string()}});
    co_return SessionOutputBatch{};
  }
  auto payload = message.get_heartbeat_payload();
  if (!payload) co_return std::unexpected(SessionError::MessageError{payload.error()});
  const std::uint64_t remote = (*payload)->epoch;
  // Without MLS there is no local epoch, and the comparisons below are passed over. With local
  // epoch 4, a heartbeat of 6 from the moderator asks for a rejoin, while the same heartbeat from
  // another member goes on to the status checks.
  const auto local = epoch();
  // Only the moderator commits, so only its word that the group has moved on costs a rejoin: a
  // member's heartbeat with a higher epoch would let any one member make every other member
  // ask to be readmitted, each rejoin a commit of the moderator's.
  if (local && remote > *local && from_moderator(message)) {
    log::debug(
        kParticipantTarget, "epoch behind remote, sending rejoin request to moderator",
        {{"from", from.to_string()}, {"heartbeat_epoch", remote}, {"current_epoch", *local}});
    // A request or status change is already under way and holds the slot. Sending here would put
    // out a new request with each further heartbeat and overwrite the entry that the reply must
    // match.
    if (pending_) co_return SessionOutputBatch{};
    co_return send_rejoin_request(std::nullopt, true);
  }
  // An online member's heartbeat is passed on without comparing epochs here, so a member that is
  // behind on a commit is still tracked.
  if (it->second.status == proto::ParticipantStatus::Online) {
    log::debug(kParticipantTarget,
               "participant is online and epoch matches, forward heartbeat to sender for tracking");
    co_return sender_.on_message(message);
  }
  sender_.force_heartbeat();
  if (!local || remote == *local) {
    log::debug(kParticipantTarget, "participant back online (epoch matches), re-adding endpoint",
               {{"from", from.to_string()}});
    it->second.status = proto::ParticipantStatus::Online;
    const proto::Participant entry = it->second;
    if (auto r = add_endpoint(entry); !r) co_return std::unexpected(std::move(r.error()));
    co_return sender_.on_message(message);
  }
  // Reached with a lower epoch, say 3 against our 4, or with a higher one from a member that is
  // not the moderator. The entry stays offline until a heartbeat or update with a matching epoch.
  log::debug(kParticipantTarget, "dropping heartbeat from offline participant with lower epoch",
             {{"from", from.to_string()},
              {"heartbeat_epoch", remote},
              {"current_epoch", "Some(" + std::to_string(*local) + ")"}});
  co_return SessionOutputBatch{};
}

// Handles a member's announcement that it goes offline or comes back. An accepted change is
// answered with a GroupAck and an online claim from another epoch with a GroupNack; an
// announcement from an unlisted member, or a repeated offline one, gets an empty batch.
asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::update_participant_state(
    const proto::Message& message) {
  auto got = status_payload(message, "update_participant_state");
  if (!got) co_return std::unexpected(std::move(got.error()));
  const proto::UpdateParticipantStatePayload& payload = **got;
  if (!payload.participant)
    co_return std::unexpected(
        SessionError::MissingPayload{"update_participant_state: missing participant name"});
  const proto::Name& name = *payload.participant;
  // Our updates go out on the control name, to which join_channels can subscribe us, so they may
  // come back to us.
  if (name == settings_.source) {
    log::debug(kParticipantTarget, "ignoring our own participant state update",
               {{"name", name.to_string()}});
    co_return SessionOutputBatch{};
  }
  // A member announces only its own state.
  if (!(name == message.get_source())) {
    log::debug(kParticipantTarget, "dropping state update announced for another participant",
               {{"name", name.to_string()}, {"source", message.get_source().to_string()}});
    co_return SessionOutputBatch{};
  }
  if (!internal::valid_status(payload.new_state))
    co_return std::unexpected(
        SessionError::MissingPayload{"update_participant_state: invalid participant state"});
  if (const auto conn = message.try_get_incoming_conn()) {
    // The route's name is held here: add_route reads it after its first suspension.
    const proto::Name source = message.get_source();
    auto routing = settings_.routes->add_route(source, *conn);
    if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
  }
  // Looked up after the await above: the list may change while this coroutine is suspended, and an
  // iterator taken earlier could then dangle.
  auto it = group_list_.find(name);
  if (payload.new_state == proto::ParticipantStatus::Offline) {
    if (it == group_list_.end()) {
      log::debug(kParticipantTarget, "received offline state for unknown participant",
                 {{"name", name.to_string()}});
      co_return SessionOutputBatch{};
    }
    if (it->second.status == proto::ParticipantStatus::Offline) {
      log::debug(kParticipantTarget, "received offline state for participant already offline",
                 {{"name", name.to_string()}});
      co_return SessionOutputBatch{};
    }
    it->second.status = proto::ParticipantStatus::Offline;
    sender_.remove_participant(name);
    session_.remove_participant(name);
    log::debug(kParticipantTarget, "participant " + name.to_string() + " is now offline");
    co_return reply(message, T::GroupAck, proto::GroupAckPayload{});
  }
  if (it == group_list_.end()) {
    log::debug(kParticipantTarget, "received online state for unknown participant",
               {{"name", name.to_string()}});
    co_return SessionOutputBatch{};
  }
  // A difference in either direction counts: with our epoch at 7, an online claim at 5 gets the
  // nack and the entry is left as it was. The nack makes the member's on_group_nack turn to a
  // rejoin request. Without MLS there is no local epoch and the claim is accepted.
  if (const auto local = epoch(); local && payload.epoch != *local) {
    log::debug(
        kParticipantTarget, "epoch mismatch on rejoin, sending NACK",
        {{"name", name.to_string()}, {"local_epoch", *local}, {"remote_epoch", payload.epoch}});
    co_return reply(message, T::GroupNack, proto::GroupNackPayload{});
  }
  it->second.status = proto::ParticipantStatus::Online;
  log::debug(kParticipantTarget, "participant " + name.to_string() + " is now online");
  const proto::Participant entry = it->second;
  if (auto r = add_endpoint(entry); !r) co_return std::unexpected(std::move(r.error()));
  co_return reply(message, T::GroupAck, proto::GroupAckPayload{});
}

// Announces a status chosen by the application to the group. Our own online_ flag and heartbeat do
// not change yet; they follow in on_group_ack, once the sender no longer holds the message as
// pending.
SessionResult<SessionOutputBatch> SessionParticipant::update_participant_state_from_app(
    const proto::Message& message, std::optional<AckSender> completion) {
  if (pending_) return std::unexpected(SessionError::StatusChangeInProgress{});
  const std::uint32_t id = message.get_message_id();
  auto got = status_payload(message, "update_participant_state_from_app");
  if (!got) return std::unexpected(std::move(got.error()));
  const proto::ParticipantStatus new_state = (*got)->new_state;
  if (!internal::valid_status(new_state))
    return std::unexpected(SessionError::MissingPayload{"update_participant_state: invalid state"});
  // Coming back, we cannot know who is still there, so each entry starts as offline and
  // on_group_ack turns it online again when that member acknowledges.
  if (new_state == proto::ParticipantStatus::Online)
    for (auto& [name, p] : group_list_) p.status = proto::ParticipantStatus::Offline;
  // Without MLS the epoch is sent as 0, which receivers without MLS do not look at. The
  // application's message id is kept for the update, so acknowledgements can be matched to it.
  proto::UpdateParticipantStatePayload payload{settings_.source, new_state, epoch().value_or(0)};
  auto m =
      build_message(settings_.control, T::UpdateParticipantState, id, std::move(payload), true);
  if (!m) return std::unexpected(std::move(m.error()));
  auto sent = sender_.on_message(*m);
  // A change that was never sent does not hold the slot: the next one may go.
  if (sent)
    pending_ =
        ParticipantStatusChange{std::move(completion), new_state, T::UpdateParticipantState, id};
  return sent;
}

SessionResult<void> SessionParticipant::on_group_ack(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  const proto::Name acker = message.get_source();
  log::debug(kParticipantTarget, "received group ack message",
             {{"name", acker.to_string()}, {"id", id}});
  // The sender gets the acknowledgement first, because is_pending below must already reflect it.
  if (auto r = sender_.on_message(message); !r) return std::unexpected(std::move(r.error()));
  // Only an acknowledgement of the pending change's own message touches it: a stray or late
  // acknowledgement of another message neither completes nor cancels it.
  if (!pending_ || pending_->message_id != id) return {};
  if (pending_->requested == proto::ParticipantStatus::Online) {
    if (auto it = group_list_.find(acker); it != group_list_.end()) {
      it->second.status = proto::ParticipantStatus::Online;
      log::debug(kParticipantTarget,
                 "participant " + acker.to_string() + " confirmed online via ACK");
    }
  }
  // While the sender still waits on this message the change stays pending: the acker has been
  // marked, but the caller is not answered yet.
  if (sender_.is_pending(id)) return {};
  // A rejoin request is answered by the moderator's RejoinReply, not by an acknowledgement.
  if (pending_->message_type != T::UpdateParticipantState) return {};
  // Moved out and reset before the answer, so that a caller reacting to it finds the slot free for
  // its next change.
  ParticipantStatusChange change = std::move(*pending_);
  pending_.reset();
  internal::answer(change.ack_tx, AckResult{});
  take_status(change.requested);
  return {};
}

void SessionParticipant::take_status(proto::ParticipantStatus status) {
  online_ = status != proto::ParticipantStatus::Offline;
  if (online_)
    sender_.restart_heartbeat();
  else
    sender_.stop_heartbeat();
}

// ---- rejoin -------------------------------------------------------------------------------

SessionResult<SessionOutputBatch> SessionParticipant::refresh_own_leaf() {
  // A join validates every leaf of the group, and the token in a leaf expires. Only the
  // moderator commits, so a participant renews its leaf past half its token's lifetime by
  // asking to be readmitted with a key package that carries a fresh token.
  if (!mls_ || !group_joined_ || !online_ || draining_ || pending_ || !moderator_name_)
    return SessionOutputBatch{};
  // on_message_now calls this after a heartbeat timeout, so the plain flags are tested first. The
  // pending_ test among them matters: a second request would replace the one in flight.
  if (!mls_->client().leaf_needs_refresh(clock().wall_now())) return SessionOutputBatch{};
  log::debug(kParticipantTarget, "refresh our leaf before its token expires");
  return send_rejoin_request(std::nullopt, false);
}

// Builds the request without sending it. The key package stays empty without MLS, and a new random
// message id lets the reply be told from one to an earlier request.
SessionResult<SessionParticipant::RejoinRequestParts> SessionParticipant::build_rejoin_request() {
  proto::Bytes key_package;
  if (mls_) {
    auto kp = mls_->generate_key_package();
    if (!kp) return std::unexpected(SessionError::from_mls_state(std::move(kp.error())));
    key_package = std::move(*kp);
  }
  if (!moderator_name_) return std::unexpected(SessionError::ModeratorNotFound{});
  const proto::Name moderator = *moderator_name_;
  const std::uint32_t id = proto::random_message_id();
  auto m =
      build_message(moderator, T::RejoinRequest, id,
                    proto::RejoinRequestPayload{settings_.source, std::move(key_package)}, false);
  if (!m) return std::unexpected(std::move(m.error()));
  return RejoinRequestParts{std::move(*m), id, moderator};
}

// The callers here see to it that pending_ is empty, since a successful send overwrites it. ack_tx
// is empty when no application caller waits; after_heartbeat merely picks the log text.
SessionResult<SessionOutputBatch> SessionParticipant::send_rejoin_request(
    std::optional<AckSender> ack_tx, bool after_heartbeat) {
  auto request = build_rejoin_request();
  if (!request) return std::unexpected(std::move(request.error()));
  auto sent = sender_.on_message(request->message);
  if (!sent) {
    internal::answer(ack_tx, std::unexpected(sent.error()));
    return sent;
  }
  // Filled after the send has succeeded, so a failed request does not block later changes. The
  // type, id and requested status are what on_rejoin_reply compares before it accepts a reply.
  pending_ = ParticipantStatusChange{std::move(ack_tx), proto::ParticipantStatus::Online,
                                     T::RejoinRequest, request->message_id};
  log::debug(kParticipantTarget,
             after_heartbeat ? "sent rejoin request to moderator (epoch mismatch on heartbeat)"
                             : "sent rejoin request to moderator",
             {{"name", request->moderator.to_string()}, {"id", request->message_id}});
  return sent;
}

// A refused online announcement turns into a rejoin request. A nack for another message, or for an
// offline change, is ignored.
SessionResult<SessionOutputBatch> SessionParticipant::on_group_nack(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kParticipantTarget, "received group nack message",
             {{"name", message.get_source().to_string()}, {"id", id}});
  if (!pending_ || pending_->message_id != id ||
      pending_->requested != proto::ParticipantStatus::Online)
    return SessionOutputBatch{};
  ParticipantStatusChange change = std::move(*pending_);
  // The slot is freed and the refused message failed in the sender before the new request goes
  // out. The original ack_tx moves on to that request, so the application is answered by the
  // outcome of the rejoin.
  pending_.reset();
  (void)sender_.on_timer_failure(id);
  return send_rejoin_request(std::move(change.ack_tx), false);
}

SessionResult<SessionOutputBatch> SessionParticipant::on_rejoin_reply(
    const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kParticipantTarget, "received rejoin reply",
             {{"name", message.get_source().to_string()}, {"id", id}});
  // Only the reply to this participant's own pending rejoin request resets its group state; a
  // stray reply is acknowledged (so that its sender stops resending it) and changes nothing.
  const bool matches = pending_ && pending_->message_id == id &&
                       pending_->message_type == T::RejoinRequest &&
                       pending_->requested == proto::ParticipantStatus::Online;
  if (auto r = sender_.on_message(message); !r) return std::unexpected(std::move(r.error()));
  auto payload = message.get_rejoin_reply_payload();
  if (!payload) return std::unexpected(SessionError::MessageError{payload.error()});
  if (matches) {
    bool reset = false;
    // A reset needs both local MLS state and a welcome in the reply. Otherwise reset stays false
    // and the waiting caller is told that the rejoin failed.
    if (mls_ && !(*payload)->mls_content.empty()) {
      auto r = mls_->process_rejoin_welcome((*payload)->mls_content, (*payload)->commit_id);
      if (r) {
        reset = true;
        log::debug(kParticipantTarget, "MLS state reset via rejoin welcome",
                   {{"commit_id", (*payload)->commit_id}});
      } else {
        // Logged and not returned: the slot still has to be emptied and the moderator still gets
        // its acknowledgement.
        log::error(kParticipantTarget, "failed to process rejoin welcome",
                   {{"error", r.error().text()}});
      }
    }
    ParticipantStatusChange change = std::move(*pending_);
    pending_.reset();
    if (reset) {
      internal::answer(change.ack_tx, AckResult{});
      online_ = true;
      sender_.restart_heartbeat();
    } else {
      internal::answer(change.ack_tx, std::unexpected(SessionError::RejoinFailed{}));
    }
  } else {
    log::debug(kParticipantTarget,
               "rejoin reply matches no pending rejoin request, ignoring its welcome",
               {{"id", id}});
  }
  log::debug(kParticipantTarget, "rejoin reply processed, send ack to moderator",
             {{"name", message.get_source().to_string()}, {"id", id}});
  return reply(message, T::GroupAck, proto::GroupAckPayload{});
}

}  // namespace parlanx::fabric::session
