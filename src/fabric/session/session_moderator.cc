#include "fabric/session/session_moderator.h"

#include <random>

#include "fabric/proto/builder.h"
#include "fabric/session/persisted.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kModeratorTarget = "kova_session::session_moderator";

using T = proto::SessionMessageType;

// fresh_id: a random message id; never 0 (an unstarted phase) nor the placeholder commit id.
std::uint32_t fresh_id() {
  thread_local std::mt19937 gen{std::random_device{}()};
  for (;;) {
    const auto id = static_cast<std::uint32_t>(gen());
    if (id != 0 && id != kPlaceholderCommitId) return id;
  }
}

// key_of: the group-list key of a name: the name with the null id.
proto::Name key_of(proto::Name n) {
  if (n.name) n.reset_id();
  return n;
}

bool is_data(T t) {
  return proto::to_i32(t) <= 4;
}

SessionError message_error(proto::MessageError e) {
  return SessionError::MessageError{std::move(e)};
}

// command_payload: the command payload of a message, MissingPayload(context) without one.
SessionResult<const proto::CommandPayload*> command_payload(const proto::Message& m,
                                                            std::string_view context) {
  const auto& p = m.get_payload();
  if (!p) return std::unexpected(SessionError::MissingPayload{std::string(context)});
  auto c = m.get_command_payload();
  if (!c) return std::unexpected(message_error(c.error()));
  return *c;
}

bool valid_status(proto::ParticipantStatus s) {
  return s == proto::ParticipantStatus::Online || s == proto::ParticipantStatus::Offline;
}
}  // namespace

SessionModerator::SessionModerator(SessionSettings settings, Session session)
    : s_(std::move(settings)), session_(std::move(session)), sender_(make_controller_sender(s_)) {}

std::unique_ptr<RoleHandler> make_session_moderator(SessionSettings settings, Session session) {
  return std::make_unique<SessionModerator>(std::move(settings), std::move(session));
}

// ---- the loop's face -------------------------------------------------------------------------

asio::awaitable<SessionResult<void>> SessionModerator::init() {
  if (initialised_) co_return SessionResult<void>{};
  auto creating = create_mls_state(s_);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (*created) mls_.emplace(std::move(**created));
  if (mls_) mls_->set_next_msg_id(0);
  initialised_ = true;
  persist_moderator_session();
  co_return SessionResult<void>{};
}

std::vector<proto::Participant> SessionModerator::participants() const {
  return participant_list();
}

std::vector<proto::Participant> SessionModerator::participant_list() const {
  std::vector<proto::Participant> out;
  out.reserve(group_list_.size());
  for (const auto& [key, p] : group_list_) out.push_back(p);
  return out;
}

bool SessionModerator::drain_completed() const {
  const bool controls_done =
      sender_.num_pending() == 0 || sender_.state() == ControllerSenderState::Closed;
  return controls_done && session_.halves_drained();
}

std::optional<SessionMessage> SessionModerator::take_local_command() {
  if (local_.empty()) return std::nullopt;
  SessionMessage m = std::move(local_.front());
  local_.pop_front();
  return m;
}

asio::awaitable<SessionResult<void>> SessionModerator::on_shutdown() {
  // The channel and control subscriptions of a group were made over the first participant's
  // connection; they are withdrawn with the session.
  if (multicast() && conn_id_ && s_.routes) {
    for (const proto::Name* n : {&s_.destination, &s_.control}) {
      auto unsubscribing = s_.routes->delete_subscription(*n, *conn_id_);
      auto r = co_await std::move(unsubscribing);
      if (!r)
        log::debug(kModeratorTarget, "failed to delete subscription at shutdown",
                   {{"name", n->to_string()}, {"error", r.error().text()}});
      auto unrouting = s_.routes->delete_route(*n, *conn_id_);
      auto d = co_await std::move(unrouting);
      if (!d)
        log::debug(kModeratorTarget, "failed to delete route at shutdown",
                   {{"name", n->to_string()}, {"error", d.error().text()}});
    }
  }
  session_.close();
  co_return SessionResult<void>{};
}

std::optional<std::uint64_t> SessionModerator::epoch() const {
  if (!mls_) return std::nullopt;
  return mls_->state().client().epoch();
}

// ---- the message filter ----------------------------------------------------------------------

asio::awaitable<SessionResult<SessionOutputBatch>> SessionModerator::on_message(
    SessionMessage command) {
  using M = SessionMessage;
  BatchResult r = Batch{};
  if (auto* on = command.get<M::OnMessage>()) {
    auto handling = on_app_or_fabric(std::move(*on));
    r = co_await std::move(handling);
  } else if (auto* e = command.get<M::MessageError>()) {
    r = on_message_error(std::move(e->error));
  } else if (auto* t = command.get<M::TimerTimeout>()) {
    if (is_data(t->message_type))
      r = session_.on_message(std::move(command));
    else
      r = sender_.on_timeout(t->message_id, t->message_type, epoch());
  } else if (auto* f = command.get<M::TimerFailure>()) {
    r = on_timer_failure(*f);
  } else if (auto* d = command.get<M::ParticipantDisconnected>()) {
    r = on_participant_disconnected(d->name);
  } else if (command.is<M::StartDrain>()) {
    log::debug(kModeratorTarget, "start draining by calling delete_all");
    draining_ = true;
    r = delete_all(std::nullopt);
  } else {
    r = std::unexpected(SessionError::SessionMessageInternalUnexpected{command.debug_text()});
  }
  if (!r) co_return r;
  if (auto p = protect_outbound_batch(*r); !p) co_return std::unexpected(std::move(p.error()));
  co_return r;
}

