#include "fabric/session/session_participant.h"

#include <utility>

#include "fabric/proto/builder.h"
#include "fabric/session/internal.h"
#include "fabric/session/persisted.h"
#include "fabric/session/session_layer.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kParticipantTarget = "kova_session::session_participant";

using T = proto::SessionMessageType;

bool is_control(T t) { return proto::to_i32(t) >= 5; }

SessionResult<proto::Name> name_of_participant(const proto::Participant& p) {
  auto n = p.get_name();
  if (!n) return std::unexpected(SessionError::MessageError{n.error()});
  return std::move(*n);
}

SessionError missing_conn() {
  return SessionError::MessageError{
      proto::MessageError::of(proto::MessageError::Kind::IncomingConnectionNotFound)};
}

proto::ParticipantSettings settings_of(SessionDirection d) {
  switch (d) {
    case SessionDirection::SendOnly:
      return {true, false};
    case SessionDirection::ReceiveOnly:
      return {false, true};
    case SessionDirection::Bidirectional:
      return {true, true};
    case SessionDirection::Inactive:
      break;
  }
  return {false, false};
}

void release(std::optional<AckSender>& tx) { tx.reset(); }

}  // namespace

SessionParticipant::SessionParticipant(SessionSettings settings, Session session)
    : settings_(std::move(settings)),
      session_(std::move(session)),
      controller_sender_(make_controller_sender(settings_)) {}

asio::awaitable<SessionResult<void>> SessionParticipant::init() {
  if (mls_ || !settings_.config.mls) co_return SessionResult<void>{};
  auto creating = create_mls_state(settings_);
  auto state = co_await std::move(creating);
  if (!state) co_return std::unexpected(state.error());
  mls_ = std::move(*state);
  if (mls_)
    mls_->set_sender_check(
        [this](const proto::Name& source, std::span<const std::uint8_t> identity) {
          return names_sealing_member(group_list_, source, identity);
        });
  co_return SessionResult<void>{};
}

std::vector<proto::Participant> SessionParticipant::participants() const {
  std::vector<proto::Participant> out;
  out.reserve(group_list_.size());
  for (const auto& [name, p] : group_list_) out.push_back(p);
  return out;
}

bool SessionParticipant::drain_completed() const {
  return draining_ && local_commands_.empty() &&
         controller_sender_.state() != ControllerSenderState::Active &&
         controller_sender_.num_pending() == 0 && session_.halves_drained();
}

asio::awaitable<SessionResult<void>> SessionParticipant::on_shutdown() {
  group_joined_ = false;
  session_.close();
  co_return SessionResult<void>{};
}

std::optional<SessionMessage> SessionParticipant::take_local_command() {
  if (local_commands_.empty()) return std::nullopt;
  SessionMessage m = std::move(local_commands_.front());
  local_commands_.pop_front();
  return m;
}

std::optional<std::uint64_t> SessionParticipant::local_epoch() const {
  if (!mls_) return std::nullopt;
  return mls_->client().epoch();
}

bool SessionParticipant::from_moderator(const proto::Message& message) const {
  return moderator_name_ && message.get_source() == *moderator_name_;
}

// ---- intake -------------------------------------------------------------------------------

