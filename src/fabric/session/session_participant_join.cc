/*
 * Takes a participant through its membership of a session: it answers the invitation, takes in the
 * welcome, follows membership updates and closes. Handlers take a control message, change the
 * routes, the group list and the endpoints as it asks, and answer with a batch. A join request
 * records the moderator and adds its route, and the welcome that follows relies on both. Group
 * updates go through MLS first, then through apply_update. Closing marks the participant as
 * draining, tells the layer to delete the session and queues the clean-up for the loop.
 */
#include "fabric/session/session_participant.h"

#include <utility>

#include "fabric/session/participant_internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;
using namespace participant_internal;

// ---- join and welcome ---------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_join_request(
    proto::Message message) {
  log::debug(kParticipantTarget, "received join request",
             {{"name", settings_.source.to_string()}, {"id", message.get_message_id()}});
  const proto::Name sender = message.get_source();
  // Kept beyond this call: on_welcome compares members with it to skip the route added here, and
  // rejoin requests are sent to it.
  moderator_name_ = sender;
  const auto conn = message.try_get_incoming_conn();
  if (!conn) co_return std::unexpected(missing_conn());
  auto routing = settings_.routes->add_route(sender, *conn);
  if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
  sender_.set_group_name(settings_.config.session_type == proto::SessionType::Multicast
                             ? settings_.control
                             : settings_.destination);
  // Stays empty when MLS is off, so the reply then carries no key package. With MLS on, a key
  // package that cannot be made ends the join without a reply.
  std::optional<proto::Bytes> key_package;
  if (mls_) {
    log::debug(kParticipantTarget, "mls enabled, create the package key");
    auto kp = mls_->generate_key_package();
    if (!kp) co_return std::unexpected(SessionError::from_mls_state(std::move(kp.error())));
    key_package = std::move(*kp);
  }
  proto::JoinReplyPayload payload{
      std::move(key_package),
      proto::Participant{settings_.source, internal::participant_settings(settings_.direction),
                         proto::ParticipantStatus::Online}};
  log::debug(kParticipantTarget, "send join reply message");
  co_return reply(message, T::JoinReply, std::move(payload));
}

// Takes in the group as the moderator describes it. The order is MLS state, channels, members,
// acknowledgement, record, so an error at one step returns before the later ones are reached.
asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_welcome(
    proto::Message message) {
  log::debug(kParticipantTarget, "received welcome message",
             {{"name", settings_.source.to_string()}, {"id", message.get_message_id()}});
  const auto conn = message.try_get_incoming_conn();
  if (!conn) co_return std::unexpected(missing_conn());
  if (mls_) {
    // A nonzero last id shows that the MLS state has already taken a message, so a repeated
    // welcome does not go through MLS again. The rest still runs and builds the acknowledgement
    // once more, which answers a moderator that resends.
    if (mls_->last_mls_msg_id() != 0) {
      log::debug(kParticipantTarget, "Welcome message already received, drop");
    } else if (auto r = mls_->process_welcome_message(message); !r) {
      co_return std::unexpected(SessionError::from_mls_state(std::move(r.error())));
    }
  }
  auto joining = join_channels(message, *conn);
  if (auto r = co_await std::move(joining); !r) co_return std::unexpected(std::move(r.error()));
  auto payload = message.get_group_welcome_payload();
  if (!payload) co_return std::unexpected(SessionError::MessageError{payload.error()});
  const proto::Name sender = message.get_source();
  for (const proto::Participant& p : (*payload)->participants) {
    auto name = name_of_participant(p);
    if (!name) co_return std::unexpected(std::move(name.error()));
    // Our own entry is listed too, but gets no route and no endpoint. Assigning by name makes a
    // repeated welcome replace entries instead of doubling them.
    group_list_[*name] = p;
    if (*name == settings_.source) continue;
    log::debug(kParticipantTarget, "add endpoint to the session", {{"name", sender.to_string()}});
    if (!(moderator_name_ && *moderator_name_ == *name)) {
      auto routing = settings_.routes->add_route(*name, *conn);
      if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
    }
    // An offline member is listed and routed but gets no endpoint yet; on_heartbeat or
    // update_participant_state adds it when the member comes back.
    if (p.status == proto::ParticipantStatus::Online) {
      if (auto r = add_endpoint(p); !r) co_return std::unexpected(std::move(r.error()));
    }
  }
  auto ack = reply(message, T::GroupAck, proto::GroupAckPayload{});
  if (!ack) co_return ack;
  persist();
  co_return ack;
}