asio::awaitable<SessionModerator::BatchResult> SessionModerator::on_app_or_fabric(
    SessionMessage::OnMessage on) {
  proto::Message& msg = on.message;
  const T type = msg.get_session_message_type();
  if (on.direction == MessageDirection::North) sender_.on_received_activity(msg);
  if (!online_) {
    const bool passes = type == T::GroupAck || (type == T::UpdateParticipantState &&
                                                on.direction == MessageDirection::South);
    if (!passes) {
      log::debug(kModeratorTarget, "moderator is off-line, drop the message",
                 {{"name", s_.source.to_string()}});
      co_return std::unexpected(SessionError::ParticipantOffLine{});
    }
  }
  if (is_data(type)) {
    if (on.direction == MessageDirection::South) {
      if (s_.config.session_type == proto::SessionType::PointToPoint)
        msg.get_kova_header_mut().set_destination(s_.destination);
      sender_.on_sent_activity();
    } else if (mls_) {
      if (auto opened = mls_->state().process_message(msg, mls::MessageDirection::North); !opened)
        co_return std::unexpected(SessionError::from_mls_state(std::move(opened.error())));
    }
    co_return session_.on_message(std::move(on));
  }
  log::debug(kModeratorTarget, "received  message",
             {{"message", kind_name(type)}, {"source", msg.get_source().to_string()}});
  auto handling = on_control_message(std::move(msg), on.direction, std::move(on.ack_tx));
  co_return co_await std::move(handling);
}

SessionModerator::BatchResult SessionModerator::on_message_error(SessionError error) {
  if (error.is_control_send_failure()) {
    const auto id = error.get<SessionError::KovaSendFailure>()->ctx->session_context->message_id;
    if (auto r = handle_control_failure(id, std::move(error)); !r)
      return std::unexpected(std::move(r.error()));
    return Batch{};
  }
  const auto* k = error.get<SessionError::KovaSendFailure>();
  if (!k || !k->ctx || !k->ctx->session_context)
    log::warn(kModeratorTarget, "Received MessageError without session context");
  return session_.on_message(SessionMessage::MessageError{std::move(error)});
}

SessionModerator::BatchResult SessionModerator::on_timer_failure(
    const SessionMessage::TimerFailure& failure) {
  if (!is_data(failure.message_type)) {
    auto r = handle_control_failure(failure.message_id,
                                    SessionError::MessageSendRetryFailed{failure.message_id});
    if (!r) return std::unexpected(std::move(r.error()));
    return Batch{};
  }
  const auto missing = session_.missing_acks(failure.message_id);
  for (const auto& name : mark_participant_offline(group_list_, missing, true)) {
    sender_.remove_participant(name);
    session_.remove_participant(name);
  }
  return session_.on_message(failure);
}

SessionModerator::BatchResult SessionModerator::on_participant_disconnected(
    const std::optional<proto::Name>& name) {
  if (!name) return std::unexpected(SessionError::MissingParticipantNameOnDisconnection{});
  log::debug(kModeratorTarget,
             "participant detected offline via missed heartbeats, marking offline locally",
             {{"participant", name->to_string()}});
  if (auto it = group_list_.find(key_of(*name)); it != group_list_.end())
    it->second.status = proto::ParticipantStatus::Offline;
  sender_.remove_participant(*name);
  session_.remove_participant(*name);
  return Batch{};
}

SessionModerator::BatchResult SessionModerator::delete_all(std::optional<AckSender> ack_tx) {
  log::debug(kModeratorTarget, "receive a close channel message, send signals to all participants");
  if (auto r = prepare_shutdown(); !r) return std::unexpected(std::move(r.error()));
  std::vector<proto::Name> names;
  for (const auto& [key, p] : group_list_) {
    auto n = p.get_name();
    if (!n) return std::unexpected(message_error(n.error()));
    names.push_back(proto::Name::with_id(key, n->id()));
  }
  // With nobody but the moderator in the group there is nobody to tell.
  if (names.size() <= 1) return Batch{};
  const std::uint32_t id = fresh_id();
  auto close = build_publish_message(s_.control, T::GroupClose, id,
                                     proto::GroupClosePayload{std::move(names)}, true);
  if (!close) return std::unexpected(std::move(close.error()));
  current_task_ = ModeratorTask::notify_participants(std::move(ack_tx));
  if (auto r = current_task_->commit_start(id); !r) return std::unexpected(std::move(r.error()));
  return sender_.on_message(*close);
}

// ---- the control-message handler -------------------------------------------------------------