std::optional<SessionResult<SessionOutputBatch>> SessionParticipant::on_message_now(
    SessionMessage& command) {
  using M = SessionMessage;
  Outputs out = SessionOutputBatch{};
  if (auto* on = command.get<M::OnMessage>()) {
    if (is_control(on->message.get_session_message_type())) return std::nullopt;
    out = on_data_message(std::move(*on));
  } else if (auto* e = command.get<M::MessageError>()) {
    out = on_message_error(std::move(e->error));
  } else if (auto* t = command.get<M::TimerTimeout>()) {
    const T type = t->message_type;
    if (!is_control(type))
      out = session_.on_message(std::move(command));
    else
      out = controller_sender_.on_timeout(t->message_id, type, local_epoch());
    if (out && type == T::Heartbeat) {
      auto refreshed = refresh_own_leaf();
      if (!refreshed) out = std::move(refreshed);
      else append(*out, std::move(*refreshed));
    }
  } else if (auto* f = command.get<M::TimerFailure>()) {
    const M::TimerFailure failure = *f;
    out = on_timer_failure(failure, std::move(command));
  } else if (auto* d = command.get<M::ParticipantDisconnected>()) {
    out = on_participant_disconnected(d->name);
  } else if (command.is<M::StartDrain>() || command.is<M::LeaveCleanup>()) {
    return std::nullopt;
  } else {
    out = std::unexpected(SessionError::SessionMessageInternalUnexpected{command.debug_text()});
  }
  return finish_outputs(std::move(out));
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_message(
    SessionMessage&& command) {
  using M = SessionMessage;
  if (auto now = on_message_now(command)) co_return std::move(*now);
  Outputs out = SessionOutputBatch{};
  if (auto* on = command.get<M::OnMessage>()) {
    auto handling = on_fabric_or_app(std::move(*on));
    out = co_await std::move(handling);
  } else if (auto* s = command.get<M::StartDrain>()) {
    auto draining = on_start_drain(s->grace_period);
    out = co_await std::move(draining);
  } else {
    auto cleaning = on_leave_cleanup();
    out = co_await std::move(cleaning);
  }
  co_return finish_outputs(std::move(out));
}

SessionParticipant::Outputs SessionParticipant::finish_outputs(Outputs out) {
  if (!out) return out;
  if (auto r = prepare_outbound(*out); !r)
    return keep_released(std::move(*out), std::move(r.error()));
  return out;
}

SessionParticipant::Outputs SessionParticipant::drop_off_line(SessionMessage::OnMessage& on) {
  log::debug(kParticipantTarget, "participant is off-line, drop the message",
             {{"name", settings_.source.to_string()}});
  release(on.ack_tx);
  return std::unexpected(SessionError::ParticipantOffLine{});
}

SessionParticipant::Outputs SessionParticipant::on_data_message(SessionMessage::OnMessage&& on) {
  if (!online_) return drop_off_line(on);
  if (on.direction == MessageDirection::North) {
    controller_sender_.on_received_activity(on.message);
  } else {
    controller_sender_.on_sent_activity();
  }
  if (on.direction == MessageDirection::North && mls_) {
    if (auto r = mls_->process_message(on.message, mls::MessageDirection::North); !r) {
      release(on.ack_tx);
      return std::unexpected(SessionError::from_mls_state(std::move(r.error())));
    }
  }
  return session_.on_message(std::move(on));
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_fabric_or_app(
    SessionMessage::OnMessage&& on) {
  const T type = on.message.get_session_message_type();
  if (!is_control(type)) co_return on_data_message(std::move(on));
  if (!online_) {
    const bool passes = type == T::GroupAck || type == T::GroupNack || type == T::RejoinReply ||
                        (type == T::UpdateParticipantState &&
                         on.direction == MessageDirection::South);
    if (!passes) co_return drop_off_line(on);
  }
  if (on.direction == MessageDirection::North) controller_sender_.on_received_activity(on.message);
  log::debug(kParticipantTarget, "received message",
             {{"message", kind_name(type)}, {"source", on.message.get_source().to_string()}});
  auto handling = process_control_message(std::move(on.message), on.direction, std::move(on.ack_tx));
  co_return co_await std::move(handling);
}

SessionResult<SessionOutputBatch> SessionParticipant::on_message_error(SessionError error) {
  if (auto* f = error.get<SessionError::KovaSendFailure>();
      f && f->ctx && f->ctx->session_context) {
    const auto& c = *f->ctx->session_context;
    if (c.session_message_type >= 5) {
      (void)controller_sender_.on_timer_failure(c.message_id);
      // The change whose message could not be sent will never be answered: its requester
      // learns why, and the next change may go.
      if (pending_ && pending_->message_id == c.message_id) {
        ParticipantStatusChange change = std::move(*pending_);
        pending_.reset();
        internal::answer(change.ack_tx, std::unexpected(std::move(error)));
      }
      return SessionOutputBatch{};
    }
  } else {
    log::warn(kParticipantTarget, "Received MessageError without session context");
  }
  return session_.on_message(SessionMessage::MessageError{std::move(error)});
}

SessionResult<SessionOutputBatch> SessionParticipant::on_timer_failure(
    const SessionMessage::TimerFailure& t, SessionMessage command) {
  if (!is_control(t.message_type)) {
    auto silent = session_.missing_acks(t.message_id);
    std::optional<proto::Name> moderator_silent;
    for (const auto& name : mark_participant_offline(group_list_, silent, false)) {
      if (is_moderator(name)) moderator_silent = name;
      controller_sender_.remove_participant(name);
      session_.remove_participant(name);
    }
    auto out = session_.on_message(std::move(command));
    // The moderator left the data unacknowledged to the end: it counts as missed heartbeats.
    if (out && moderator_silent) {
      auto silent = on_moderator_silent(*moderator_silent);
      if (!silent) return silent;
      append(*out, std::move(*silent));
    }
    return out;
  }
  (void)controller_sender_.on_timer_failure(t.message_id);
  // Only the change whose own message failed is settled; the failure of another control
  // message leaves it waiting for its answers.
  if (!pending_ || pending_->message_id != t.message_id) return SessionOutputBatch{};
  ParticipantStatusChange change = std::move(*pending_);
  pending_.reset();
  if (change.message_type == T::UpdateParticipantState) {
    // Nobody acknowledged the change: the participant takes the state it asked for (the silent
    // members may be gone), and the requester learns that the announcement was not answered.
    if (change.requested == proto::ParticipantStatus::Offline) {
      online_ = false;
      controller_sender_.stop_heartbeat();
    } else {
      online_ = true;
      controller_sender_.restart_heartbeat();
    }
    internal::answer(change.ack_tx,
                     std::unexpected(SessionError::MessageSendRetryFailed{t.message_id}));
  } else if (change.message_type == T::RejoinRequest) {
    internal::answer(change.ack_tx, std::unexpected(SessionError::RejoinFailed{}));
  }
  return SessionOutputBatch{};
}

SessionResult<SessionOutputBatch> SessionParticipant::on_participant_disconnected(
    const std::optional<proto::Name>& name) {
  if (!name) return SessionOutputBatch{};
  if (is_moderator(*name)) return on_moderator_silent(*name);
  log::debug(kParticipantTarget,
             "participant detected offline via missed heartbeats, marking offline locally",
             {{"participant_name", name->to_string()}});
  if (auto it = group_list_.find(*name); it != group_list_.end())
    it->second.status = proto::ParticipantStatus::Offline;
  controller_sender_.remove_participant(*name);
  session_.remove_participant(*name);
  log::debug(kParticipantTarget, "participant " + name->to_string() + " is now offline");
  return SessionOutputBatch{};
}

bool SessionParticipant::is_moderator(const proto::Name& name) const {
  if (!moderator_name_) return false;
  proto::Name a = name, b = *moderator_name_;
  if (a.name) a.reset_id();
  if (b.name) b.reset_id();
  return a == b;
}

SessionResult<SessionOutputBatch> SessionParticipant::on_moderator_silent(
    const proto::Name& moderator) {
  auto it = group_list_.find(moderator);
  const bool offline = it != group_list_.end() && it->second.status == proto::ParticipantStatus::Offline;
  if (moderator_unheard_ && offline) return end_after_moderator_silence(moderator);
  // The first time, the moderator may only be out of reach for a while, or this member behind
  // its epoch and unable to read it: it is marked offline and watched for one more limit; a
  // word from it in between brings it back online.
  log::debug(kParticipantTarget, "moderator silent, marking offline locally",
             {{"moderator", moderator.to_string()}});
  moderator_unheard_ = true;
  if (it != group_list_.end()) it->second.status = proto::ParticipantStatus::Offline;
  session_.remove_participant(moderator);
  controller_sender_.add_participant(moderator);
  return SessionOutputBatch{};
}

SessionResult<SessionOutputBatch> SessionParticipant::end_after_moderator_silence(
    const proto::Name& moderator) {
  // Only the moderator runs the group: once it has been silent past the heartbeat limit twice
  // over the session is over. Its loop ends (freeing the heartbeats and the group state) once the routes
  // are withdrawn, and the application learns that its peer is gone.
  log::debug(kParticipantTarget, "moderator silent past the heartbeat limit, ending the session",
             {{"moderator", moderator.to_string()}});
  draining_ = true;
  group_joined_ = false;
  if (auto it = group_list_.find(moderator); it != group_list_.end())
    it->second.status = proto::ParticipantStatus::Offline;
  controller_sender_.stop_heartbeat();
  controller_sender_.close();
  session_.close();
  local_commands_.emplace_back(SessionMessage::LeaveCleanup{});
  return app_batch(std::unexpected(SessionError::ParticipantDisconnected{moderator}));
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_start_drain(
    rt::Duration grace) {
  log::debug(kParticipantTarget, "received drain signal");
  SessionOutputBatch out;
  if (moderator_name_) {
    auto leave = build_message(*moderator_name_, T::LeaveRequest, proto::random_message_id(),
                               proto::CommandPayload{proto::LeaveRequestPayload{}}, false);
    if (!leave) co_return std::unexpected(std::move(leave.error()));
    log::debug(kParticipantTarget, "start drain and notify the moderator");
    leave->insert_metadata("LEAVING_SESSION", "TRUE");
    auto deleting = delete_routes();
    if (auto r = co_await std::move(deleting); !r) co_return std::unexpected(std::move(r.error()));
    auto sent = controller_sender_.on_message(*leave);
    if (!sent) co_return sent;
    append(out, std::move(*sent));
  }
  draining_ = true;
  auto drained = session_.on_message(SessionMessage::StartDrain{grace});
  if (!drained) co_return drained;
  append(out, std::move(*drained));
  controller_sender_.start_drain();
  co_return out;
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_leave_cleanup() {
  auto deleting = delete_routes();
  if (auto r = co_await std::move(deleting); !r) co_return std::unexpected(std::move(r.error()));
  if (conn_id_ && moderator_name_) {
    auto removing = settings_.routes->delete_route(*moderator_name_, *conn_id_);
    if (auto r = co_await std::move(removing); !r)
      log::warn(kParticipantTarget, "error disconnecting from moderator",
                {{"error", r.error().text()}, {"name", moderator_name_->to_string()}});
  }
  co_return SessionOutputBatch{};
}

asio::awaitable<SessionResult<void>> SessionParticipant::delete_routes() {
  if (settings_.config.session_type == proto::SessionType::PointToPoint || !conn_id_)
    co_return SessionResult<void>{};
  const std::uint64_t conn = *conn_id_;
  SessionRoutes& routes = *settings_.routes;
  for (const proto::Name* n : {&settings_.destination, &settings_.control}) {
    auto route = routes.delete_route(*n, conn);
    if (auto r = co_await std::move(route); !r) co_return r;
    auto sub = routes.delete_subscription(*n, conn);
    if (auto r = co_await std::move(sub); !r) co_return r;
  }
  for (const auto& [name, p] : group_list_) {
    if (moderator_name_ && name == *moderator_name_) continue;
    auto route = routes.delete_route(name, conn);
    if (auto r = co_await std::move(route); !r)
      log::warn(kParticipantTarget, "error deleting route",
                {{"error", r.error().text()}, {"name", name.to_string()}});
  }
  co_return SessionResult<void>{};
}

SessionResult<void> SessionParticipant::prepare_outbound(SessionOutputBatch& batch) {
  const TokenProvider& provider = *settings_.auth_provider;
  if (mls_) {
    // With MLS every control message is signed, or none of the batch leaves.
    if (auto r = stamp_and_sign(batch, provider); !r) return r;
    for (auto& o : batch) {
      auto* k = std::get_if<ToKova>(&o);
      if (!k || !k->message.is_publish()) continue;
      if (auto r = mls_->process_message(k->message, mls::MessageDirection::South); !r)
        return std::unexpected(SessionError::from_mls_state(std::move(r.error())));
    }
    return {};
  }
  if (auto r = stamp_identity(batch, provider); !r) return r;
  for (auto& o : batch) {
    auto* k = std::get_if<ToKova>(&o);
    if (!k || !k->message.is_publish() || !is_control(k->message.get_session_message_type()))
      continue;
    auto r = sign_control_header(k->message, provider);
    if (r) continue;
    // Without MLS a provider with no signing key sends its control messages unsigned.
    if (r.error().is<SessionError::SignatureKeyIsEmpty>() ||
        r.error().is<SessionError::SignatureKeyCollectionFailedWithAuthErr>())
      break;
    return r;
  }
  return {};
}

// ---- control dispatch ---------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::process_control_message(
    proto::Message message, MessageDirection direction, std::optional<AckSender> ack_tx) {
  const T type = message.get_session_message_type();
  // Commands of the moderator are obeyed only from the moderator.
  auto not_from_moderator = [&](std::string_view what) {
    log::debug(kParticipantTarget, "dropping control message not sent by the moderator",
               {{"message", what}, {"source", message.get_source().to_string()}});
    return SessionOutputBatch{};
  };
  switch (type) {
    case T::JoinRequest: {
      if (moderator_name_ && !from_moderator(message))
        co_return not_from_moderator(kind_name(type));
      auto joining = on_join_request(std::move(message));
      co_return co_await std::move(joining);
    }
    case T::GroupWelcome: {
      if (moderator_name_ && !from_moderator(message))
        co_return not_from_moderator(kind_name(type));
      auto welcoming = on_welcome(std::move(message));
      co_return co_await std::move(welcoming);
    }
    case T::GroupUpdate: {
      if (!from_moderator(message)) co_return not_from_moderator(kind_name(type));
      auto updating = on_group_update(std::move(message));
      co_return co_await std::move(updating);
    }
    case T::LeaveRequest:
    case T::GroupClose: {
      if (!from_moderator(message)) co_return not_from_moderator(kind_name(type));
      auto closing = close_session(std::move(message));
      co_return co_await std::move(closing);
    }
    case T::LeaveReply:
      co_return on_leave_reply(message);
    case T::Heartbeat: {
      auto beating = on_heartbeat(message);
      co_return co_await std::move(beating);
    }
    case T::GroupAck: {
      auto r = on_group_ack(message);
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return SessionOutputBatch{};
    }
    case T::UpdateParticipantState: {
      log::debug(kParticipantTarget, "received update participant state message",
                 {{"name", message.get_source().to_string()},
                  {"id", message.get_message_id()},
                  {"direction", direction_name(direction)}});
      if (direction == MessageDirection::South)
        co_return update_participant_state_from_app(message, std::move(ack_tx));
      auto updating = update_participant_state(message);
      co_return co_await std::move(updating);
    }
    case T::GroupNack:
      co_return on_group_nack(message);
    case T::RejoinReply:
      if (!from_moderator(message)) co_return not_from_moderator(kind_name(type));
      co_return on_rejoin_reply(message);
    case T::DiscoveryRequest:
    case T::DiscoveryReply:
    case T::JoinReply:
    case T::GroupProposal:
    case T::RejoinRequest:
      log::debug(kParticipantTarget, "Unexpected control message type",
                 {{"control_message_type", kind_name(type)}});
      co_return SessionOutputBatch{};
    default:
      log::debug(kParticipantTarget, "Unexpected message type",
                 {{"message_type", kind_name(type)}});
      co_return SessionOutputBatch{};
  }
}

SessionResult<proto::Message> SessionParticipant::build_message(const proto::Name& destination,
                                                                T type, std::uint32_t message_id,
                                                                proto::CommandPayload payload,
                                                                bool multicast) const {
  proto::MessageBuilder b;
  b.source(settings_.source).destination(destination);
  if (multicast) b.fanout(256);
  b.session_type(settings_.config.session_type)
      .session_message_type(type)
      .session_id(settings_.session_id)
      .message_id(message_id)
      .payload(proto::Content{std::move(payload)});
  auto m = b.build_publish();
  if (!m) return std::unexpected(SessionError::MessageError{m.error()});
  return std::move(*m);
}

SessionResult<SessionOutputBatch> SessionParticipant::reply(const proto::Message& to, T type,
                                                            proto::CommandPayload payload) const {
  auto m = build_message(to.get_source(), type, to.get_message_id(), std::move(payload), false);
  if (!m) return std::unexpected(std::move(m.error()));
  return kova_batch(std::move(*m));
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::add_endpoint(
    const proto::Participant& participant) {
  auto name = name_of_participant(participant);
  if (!name) co_return std::unexpected(std::move(name.error()));
  controller_sender_.add_participant(*name);
  co_return session_.add_participant(participant);
}

// ---- join and welcome ---------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_join_request(
    proto::Message message) {
  log::debug(kParticipantTarget, "received join request",
             {{"name", settings_.source.to_string()}, {"id", message.get_message_id()}});
  const proto::Name sender = message.get_source();
  moderator_name_ = sender;
  const auto conn = message.try_get_incoming_conn();
  if (!conn) co_return std::unexpected(missing_conn());
  auto routing = settings_.routes->add_route(sender, *conn);
  if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
  controller_sender_.set_group_name(settings_.config.session_type == proto::SessionType::Multicast
                                        ? settings_.control
                                        : settings_.destination);
  std::optional<proto::Bytes> key_package;
  if (mls_) {
    log::debug(kParticipantTarget, "mls enabled, create the package key");
    auto kp = mls_->generate_key_package();
    if (!kp) co_return std::unexpected(SessionError::from_mls_state(std::move(kp.error())));
    key_package = std::move(*kp);
  }
  proto::JoinReplyPayload payload{
      std::move(key_package),
      proto::Participant{settings_.source, settings_of(settings_.direction),
                         proto::ParticipantStatus::Online}};
  log::debug(kParticipantTarget, "send join reply message");
  co_return reply(message, T::JoinReply, proto::CommandPayload{std::move(payload)});
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_welcome(
    proto::Message message) {
  log::debug(kParticipantTarget, "received welcome message",
             {{"name", settings_.source.to_string()}, {"id", message.get_message_id()}});
  const auto conn = message.try_get_incoming_conn();
  if (!conn) co_return std::unexpected(missing_conn());
  if (mls_) {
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
    group_list_[*name] = p;
    if (*name == settings_.source) continue;
    log::debug(kParticipantTarget, "add endpoint to the session", {{"name", sender.to_string()}});
    if (!(moderator_name_ && *moderator_name_ == *name)) {
      auto routing = settings_.routes->add_route(*name, *conn);
      if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
    }
    if (p.status == proto::ParticipantStatus::Online) {
      auto adding = add_endpoint(p);
      if (auto r = co_await std::move(adding); !r) co_return std::unexpected(std::move(r.error()));
    }
  }
  auto ack = reply(message, T::GroupAck, proto::CommandPayload{proto::GroupAckPayload{}});
  if (!ack) co_return ack;
  persist();
  co_return ack;
}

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
  const auto op = static_cast<std::uint32_t>(proto::to_i32(payload.op));
  if (op > 2) co_return std::unexpected(SessionError::InvalidGroupUpdateOp{proto::to_i32(payload.op)});
  bool self_rejoin = false;
  if (payload.op == proto::GroupUpdateOp::Rejoin && payload.participant) {
    auto n = payload.participant->get_name();
    self_rejoin = n && *n == settings_.source;
  }
  if (!self_rejoin && mls_) {
    log::debug(kParticipantTarget, "process mls control update");
    auto taken = mls_->process_control_message(message);
    if (!taken) co_return std::unexpected(SessionError::from_mls_state(std::move(taken.error())));
    if (!*taken) {
      log::debug(kParticipantTarget, "Message already processed, drop it",
                 {{"id", message.get_message_id()}});
      co_return SessionOutputBatch{};
    }
  }
  const proto::Name sender = message.get_source();
  const auto conn = message.try_get_incoming_conn();
  if (payload.participant) {
    const proto::Participant& who = *payload.participant;
    switch (payload.op) {
      case proto::GroupUpdateOp::Add: {
        auto name = name_of_participant(who);
        if (!name) co_return std::unexpected(std::move(name.error()));
        group_list_[*name] = who;
        log::debug(kParticipantTarget, "add endpoint to session", {{"name", sender.to_string()}});
        if (!conn) co_return std::unexpected(missing_conn());
        auto routing = settings_.routes->add_route(*name, *conn);
        if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
        auto adding = add_endpoint(who);
        if (auto r = co_await std::move(adding); !r) co_return std::unexpected(std::move(r.error()));
        break;
      }
      case proto::GroupUpdateOp::Remove: {
        auto name = name_of_participant(who);
        if (!name) co_return std::unexpected(std::move(name.error()));
        group_list_.erase(*name);
        log::debug(kParticipantTarget, "remove endpoint from session",
                   {{"name", sender.to_string()}});
        if (!(*name == settings_.source)) {
          if (!conn) co_return std::unexpected(missing_conn());
          auto deleting = settings_.routes->delete_route(*name, *conn);
          if (auto r = co_await std::move(deleting); !r)
            co_return std::unexpected(std::move(r.error()));
        }
        session_.remove_participant(*name);
        break;
      }
      case proto::GroupUpdateOp::Rejoin: {
        if (self_rejoin) {
          log::debug(kParticipantTarget,
                     "we are the rejoining participant, rebuild the group list");
          group_list_.clear();
          for (const proto::Participant& p : payload.participants) {
            auto name = name_of_participant(p);
            if (!name) co_return std::unexpected(std::move(name.error()));
            if (p.status == proto::ParticipantStatus::Offline) {
              controller_sender_.remove_participant(*name);
              session_.remove_participant(*name);
            } else if (!(*name == settings_.source)) {
              auto adding = add_endpoint(p);
              if (auto r = co_await std::move(adding); !r)
                co_return std::unexpected(std::move(r.error()));
            }
            group_list_[*name] = p;
          }
          break;
        }
        auto name = name_of_participant(who);
        if (!name) co_return std::unexpected(std::move(name.error()));
        log::debug(kParticipantTarget, "participant rejoined: " + name->to_string());
        if (auto it = group_list_.find(*name); it != group_list_.end()) {
          it->second.status = proto::ParticipantStatus::Online;
          break;
        }
        proto::Participant online = who;
        online.status = proto::ParticipantStatus::Online;
        group_list_[*name] = online;
        if (!conn) co_return std::unexpected(missing_conn());
        auto routing = settings_.routes->add_route(*name, *conn);
        if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
        auto adding = add_endpoint(who);
        if (auto r = co_await std::move(adding); !r) co_return std::unexpected(std::move(r.error()));
        break;
      }
    }
  }
  auto ack = reply(message, T::GroupAck, proto::CommandPayload{proto::GroupAckPayload{}});
  if (!ack) co_return ack;
  persist();
  co_return ack;
}

// ---- leave and close ----------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::close_session(
    proto::Message message) {
  log::debug(kParticipantTarget, "close session");
  draining_ = true;
  T answer_type = T::GroupAck;
  proto::CommandPayload answer_payload{proto::GroupAckPayload{}};
  if (message.get_session_message_type() == T::GroupClose) {
    group_joined_ = false;
    controller_sender_.close();
    session_.close();
  } else {
    if (auto r = session_.on_message(SessionMessage::StartDrain{kLeaveGracePeriod}); !r)
      co_return std::unexpected(std::move(r.error()));
    controller_sender_.start_drain();
    answer_type = T::LeaveReply;
    answer_payload = proto::CommandPayload{proto::LeaveReplyPayload{}};
  }
  auto out = reply(message, answer_type, std::move(answer_payload));
  if (!out) co_return out;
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

SessionResult<SessionOutputBatch> SessionParticipant::on_leave_reply(const proto::Message& message) {
  if (!draining_) return SessionOutputBatch{};
  return controller_sender_.on_message(message);
}

// ---- liveness -----------------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::on_heartbeat(
    const proto::Message& message) {
  const proto::Name from = message.get_source();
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
  const auto local = local_epoch();
  // Only the moderator commits, so only its word that the group has moved on costs a rejoin: a
  // member's heartbeat with a higher epoch would let any one member make every other member
  // ask to be readmitted, each rejoin a commit of the moderator's.
  if (local && remote > *local && from_moderator(message)) {
    log::debug(
        kParticipantTarget, "epoch behind remote, sending rejoin request to moderator",
        {{"from", from.to_string()}, {"heartbeat_epoch", remote}, {"current_epoch", *local}});
    if (pending_) co_return SessionOutputBatch{};
    co_return send_rejoin_request(std::nullopt, true);
  }
  if (it->second.status == proto::ParticipantStatus::Online) {
    log::debug(kParticipantTarget,
               "participant is online and epoch matches, forward heartbeat to sender for tracking");
    co_return controller_sender_.on_message(message);
  }
  controller_sender_.force_heartbeat();
  if (!local || remote == *local) {
    log::debug(kParticipantTarget, "participant back online (epoch matches), re-adding endpoint",
               {{"from", from.to_string()}});
    it->second.status = proto::ParticipantStatus::Online;
    const proto::Participant entry = it->second;
    auto adding = add_endpoint(entry);
    if (auto r = co_await std::move(adding); !r) co_return std::unexpected(std::move(r.error()));
    co_return controller_sender_.on_message(message);
  }
  log::debug(kParticipantTarget, "dropping heartbeat from offline participant with lower epoch",
             {{"from", from.to_string()},
              {"heartbeat_epoch", remote},
              {"current_epoch", "Some(" + std::to_string(*local) + ")"}});
  co_return SessionOutputBatch{};
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionParticipant::update_participant_state(
    const proto::Message& message) {
  if (!message.get_payload())
    co_return std::unexpected(SessionError::MissingPayload{"update_participant_state"});
  auto command = message.get_command_payload();
  if (!command) co_return std::unexpected(SessionError::MessageError{command.error()});
  auto got = (*command)->as_update_participant_state_payload();
  if (!got) co_return std::unexpected(SessionError::MessageError{got.error()});
  const proto::UpdateParticipantStatePayload& payload = **got;
  if (!payload.participant)
    co_return std::unexpected(
        SessionError::MissingPayload{"update_participant_state: missing participant name"});
  const proto::Name& name = *payload.participant;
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
  const auto state = proto::to_i32(payload.new_state);
  if (state != 0 && state != 1)
    co_return std::unexpected(
        SessionError::MissingPayload{"update_participant_state: invalid participant state"});
  if (const auto conn = message.try_get_incoming_conn()) {
    // The route's name is held here: add_route reads it after its first suspension.
    const proto::Name source = message.get_source();
    auto routing = settings_.routes->add_route(source, *conn);
    if (auto r = co_await std::move(routing); !r) co_return std::unexpected(std::move(r.error()));
  }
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
    controller_sender_.remove_participant(name);
    session_.remove_participant(name);
    log::debug(kParticipantTarget, "participant " + name.to_string() + " is now offline");
    co_return reply(message, T::GroupAck, proto::CommandPayload{proto::GroupAckPayload{}});
  }
  if (it == group_list_.end()) {
    log::debug(kParticipantTarget, "received online state for unknown participant",
               {{"name", name.to_string()}});
    co_return SessionOutputBatch{};
  }
  if (const auto local = local_epoch(); local && payload.epoch != *local) {
    log::debug(
        kParticipantTarget, "epoch mismatch on rejoin, sending NACK",
        {{"name", name.to_string()}, {"local_epoch", *local}, {"remote_epoch", payload.epoch}});
    co_return reply(message, T::GroupNack, proto::CommandPayload{proto::GroupNackPayload{}});
  }
  it->second.status = proto::ParticipantStatus::Online;
  log::debug(kParticipantTarget, "participant " + name.to_string() + " is now online");
  const proto::Participant entry = it->second;
  auto adding = add_endpoint(entry);
  if (auto r = co_await std::move(adding); !r) co_return std::unexpected(std::move(r.error()));
  co_return reply(message, T::GroupAck, proto::CommandPayload{proto::GroupAckPayload{}});
}

SessionResult<SessionOutputBatch> SessionParticipant::update_participant_state_from_app(
    const proto::Message& message, std::optional<AckSender> completion) {
  if (pending_) return std::unexpected(SessionError::StatusChangeInProgress{});
  const std::uint32_t id = message.get_message_id();
  if (!message.get_payload())
    return std::unexpected(SessionError::MissingPayload{"update_participant_state_from_app"});
  auto command = message.get_command_payload();
  if (!command) return std::unexpected(SessionError::MessageError{command.error()});
  auto got = (*command)->as_update_participant_state_payload();
  if (!got) return std::unexpected(SessionError::MessageError{got.error()});
  const proto::ParticipantStatus new_state = (*got)->new_state;
  const auto state = proto::to_i32(new_state);
  if (state != 0 && state != 1)
    return std::unexpected(SessionError::MissingPayload{"update_participant_state: invalid state"});
  if (new_state == proto::ParticipantStatus::Online)
    for (auto& [name, p] : group_list_) p.status = proto::ParticipantStatus::Offline;
  proto::UpdateParticipantStatePayload payload{settings_.source, new_state,
                                               local_epoch().value_or(0)};
  auto m = build_message(settings_.control, T::UpdateParticipantState, id,
                         proto::CommandPayload{std::move(payload)}, true);
  if (!m) return std::unexpected(std::move(m.error()));
  auto sent = controller_sender_.on_message(*m);
  // A change that was never sent does not hold the slot: the next one may go.
  if (sent) pending_ = ParticipantStatusChange{std::move(completion), new_state, T::UpdateParticipantState, id};
  return sent;
}

SessionResult<void> SessionParticipant::on_group_ack(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  const proto::Name acker = message.get_source();
  log::debug(kParticipantTarget, "received group ack message",
             {{"name", acker.to_string()}, {"id", id}});
  if (auto r = controller_sender_.on_message(message); !r) return std::unexpected(std::move(r.error()));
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
  if (controller_sender_.is_pending(id)) return {};
  // A rejoin request is answered by the moderator's RejoinReply, not by an acknowledgement.
  if (pending_->message_type != T::UpdateParticipantState) return {};
  ParticipantStatusChange change = std::move(*pending_);
  pending_.reset();
  internal::answer(change.ack_tx, AckResult{});
  if (change.requested == proto::ParticipantStatus::Offline) {
    online_ = false;
    controller_sender_.stop_heartbeat();
  } else {
    online_ = true;
    controller_sender_.restart_heartbeat();
  }
  return {};
}

// ---- rejoin -------------------------------------------------------------------------------

SessionResult<SessionOutputBatch> SessionParticipant::refresh_own_leaf() {
  // A join validates every leaf of the group, and the token in a leaf expires. Only the
  // moderator commits, so a participant renews its leaf past half its token's lifetime by
  // asking to be readmitted with a key package that carries a fresh token.
  if (!mls_ || !group_joined_ || !online_ || draining_ || pending_ || !moderator_name_)
    return SessionOutputBatch{};
  const rt::Clock& clock = settings_.env.clock ? *settings_.env.clock : rt::system_clock();
  if (!mls_->client().leaf_needs_refresh(clock.wall_now())) return SessionOutputBatch{};
  log::debug(kParticipantTarget, "refresh our leaf before its token expires");
  return send_rejoin_request(std::nullopt, false);
}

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
  auto m = build_message(moderator, T::RejoinRequest, id,
                         proto::CommandPayload{proto::RejoinRequestPayload{settings_.source,
                                                                           std::move(key_package)}},
                         false);
  if (!m) return std::unexpected(std::move(m.error()));
  return RejoinRequestParts{std::move(*m), id, moderator};
}

SessionResult<SessionOutputBatch> SessionParticipant::send_rejoin_request(
    std::optional<AckSender> ack_tx, bool after_heartbeat) {
  auto request = build_rejoin_request();
  if (!request) return std::unexpected(std::move(request.error()));
  auto sent = controller_sender_.on_message(request->message);
  if (!sent) {
    internal::answer(ack_tx, std::unexpected(sent.error()));
    return sent;
  }
  pending_ = ParticipantStatusChange{std::move(ack_tx), proto::ParticipantStatus::Online,
                                 T::RejoinRequest, request->message_id};
  log::debug(kParticipantTarget,
             after_heartbeat ? "sent rejoin request to moderator (epoch mismatch on heartbeat)"
                             : "sent rejoin request to moderator",
             {{"name", request->moderator.to_string()}, {"id", request->message_id}});
  return sent;
}

SessionResult<SessionOutputBatch> SessionParticipant::on_group_nack(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kParticipantTarget, "received group nack message",
             {{"name", message.get_source().to_string()}, {"id", id}});
  if (!pending_ || pending_->message_id != id ||
      pending_->requested != proto::ParticipantStatus::Online)
    return SessionOutputBatch{};
  ParticipantStatusChange change = std::move(*pending_);
  pending_.reset();
  (void)controller_sender_.on_timer_failure(id);
  return send_rejoin_request(std::move(change.ack_tx), false);
}