// group_joined_ turns repeated calls into a no-op until close_session clears it on a GroupClose.
// The connection of the first call is the one kept in conn_id_, which write_record stores.
asio::awaitable<SessionResult<void>> SessionParticipant::join_channels(const proto::Message&,
                                                                       std::uint64_t conn) {
  if (group_joined_) co_return SessionResult<void>{};
  group_joined_ = true;
  conn_id_ = conn;
  if (settings_.config.session_type == proto::SessionType::PointToPoint)
    co_return SessionResult<void>{};
  log::debug(kParticipantTarget, "subscribe to channel " + settings_.destination.to_string() +
                                     " and control " + settings_.control.to_string());
  SessionRoutes& routes = *settings_.routes;
  for (const proto::Name* n : {&settings_.destination, &settings_.control}) {
    auto route = routes.add_route(*n, conn);
    if (auto r = co_await std::move(route); !r) co_return r;
    auto sub = routes.add_subscription(*n, conn);
    if (auto r = co_await std::move(sub); !r) co_return r;
  }
  co_return SessionResult<void>{};
}

// ---- group updates ------------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_group_update(
    proto::Message message) {
  log::debug(kParticipantTarget, "received update",
             {{"name", settings_.source.to_string()}, {"id", message.get_message_id()}});
  auto got = message.get_group_update_payload();
  if (!got) co_return std::unexpected(SessionError::MessageError{got.error()});
  const proto::GroupUpdatePayload payload = **got;
  // The unsigned cast folds both bounds into one test: 0, 1 and 2 pass, 3 fails, and -1 becomes
  // 4294967295 and fails too. The error carries the signed value.
  const auto op = static_cast<std::uint32_t>(proto::to_i32(payload.op));
  if (op > 2)
    co_return std::unexpected(SessionError::InvalidGroupUpdateOp{proto::to_i32(payload.op)});
  // A rejoin update can be about this very participant. Its MLS state is then set from the welcome
  // in the RejoinReply (see on_rejoin_reply), so this update is kept away from MLS.
  bool self_rejoin = false;
  if (payload.op == proto::GroupUpdateOp::Rejoin && payload.participant) {
    auto n = payload.participant->get_name();
    self_rejoin = n && *n == settings_.source;
  }
  if (!self_rejoin && mls_) {
    log::debug(kParticipantTarget, "process mls control update");
    auto taken = mls_->process_control_message(message);
    if (!taken) co_return std::unexpected(SessionError::from_mls_state(std::move(taken.error())));
    // False means that MLS has seen this message before. The duplicate stops here, before the
    // group list or a route is touched, and yields an empty batch.
    if (!*taken) {
      log::debug(kParticipantTarget, "Message already processed, drop it",
                 {{"id", message.get_message_id()}});
      co_return SessionOutputBatch{};
    }
  }
  // The sender is held here: apply_update reads it after its first suspension.
  const proto::Name sender = message.get_source();
  auto applying = apply_update(payload, self_rejoin, sender, message.try_get_incoming_conn());
  if (auto r = co_await std::move(applying); !r) co_return std::unexpected(std::move(r.error()));
  auto ack = reply(message, T::GroupAck, proto::GroupAckPayload{});
  if (!ack) co_return ack;
  persist();
  co_return ack;
}

asio::awaitable<SessionResult<void>> SessionParticipant::apply_update(
    const proto::GroupUpdatePayload& payload, bool self_rejoin, const proto::Name& sender,
    std::optional<std::uint64_t> conn) {
  if (!payload.participant) co_return SessionResult<void>{};
  const proto::Participant& who = *payload.participant;
  auto name = name_of_participant(who);
  if (!name) co_return std::unexpected(std::move(name.error()));
  switch (payload.op) {
    case proto::GroupUpdateOp::Add: {
      group_list_[*name] = who;
      log::debug(kParticipantTarget, "add endpoint to session", {{"name", sender.to_string()}});
      auto joining = join_member(*name, who, conn);
      co_return co_await std::move(joining);
    }
    case proto::GroupUpdateOp::Remove: {
      group_list_.erase(*name);
      log::debug(kParticipantTarget, "remove endpoint from session",
                 {{"name", sender.to_string()}});
      // We hold no route to ourselves, so our own removal works without a connection. For another
      // member the connection is required, as a route is deleted by name and connection.
      if (!(*name == settings_.source)) {
        if (!conn) co_return std::unexpected(missing_conn());
        auto deleting = settings_.routes->delete_route(*name, *conn);
        if (auto r = co_await std::move(deleting); !r) co_return r;
      }
      session_.remove_participant(*name);
      co_return SessionResult<void>{};
    }
    case proto::GroupUpdateOp::Rejoin: {
      if (self_rejoin) co_return rebuild_group(payload.participants);
      log::debug(kParticipantTarget, "participant rejoined: " + name->to_string());
      if (auto it = group_list_.find(*name); it != group_list_.end()) {
        it->second.status = proto::ParticipantStatus::Online;
        co_return SessionResult<void>{};
      }
      proto::Participant online = who;
      online.status = proto::ParticipantStatus::Online;
      group_list_[*name] = online;
      auto joining = join_member(*name, who, conn);
      co_return co_await std::move(joining);
    }
  }
  co_return SessionResult<void>{};
}