asio::awaitable<SessionModerator::BatchResult> SessionModerator::on_control_message(
    proto::Message message, MessageDirection direction, std::optional<AckSender> ack_tx) {
  const T type = message.get_session_message_type();
  switch (type) {
    case T::DiscoveryRequest:
      // Invitations are the application's: a member cannot make the moderator invite anybody.
      if (direction == MessageDirection::North)
        co_return std::unexpected(SessionError::SessionMessageTypeUnexpected{type});
      co_return on_discovery_request(std::move(message), std::move(ack_tx));
    case T::DiscoveryReply: {
      auto handling = on_discovery_reply(std::move(message));
      co_return co_await std::move(handling);
    }
    case T::JoinReply:
      co_return on_join_reply(message);
    case T::LeaveRequest:
      // A member over the fabric speaks only of its own departure; the keys are the
      // application's and the moderator's own replay.
      if (direction == MessageDirection::North || message.contains_metadata(kLeaveReplySent) ||
          message.contains_metadata(kLeavingSession))
        co_return on_participant_leaving(std::move(message), direction, std::move(ack_tx));
      co_return on_leave_request(std::move(message), std::move(ack_tx));
    case T::LeaveReply: {
      auto handling = on_leave_reply(message);
      co_return co_await std::move(handling);
    }
    case T::GroupAck:
      co_return on_group_ack(message);
    case T::Heartbeat:
      co_return on_heartbeat(message);
    case T::UpdateParticipantState: {
      log::debug(kModeratorTarget, "received update participant state message",
                 {{"name", message.get_source().to_string()},
                  {"id", message.get_message_id()},
                  {"direction", direction_name(direction)}});
      if (direction == MessageDirection::South)
        co_return update_participant_state_from_app(message, std::move(ack_tx));
      auto handling = update_participant_state(message);
      co_return co_await std::move(handling);
    }
    case T::RejoinRequest:
      co_return on_rejoin_request(message);
    case T::JoinRequest:
    case T::GroupUpdate:
    case T::GroupWelcome:
    case T::GroupClose:
    case T::GroupProposal:
    case T::GroupNack:
    case T::RejoinReply:
      co_return std::unexpected(SessionError::SessionMessageTypeUnexpected{type});
    default:
      co_return std::unexpected(SessionError::SessionMessageTypeUnknown{type});
  }
}

SessionModerator::BatchResult SessionModerator::on_discovery_request(
    proto::Message message, std::optional<AckSender> ack_tx) {
  log::debug(kModeratorTarget, "received discovery request",
             {{"self.common.settings.id", s_.session_id}});
  if (current_task_) {
    enqueue(std::move(message), std::move(ack_tx),
            "Moderator is busy. Add invite participant task to the list and process it later");
    return Batch{};
  }
  log::debug(kModeratorTarget, "Create AddParticipant task with ack_tx");
  current_task_ = ModeratorTask::add_participant(std::move(ack_tx));
  const proto::Name dst = message.get_destination();
  if (group_list_.contains(key_of(dst)))
    return std::unexpected(fail_current_task(SessionError::ParticipantAlreadyInGroup{dst}));
  const std::uint32_t id = fresh_id();
  message.set_message_id(id);
  if (auto r = current_task_->discovery_start(id); !r)
    return std::unexpected(fail_current_task(std::move(r.error())));
  log::debug(kModeratorTarget, "send discovery request", {{"dst", dst.to_string()}, {"id", id}});
  auto sent = sender_.on_message(message);
  if (!sent) return std::unexpected(fail_current_task(std::move(sent.error())));
  return sent;
}

asio::awaitable<SessionModerator::BatchResult> SessionModerator::on_discovery_reply(
    proto::Message message) {
  const proto::Name src = message.get_source();
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "discovery reply", {{"source", src.to_string()}, {"id", id}});
  BatchResult out = sender_.on_message(message);
  if (!out) co_return out;
  if (!current_task_) co_return std::unexpected(SessionError::ModeratorTaskUnsupportedPhase{});
  // A repeated reply (the network may deliver one twice) starts no second join.
  if (current_task_->kind() == TaskKind::AddParticipant && current_task_->discovery().completed &&
      current_task_->discovery().timer_id == id) {
    log::debug(kModeratorTarget, "discovery reply already handled, ignoring", {{"id", id}});
    co_return out;
  }
  if (auto r = current_task_->discovery_complete(id); !r)
    co_return std::unexpected(std::move(r.error()));
  invitee_ = src;
  const std::uint64_t conn = message.try_get_incoming_conn().value_or(0);
  // From here on a failure leaves no request the task could still wait for: it fails the task,
  // so that the queue moves on.
  if (!first_participant_done_) {
    auto setting_up = first_participant_setup(conn);
    auto set_up = co_await std::move(setting_up);
    if (!set_up) co_return std::unexpected(fail_current_task(std::move(set_up.error())));
  }
  std::vector<proto::Name> routes{src};
  if (multicast()) {
    routes.push_back(s_.destination);
    routes.push_back(s_.control);
  }
  for (const auto& n : routes) {
    auto adding = s_.routes->add_route(n, conn);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(fail_current_task(std::move(added.error())));
  }
  sender_.set_group_name(multicast() ? s_.control : s_.destination);

  const std::uint32_t join_id = fresh_id();
  proto::JoinRequestPayload payload;
  if (multicast()) {
    payload.channel = s_.destination;
    payload.control = s_.control;
  }
  if (s_.config.mls)
    payload.mls_settings = proto::MlsSettings{s_.config.mls->header_integrity_validation_percent};
  if (s_.config.interval && s_.config.max_retries) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*s_.config.interval);
    payload.timer_settings =
        proto::TimerSettings{static_cast<std::uint32_t>(ms.count()), *s_.config.max_retries};
  }
  log::debug(kModeratorTarget, "send join request", {{"dst", src.to_string()}, {"id", join_id}});
  auto sent = send_control_message(src, T::JoinRequest, join_id, std::move(payload),
                                   s_.config.metadata, false);
  if (!sent) co_return std::unexpected(fail_current_task(std::move(sent.error())));
  append(*out, std::move(*sent));
  if (auto r = current_task_->join_start(join_id); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

asio::awaitable<SessionResult<void>> SessionModerator::first_participant_setup(std::uint64_t conn) {
  first_participant_done_ = true;
  conn_id_ = conn;
  if (s_.config.session_type == proto::SessionType::PointToPoint) {
    s_.destination = *invitee_;
  } else {
    log::debug(kModeratorTarget, "subscribe to channel " + s_.destination.to_string() +
                                     " and control " + s_.control.to_string());
    for (const proto::Name* n : {&s_.destination, &s_.control}) {
      auto subscribing = s_.routes->add_subscription(*n, conn);
      auto subscribed = co_await std::move(subscribing);
      if (!subscribed) co_return subscribed;
    }
  }
  if (mls_) {
    auto created = mls_->state().client().create_group();
    if (!created) co_return std::unexpected(SessionError::MlsOp{std::move(created.error())});
  }
  bool sends = false, receives = false;
  switch (s_.direction) {
    case SessionDirection::SendOnly:
      sends = true;
      break;
    case SessionDirection::ReceiveOnly:
      receives = true;
      break;
    case SessionDirection::Bidirectional:
      sends = receives = true;
      break;
    case SessionDirection::Inactive:
      break;
  }
  group_list_[key_of(s_.source)] = proto::Participant{
      s_.source, proto::ParticipantSettings{sends, receives}, proto::ParticipantStatus::Online};
  persist_moderator_session();
  co_return SessionResult<void>{};
}

SessionModerator::BatchResult SessionModerator::on_join_reply(const proto::Message& message) {
  const proto::Name src = message.get_source();
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "join reply", {{"source", src.to_string()}, {"id", id}});
  // The newcomer is the invitee whose discovery reply the join request answered; a join reply
  // from anybody else admits nobody.
  if (!current_task_ || current_task_->kind() != TaskKind::AddParticipant || !invitee_ ||
      !(*invitee_ == src) || current_task_->join().timer_id != id) {
    log::debug(kModeratorTarget, "join reply from a participant that was not invited, ignoring",
               {{"source", src.to_string()}, {"id", id}});
    return Batch{};
  }
  // A repeated reply admits nobody twice.
  if (current_task_->join().completed) {
    log::debug(kModeratorTarget, "join reply already handled, ignoring", {{"id", id}});
    return Batch{};
  }
  BatchResult out = sender_.on_message(message);
  if (!out) return out;
  if (auto r = current_task_->join_complete(id); !r) return std::unexpected(std::move(r.error()));
  auto payload = message.get_join_reply_payload();
  if (!payload) return std::unexpected(fail_current_task(message_error(payload.error())));
  if (!(*payload)->participant)
    return std::unexpected(fail_current_task(SessionError::MissingParticipantSettings{}));
  // The participant's name is the verified sender's, whatever the payload says.
  proto::Participant record = *(*payload)->participant;
  record.name = src;
  auto admitted = admit(message, std::move(record));
  if (!admitted) return std::unexpected(fail_current_task(std::move(admitted.error())));
  append(*out, std::move(*admitted));
  return out;
}