SessionResult<SessionOutputBatch> SessionParticipant::on_rejoin_reply(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kParticipantTarget, "received rejoin reply",
             {{"name", message.get_source().to_string()}, {"id", id}});
  // Only the reply to this participant's own pending rejoin request resets its group state; a
  // stray reply is acknowledged (so that its sender stops resending it) and changes nothing.
  const bool matches = pending_ && pending_->message_id == id &&
                       pending_->message_type == T::RejoinRequest &&
                       pending_->requested == proto::ParticipantStatus::Online;
  if (auto r = controller_sender_.on_message(message); !r) return std::unexpected(std::move(r.error()));
  auto payload = message.get_rejoin_reply_payload();
  if (!payload) return std::unexpected(SessionError::MessageError{payload.error()});
  if (matches) {
    bool reset = false;
    if (mls_ && !(*payload)->mls_content.empty()) {
      auto r = mls_->process_rejoin_welcome((*payload)->mls_content, (*payload)->commit_id);
      if (r) {
        reset = true;
        log::debug(kParticipantTarget, "MLS state reset via rejoin welcome",
                   {{"commit_id", (*payload)->commit_id}});
      } else {
        log::error(kParticipantTarget, "failed to process rejoin welcome",
                   {{"error", r.error().text()}});
      }
    }
    ParticipantStatusChange change = std::move(*pending_);
    pending_.reset();
    if (reset) {
      internal::answer(change.ack_tx, AckResult{});
      online_ = true;
      controller_sender_.restart_heartbeat();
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
  return reply(message, T::GroupAck, proto::CommandPayload{proto::GroupAckPayload{}});
}

// ---- persistence --------------------------------------------------------------------------

void SessionParticipant::persist() const {
  if (!settings_.persistence) return;
  auto record = PersistedSession::make(
      settings_.session_id, settings_.source, settings_.destination, settings_.control,
      settings_.direction, settings_.config, conn_id_, mls_ ? &*mls_ : nullptr,
      participant_role(moderator_name_, participants()));
  if (auto r = write_session_record(*settings_.persistence, record); !r)
    log::error(kParticipantTarget, "failed to persist participant session state",
               {{"error", r.error().text()}, {"session_id", settings_.session_id}});
  persist_app_identity(*settings_.persistence, *settings_.auth_provider);
}

std::unique_ptr<RoleHandler> make_session_participant(SessionSettings settings, Session session) {
  return std::make_unique<SessionParticipant>(std::move(settings), std::move(session));
}

}  // namespace parlanx::fabric::session