// Shared by Add and by the rejoin of an unlisted member, both of which have already put the member
// in the list. The route is set up before the endpoint, so a member that cannot be routed is not
// added to the sender and the session.
asio::awaitable<SessionResult<void>> SessionParticipant::join_member(
    const proto::Name& name, const proto::Participant& who, std::optional<std::uint64_t> conn) {
  if (!conn) co_return std::unexpected(missing_conn());
  auto routing = settings_.routes->add_route(name, *conn);
  if (auto r = co_await std::move(routing); !r) co_return r;
  if (auto r = add_endpoint(who); !r) co_return std::unexpected(std::move(r.error()));
  co_return SessionResult<void>{};
}

// Starts from an empty list, so members that left while we were away vanish from it. Given
// ourselves, one online and one offline peer, the online peer gets an endpoint, the offline one is
// taken out of the sender and the session, and all three are listed.
SessionResult<void> SessionParticipant::rebuild_group(
    const std::vector<proto::Participant>& participants) {
  log::debug(kParticipantTarget, "we are the rejoining participant, rebuild the group list");
  group_list_.clear();
  for (const proto::Participant& p : participants) {
    auto name = name_of_participant(p);
    if (!name) return std::unexpected(std::move(name.error()));
    if (p.status == proto::ParticipantStatus::Offline) {
      sender_.remove_participant(*name);
      session_.remove_participant(*name);
    } else if (!(*name == settings_.source)) {
      if (auto r = add_endpoint(p); !r) return std::unexpected(std::move(r.error()));
    }
    group_list_[*name] = p;
  }
  return {};
}

// ---- leave and close ----------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::close_session(
    proto::Message message) {
  log::debug(kParticipantTarget, "close session");
  // Set before anything can fail: on_leave_reply listens only while draining, and refresh_own_leaf
  // stops asking for a rejoin.
  draining_ = true;
  T answer_type = T::GroupAck;
  proto::CommandPayloadType answer_payload{proto::GroupAckPayload{}};
  // GroupClose ends sender and session at once and is answered by a GroupAck. Any other type is
  // treated as a leave: both drain instead, the session with kLeaveGracePeriod, and the answer is
  // a LeaveReply.
  if (message.get_session_message_type() == T::GroupClose) {
    group_joined_ = false;
    sender_.close();
    session_.close();
  } else {
    if (auto r = session_.on_message(SessionMessage::StartDrain{kLeaveGracePeriod}); !r)
      co_return std::unexpected(std::move(r.error()));
    sender_.start_drain();
    answer_type = T::LeaveReply;
    answer_payload = proto::LeaveReplyPayload{};
  }
  auto out = reply(message, answer_type, std::move(answer_payload));
  if (!out) co_return out;
  // The answer is returned only after the layer has accepted the delete message; if that send
  // fails, the caller gets the error and no clean-up is queued.
  LayerSender layer = settings_.tx_layer;
  LayerItem deleting(SessionMessage(SessionMessage::DeleteSession{settings_.session_id}));
  auto sending = layer.send(std::move(deleting));
  if (!co_await std::move(sending))
    co_return std::unexpected(SessionError::SessionDeleteMessageSendFailed{});
  // The clean-up runs on this loop after the answer has gone out; it is queued on the loop
  // itself, never on the loop's own channel, which this handler must not wait for.
  local_commands_.emplace_back(SessionMessage::LeaveCleanup{});
  co_return out;
}

// A leave reply means something only after a close has begun; before that it is dropped with an
// empty batch.
SessionResult<SessionOutputBatch> SessionParticipant::on_leave_reply(
    const proto::Message& message) {
  if (!draining_) return SessionOutputBatch{};
  return sender_.on_message(message);
}

}  // namespace parlanx::fabric::session