SessionModerator::BatchResult SessionModerator::admit(const proto::Message& message,
                                                      proto::Participant record) {
  const proto::Name name = *record.name;
  log::debug(kModeratorTarget, "add endpoint", {{"session_name", name.to_string()}});
  Batch out;
  auto endpoint = add_endpoint(record);
  if (!endpoint) return endpoint;
  append(out, std::move(*endpoint));
  group_list_[key_of(name)] = record;
  std::optional<proto::MlsPayload> commit, welcome;
  if (mls_) {
    auto change = mls_->add_participant(message);
    if (!change) {
      // The member is not in the MLS group: it is not in the session either.
      group_list_.erase(key_of(name));
      sender_.remove_participant(name);
      session_.remove_participant(name);
      return std::unexpected(SessionError::from_mls_state(std::move(change.error())));
    }
    const std::uint32_t commit_id = mls_->advance_msg_id();
    commit = proto::MlsPayload{commit_id, std::move(change->first)};
    welcome = proto::MlsPayload{commit_id, std::move(change->second)};
  }
  auto participants = participant_list();
  if (participants.size() < 3) {
    log::debug(kModeratorTarget, "cancel the a group update task");
    if (auto r = current_task_->commit_start(kPlaceholderCommitId); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = current_task_->ack_complete(kPlaceholderCommitId); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    log::debug(kModeratorTarget, "participant len is > 2, send a group update");
    const std::uint32_t update_id = fresh_id();
    log::debug(kModeratorTarget, "send add update to channel", {{"id", update_id}});
    auto sent = send_control_message(
        s_.control, T::GroupUpdate, update_id,
        proto::GroupUpdatePayload{proto::GroupUpdateOp::Add, record, participants, commit}, {},
        true);
    if (!sent) return sent;
    append(out, std::move(*sent));
    if (auto r = current_task_->commit_start(update_id); !r)
      return std::unexpected(std::move(r.error()));
  }
  std::uint32_t welcome_id = fresh_id();
  while (welcome_id == current_task_->commit().timer_id) welcome_id = fresh_id();
  log::debug(kModeratorTarget, "send welcome message",
             {{"dst", name.to_string()}, {"id", welcome_id}});
  auto sent =
      send_control_message(name, T::GroupWelcome, welcome_id,
                           proto::GroupWelcomePayload{std::move(participants), welcome}, {}, false);
  if (!sent) return sent;
  append(out, std::move(*sent));
  if (auto r = current_task_->welcome_start(welcome_id); !r)
    return std::unexpected(std::move(r.error()));
  persist_moderator_session();
  return out;
}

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
  const proto::Name member = proto::Name::with_id(dst, stored->id());
  message.get_kova_header_mut().set_destination(member);
  message.set_message_id(fresh_id());
  log::debug(kModeratorTarget, "remove endpoint from the session",
             {{"session_name", member.to_string()}});
  auto removal = remove_participant_from_group(member, message);
  if (!removal) return std::unexpected(std::move(removal.error()));
  Batch out;
  auto step = [&]() -> SessionResult<void> {
    if (removal->before.size() > 2) {
      auto [update_id, sent] = send_group_update(proto::GroupUpdatePayload{
          proto::GroupUpdateOp::Remove, removal->removed, removal->before, removal->mls});
      if (!sent) return std::unexpected(std::move(sent.error()));
      if (auto r = current_task_->commit_start(update_id); !r) return r;
      pending_leave_request_ = std::move(message);
      out = std::move(*sent);
      return {};
    }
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
  if (!awaited) {
    log::debug(kModeratorTarget, "leave reply for no removal in progress, ignoring", {{"id", id}});
    co_return sender_.on_message(message);
  }
  auto deleting = s_.routes->delete_route(src, message.try_get_incoming_conn().value_or(0));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  BatchResult out = sender_.on_message(message);
  if (!out) co_return out;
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
                        message.contains_metadata(kLeaveReplySent) &&
                        !message.contains_metadata(kLeavingSession);
  const proto::Name name = answered ? message.get_destination() : message.get_source();
  auto it = group_list_.find(key_of(name));
  if (it == group_list_.end()) {
    log::debug(kModeratorTarget, "detected disconnection of participant " + name.to_string() +
                                     " that is not part of the group, ignore the message");
    return Batch{};
  }
  log::debug(kModeratorTarget, "disconnection detected", {{"disconnected", name.to_string()}});
  Batch out = app_batch(std::unexpected(SessionError::ParticipantDisconnected{name}));
  if (!answered) {
    auto reply = build_publish_message(name, T::LeaveReply, message.get_message_id(),
                                       proto::LeaveReplyPayload{}, false);
    if (!reply) return std::unexpected(std::move(reply.error()));
    sender_.remove_participant(name);
    out.emplace_back(ToKova{std::move(*reply)});
    message.remove_metadata(kLeavingSession);
    message.insert_metadata(std::string(kLeaveReplySent), "TRUE");
    message.get_kova_header_mut().set_destination(name);
    message.get_kova_header_mut().set_source(s_.source);
  }
  if (s_.config.session_type == proto::SessionType::PointToPoint || group_list_.size() == 2) {
    log::debug(kModeratorTarget, "no one is left connected connected to the session, close it");
    if (auto r = prepare_shutdown(); !r) return std::unexpected(std::move(r.error()));
    sender_.remove_participant(name);
    session_.remove_participant(name);
    return out;
  }
  if (current_task_) {
    enqueue(std::move(message), std::move(ack_tx),
            "Moderator is busy. Add disconnection handling task to the list and process it later");
    return out;
  }
  log::debug(kModeratorTarget, "Create disconnected task for the disconnection handling");
  current_task_ = ModeratorTask::notify_participants(std::move(ack_tx));
  log::debug(kModeratorTarget, "remove disconnected endpoint from the session",
             {{"endpoint", name.to_string()}});
  auto removal = remove_participant_from_group(name, message);
  if (!removal) return std::unexpected(std::move(removal.error()));
  auto [update_id, sent] = send_group_update(proto::GroupUpdatePayload{
      proto::GroupUpdateOp::Remove, removal->removed, removal->before, removal->mls});
  if (!sent) return std::unexpected(fail_current_task(std::move(sent.error())));
  if (auto r = current_task_->commit_start(update_id); !r)
    return std::unexpected(fail_current_task(std::move(r.error())));
  append(out, std::move(*sent));
  return out;
}

SessionModerator::BatchResult SessionModerator::on_group_ack(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "received group ack",
             {{"from", message.get_source().to_string()}, {"id", id}});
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
    pending_status_change_.reset();
    end_status_change(std::move(change), nullptr);
    current_task_.reset();
    requeue_next_task();
    return out;
  }
  // An id no started phase waits for (an unstarted phase's 0 included) advances nothing.
  if (!current_task_->waits_for(id))
    return std::unexpected(SessionError::ModeratorTaskUnexpectedTimerId{id});
  if (auto r = current_task_->ack_complete(id); !r) return std::unexpected(std::move(r.error()));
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

SessionModerator::BatchResult SessionModerator::on_heartbeat(const proto::Message& message) {
  const proto::Name from = message.get_source();
  log::debug(kModeratorTarget, "heartbeat received from " + from.to_string());
  auto it = group_list_.find(key_of(from));
  if (it == group_list_.end()) {
    log::debug(kModeratorTarget, "dropping heartbeat from unknown participant",
               {{"from", from.to_string()}});
    return Batch{};
  }
  auto stored = it->second.get_name();
  if (!stored || !(*stored == from)) {
    log::debug(kModeratorTarget, "dropping heartbeat from unknown participant (id mismatch)",
               {{"from", from.to_string()}});
    return Batch{};
  }
  if (it->second.status == proto::ParticipantStatus::Online) {
    log::debug(kModeratorTarget, "participant is online, forwarding heartbeat to sender",
               {{"from", from.to_string()}});
    return sender_.on_message(message);
  }
  log::debug(kModeratorTarget, "participant is offline, checking MLS epoch",
             {{"from", from.to_string()}});
  auto payload = message.get_heartbeat_payload();
  if (!payload) return std::unexpected(message_error(payload.error()));
  const auto current = epoch();
  sender_.force_heartbeat();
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
  if (auto r = add_endpoint(it->second); !r) return r;
  return sender_.on_message(message);
}

asio::awaitable<SessionModerator::BatchResult> SessionModerator::update_participant_state(
    const proto::Message& message) {
  auto command = command_payload(message, "update_participant_state");
  if (!command) co_return std::unexpected(std::move(command.error()));
  auto payload = (*command)->as_update_participant_state_payload();
  if (!payload) co_return std::unexpected(message_error(payload.error()));
  if (!(*payload)->participant)
    co_return std::unexpected(
        SessionError::MissingPayload{"update_participant_state: missing participant name"});
  const proto::Name named = *(*payload)->participant;
  if (named == s_.source) {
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
    auto adding = s_.routes->add_route(src, *conn);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added.error()));
  }
  it = group_list_.find(key_of(src));
  if (it == group_list_.end()) co_return Batch{};
  if (state == proto::ParticipantStatus::Online) {
    const auto current = epoch();
    if (current && *current != (*payload)->epoch) {
      log::debug(kModeratorTarget, "epoch mismatch on rejoin, sending NACK",
                 {{"name", named.to_string()},
                  {"local_epoch", *current},
                  {"remote_epoch", (*payload)->epoch}});
      auto nack = build_publish_message(src, T::GroupNack, message.get_message_id(),
                                        proto::GroupNackPayload{}, false);
      if (!nack) co_return std::unexpected(std::move(nack.error()));
      co_return kova_batch(std::move(*nack));
    }
    it->second.status = proto::ParticipantStatus::Online;
    log::debug(kModeratorTarget, "participant " + named.to_string() + " is now online");
    if (auto r = add_endpoint(it->second); !r) co_return r;
  } else {
    if (it->second.status == proto::ParticipantStatus::Offline) {
      log::debug(kModeratorTarget, "received offline state for participant already offline",
                 {{"name", named.to_string()}});
      co_return Batch{};
    }
    it->second.status = proto::ParticipantStatus::Offline;
    const proto::Name member = it->second.name.value_or(src);
    sender_.remove_participant(member);
    session_.remove_participant(member);
    log::debug(kModeratorTarget, "participant " + named.to_string() + " is now offline");
  }
  auto ack = build_publish_message(src, T::GroupAck, message.get_message_id(),
                                   proto::GroupAckPayload{}, false);
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return kova_batch(std::move(*ack));
}

SessionModerator::BatchResult SessionModerator::update_participant_state_from_app(
    const proto::Message& message, std::optional<AckSender> ack_tx) {
  if (pending_status_change_ || current_task_)
    return std::unexpected(SessionError::StatusChangeInProgress{});
  // The request is checked before it takes the task slot, so that a refused one leaves the
  // moderator free.
  auto command = command_payload(message, "update_participant_state_from_app");
  if (!command) return std::unexpected(std::move(command.error()));
  auto payload = (*command)->as_update_participant_state_payload();
  if (!payload) return std::unexpected(message_error(payload.error()));
  const proto::ParticipantStatus state = (*payload)->new_state;
  if (!valid_status(state))
    return std::unexpected(SessionError::MissingPayload{"update_participant_state: invalid state"});
  const std::uint32_t id = message.get_message_id();
  const ParticipantTable before = group_list_;
  current_task_ = ModeratorTask::update_moderator_state();
  if (state == proto::ParticipantStatus::Online)
    for (auto& [key, p] : group_list_) p.status = proto::ParticipantStatus::Offline;
  proto::UpdateParticipantStatePayload announcement{s_.source, state, epoch().value_or(0)};
  pending_status_change_ = PendingStatusChange{std::move(ack_tx), state, id};
  auto sent = send_control_message(s_.control, T::UpdateParticipantState, id,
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
    PendingStatusChange change = std::move(*pending_status_change_);
    pending_status_change_.reset();
    end_status_change(std::move(change), nullptr);
    current_task_.reset();
    requeue_next_task();
  }
  return sent;
}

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
      if (!n) continue;
      bool silent = false;
      for (const auto& m : *missing) silent = silent || m == *n;
      p.status = silent ? proto::ParticipantStatus::Offline : proto::ParticipantStatus::Online;
    }
    online_ = true;
    sender_.restart_heartbeat();
  }
  if (!missing && change.ack_tx) (void)change.ack_tx->send(AckResult{});
}

SessionModerator::BatchResult SessionModerator::on_rejoin_request(const proto::Message& message) {
  const proto::Name from = message.get_source();
  const std::uint32_t id = message.get_message_id();
  log::debug(kModeratorTarget, "received rejoin request", {{"from", from.to_string()}, {"id", id}});
  auto command = command_payload(message, "rejoin_request");
  if (!command) return std::unexpected(std::move(command.error()));
  auto payload = (*command)->as_rejoin_request_payload();
  if (!payload) return std::unexpected(message_error(payload.error()));
  if (!(*payload)->participant) return std::unexpected(SessionError::MalformedParticipant{});
  // The participant readmitted is the verified sender; a request about another is ignored.
  if (!(key_of(*(*payload)->participant) == key_of(from))) {
    log::debug(kModeratorTarget, "rejoin request about another participant, ignoring",
               {{"from", from.to_string()}});
    return Batch{};
  }
  auto it = group_list_.find(key_of(from));
  if (it == group_list_.end()) {
    log::debug(kModeratorTarget, "rejoin request from unknown participant, ignoring",
               {{"from", from.to_string()}});
    return Batch{};
  }
  const proto::Participant record = it->second;
  if (record.status == proto::ParticipantStatus::Online) {
    if (!mls_) {
      log::debug(kModeratorTarget, "rejoin request from online participant (no MLS), ignoring",
                 {{"from", from.to_string()}});
      return Batch{};
    }
    log::debug(kModeratorTarget,
               "rejoin request from online participant \xe2\x80\x94 epoch mismatch implied by "
               "key_package, processing",
               {{"from", from.to_string()}});
  }
  if (current_task_) {
    log::debug(kModeratorTarget,
               "moderator is busy, dropping rejoin request (participant will retry)",
               {{"from", from.to_string()}});
    return Batch{};
  }
  current_task_ = ModeratorTask::rejoin_participant();
  std::uint32_t commit_id = 0;
  proto::Bytes commit, welcome;
  if (mls_) {
    // The MLS layer replaces the member only by a key package of the same identity.
    auto change = mls_->rejoin_participant(from, (*payload)->key_package);
    if (!change)
      return std::unexpected(
          fail_current_task(SessionError::from_mls_state(std::move(change.error()))));
    commit_id = mls_->advance_msg_id();
    commit = std::move(change->first);
    welcome = std::move(change->second);
  }
  auto step = [&]() -> BatchResult {
    log::debug(kModeratorTarget, "send rejoin reply (welcome) to participant",
               {{"dst", from.to_string()}, {"id", id}});
    auto reply = build_publish_message(
        from, T::RejoinReply, id, proto::RejoinReplyPayload{commit_id, std::move(welcome)}, false);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The reply carries the welcome: it is resent until the participant acknowledges it.
    BatchResult out = sender_.send_expecting(*reply, from);
    if (!out) return out;
    if (auto r = current_task_->welcome_start(id); !r) return std::unexpected(std::move(r.error()));
    if (record.status == proto::ParticipantStatus::Offline) {
      if (auto e = group_list_.find(key_of(from)); e != group_list_.end()) {
        e->second.status = proto::ParticipantStatus::Online;
        if (auto r = add_endpoint(e->second); !r) return std::unexpected(std::move(r.error()));
      }
    }
    std::uint32_t update_id = fresh_id();
    while (update_id == id) update_id = fresh_id();
    log::debug(kModeratorTarget, "send group update (rejoin) to channel", {{"id", update_id}});
    std::optional<proto::MlsPayload> mls;
    if (!commit.empty()) mls = proto::MlsPayload{commit_id, std::move(commit)};
    auto sent = send_control_message(
        s_.control, T::GroupUpdate, update_id,
        proto::GroupUpdatePayload{proto::GroupUpdateOp::Rejoin, record, participant_list(), mls},
        {}, true);
    if (!sent) return sent;
    append(*out, std::move(*sent));
    if (auto r = current_task_->commit_start(update_id); !r)
      return std::unexpected(std::move(r.error()));
    return out;
  };
  auto out = step();
  // A task whose messages never left could not end otherwise.
  if (!out) return std::unexpected(fail_current_task(std::move(out.error())));
  return out;
}

// ---- membership steps ------------------------------------------------------------------------

SessionModerator::BatchResult SessionModerator::add_endpoint(
    const proto::Participant& participant) {
  auto name = participant.get_name();
  if (!name) return std::unexpected(message_error(name.error()));
  sender_.add_participant(*name);
  return session_.add_participant(participant);
}

SessionResult<SessionModerator::Removal> SessionModerator::remove_participant_from_group(
    const proto::Name& name, const proto::Message& message) {
  Removal out;
  out.before = participant_list();
  auto it = group_list_.find(key_of(name));
  if (it == group_list_.end())
    return std::unexpected(fail_current_task(SessionError::ParticipantNotFound{name}));
  out.removed = it->second;
  group_list_.erase(it);
  sender_.remove_participant(name);
  session_.remove_participant(name);
  if (mls_) {
    auto commit = mls_->remove_participant(message);
    if (!commit)
      return std::unexpected(
          fail_current_task(SessionError::from_mls_state(std::move(commit.error()))));
    out.mls = proto::MlsPayload{mls_->advance_msg_id(), std::move(*commit)};
  }
  persist_moderator_session();
  return out;
}

std::pair<std::uint32_t, SessionModerator::BatchResult> SessionModerator::send_group_update(
    proto::GroupUpdatePayload payload) {
  const std::uint32_t id = fresh_id();
  return {id, send_control_message(s_.control, T::GroupUpdate, id, std::move(payload), {}, true)};
}

// ---- the task queue --------------------------------------------------------------------------

void SessionModerator::enqueue(proto::Message message, std::optional<AckSender> ack_tx,
                               std::string_view busy_text) {
  log::debug(kModeratorTarget, busy_text);
  todo_list_.emplace_back(std::move(message), std::move(ack_tx));
}

SessionError SessionModerator::fail_current_task(SessionError error) {
  if (current_task_) {
    if (auto ack = current_task_->take_ack())
      (void)ack->send(std::unexpected(SessionError::SessionCleanupFailed{error.text()}));
    current_task_.reset();
  }
  // The next request does not wait for a task that will never come.
  requeue_next_task();
  return error;
}

void SessionModerator::close_task_if_complete() {
  if (!current_task_) return;
  if (!current_task_->task_complete()) {
    log::debug(kModeratorTarget, "Current task is NOT completed");
    return;
  }
  current_task_.reset();
  requeue_next_task();
}

void SessionModerator::requeue_next_task() {
  if (current_task_) return;
  if (todo_list_.empty()) {
    log::debug(kModeratorTarget, "No tasks left to perform");
    return;
  }
  auto [message, ack_tx] = std::move(todo_list_.front());
  todo_list_.pop_front();
  log::debug(kModeratorTarget, "Re-enqueue a task from the todo list onto the processing loop");
  // The loop takes this before its next receive: the moderator never waits for room in the
  // channel its own loop reads.
  local_.emplace_back(
      SessionMessage::OnMessage{std::move(message), MessageDirection::South, std::move(ack_tx)});
}

SessionResult<void> SessionModerator::handle_control_failure(std::uint32_t message_id,
                                                             SessionError error) {
  const std::vector<proto::Name> missing = sender_.on_timer_failure(message_id);
  if (!current_task_) {
    requeue_next_task();
    return {};
  }
  if (current_task_->kind() == TaskKind::UpdateModeratorState) {
    if (!pending_status_change_ || pending_status_change_->message_id != message_id) {
      log::debug(kModeratorTarget, "failed control message does not belong to the current task",
                 {{"id", message_id}});
      return {};
    }
    PendingStatusChange change = std::move(*pending_status_change_);
    pending_status_change_.reset();
    auto ack = std::move(change.ack_tx);
    end_status_change(std::move(change), &missing);
    // Not every participant heard of the change: its requester learns of the failure.
    if (ack) (void)ack->send(std::unexpected(std::move(error)));
  } else {
    if (!current_task_->waits_for(message_id)) {
      log::debug(kModeratorTarget, "failed control message does not belong to the current task",
                 {{"id", message_id}});
      return {};
    }
    if (auto ack = current_task_->take_ack()) {
      if (current_task_->far_enough()) {
        for (const auto& name : mark_participant_offline(group_list_, missing, true)) {
          sender_.remove_participant(name);
          session_.remove_participant(name);
        }
        (void)ack->send(AckResult{});
      } else {
        (void)ack->send(std::unexpected(current_task_->failure_error(std::move(error))));
      }
    }
  }
  current_task_.reset();
  requeue_next_task();
  return {};
}

SessionResult<void> SessionModerator::prepare_shutdown() {
  log::debug(kModeratorTarget, "Preparing for shutdown: cleaning up state");
  draining_ = true;
  mls_.reset();
  todo_list_.clear();
  local_.clear();
  sender_.clear_pending();
  auto drained = session_.on_message(SessionMessage::StartDrain{kModeratorDrainGrace});
  if (!drained) return std::unexpected(std::move(drained.error()));
  sender_.start_drain();
  return {};
}

void SessionModerator::persist_moderator_session() const {
  if (!s_.persistence) return;
  const mls::MlsState* state = mls_ ? &mls_->state() : nullptr;
  const mls::MlsModeratorState* mod = mls_ ? &*mls_ : nullptr;
  PersistedSession record =
      PersistedSession::make(s_.session_id, s_.source, s_.destination, s_.control, s_.direction,
                             s_.config, conn_id_, state, moderator_role(participant_list(), mod));
  if (auto r = write_session_record(*s_.persistence, record); !r)
    log::error(kModeratorTarget, "failed to persist moderator session state",
               {{"error", r.error().text()}, {"session_id", s_.session_id}});
  if (s_.auth_provider) persist_app_identity(*s_.persistence, *s_.auth_provider);
}

// ---- outgoing messages -----------------------------------------------------------------------

SessionResult<proto::Message> SessionModerator::build_publish_message(
    const proto::Name& destination, proto::SessionMessageType type, std::uint32_t message_id,
    proto::CommandPayloadType payload, bool multicast) const {
  proto::MessageBuilder b;
  b.source(s_.source)
      .destination(destination)
      .session_type(s_.config.session_type)
      .session_message_type(type)
      .session_id(s_.session_id)
      .message_id(message_id)
      .payload(proto::Content{proto::CommandPayload{std::move(payload)}});
  if (multicast) b.fanout(256);
  auto m = b.build_publish();
  if (!m) return std::unexpected(message_error(m.error()));
  return std::move(*m);
}

SessionModerator::BatchResult SessionModerator::send_control_message(
    const proto::Name& destination, proto::SessionMessageType type, std::uint32_t message_id,
    proto::CommandPayloadType payload, std::optional<proto::MetadataMap> metadata, bool multicast) {
  auto m = build_publish_message(destination, type, message_id, std::move(payload), multicast);
  if (!m) return std::unexpected(std::move(m.error()));
  if (metadata) m->insert_metadata_map(std::move(*metadata));
  return sender_.on_message(*m);
}

SessionResult<void> SessionModerator::protect_outbound_batch(Batch& batch) {
  if (!s_.auth_provider) return {};
  const TokenProvider& provider = *s_.auth_provider;
  if (mls_) {
    // Members check every control header: with MLS none leaves unsigned.
    if (auto r = stamp_and_sign(batch, provider); !r) return r;
    for (auto& out : batch) {
      auto* k = std::get_if<ToKova>(&out);
      if (!k) continue;
      if (auto r = mls_->state().process_message(k->message, mls::MessageDirection::South); !r)
        return std::unexpected(SessionError::from_mls_state(std::move(r.error())));
    }
    return {};
  }
  if (auto r = stamp_identity(batch, provider); !r) return r;
  for (auto& out : batch) {
    auto* k = std::get_if<ToKova>(&out);
    if (!k || is_data(k->message.get_session_message_type())) continue;
    auto r = sign_control_header(k->message, provider);
    if (r) continue;
    // Without MLS a missing signing key is tolerated: the rest of the batch leaves unsigned.
    if (r.error().is<SessionError::SignatureKeyIsEmpty>() ||
        r.error().is<SessionError::SignatureKeyCollectionFailedWithAuthErr>())
      break;
    return r;
  }
  return {};
}

}  // namespace parlanx::fabric::session
