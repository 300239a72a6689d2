/*
 * Routes the commands of a session to its sending or receiving half and turns a missing half into
 * an error or an empty result. Messages go by type and direction, timer events by the message type
 * they carry, and error reports to the sender. Which halves exist is settled at construction, so
 * the calls test for them first. StartDrain sets draining_ and gives the halves a drain state;
 * halves_drained reads that state with the pending counts, so it can become true later, once the
 * pending work is gone.
 */
#include "fabric/session/session.h"

#include "fabric/session/internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace {
constexpr std::string_view kSessionTarget = "kova_session::session";

}  // namespace

Session::Session(std::uint32_t session_id, const SessionConfig& config, proto::Name local_name,
                 CommandSender tx, SessionDirection direction, TimerEnv env)
    : local_name_(std::move(local_name)) {
  std::optional<TimerConfig> timers;
  if (config.interval && config.max_retries)
    timers = TimerConfig{*config.interval, std::nullopt, *config.max_retries, TimerType::Constant};
  const bool send =
      direction == SessionDirection::SendOnly || direction == SessionDirection::Bidirectional;
  const bool recv =
      direction == SessionDirection::ReceiveOnly || direction == SessionDirection::Bidirectional;
  // Both halves are given tx and env as lvalues, since a bidirectional session makes the two. The
  // receiver gets local_name_ because the parameter has been moved from.
  if (send) sender_.emplace(timers, session_id, config.session_type, tx, env);
  if (recv) receiver_.emplace(local_name_, timers, tx, session_id, config.session_type, env);
}

void Session::attach_sequence_store(mls::PersistenceStore store, std::string key) {
  if (sender_) sender_->attach_sequence_store(std::move(store), std::move(key));
}

SessionResult<SessionOutputBatch> Session::on_message(SessionMessage::OnMessage&& m) {
  const auto type = m.message.get_session_message_type();
  // Every message of the session passes here: its fields are made only when they are written.
  if (log::enabled(log::Level::Debug, kSessionTarget))
    log::debug(kSessionTarget, "received message",
               {{"message_id", m.message.get_message_id()},
                {"session_message_type", kind_name(type)},
                {"name", local_name_.to_string()},
                {"source", m.message.get_source().to_string()},
                {"direction", direction_name(m.direction)}});
  // Acks and retransmission requests go to the sender whatever their direction; a plain Msg is
  // told apart by direction, South to the sender and North to the receiver.
  const bool to_sender =
      type == proto::SessionMessageType::MsgAck || type == proto::SessionMessageType::RtxRequest ||
      (type == proto::SessionMessageType::Msg && m.direction == MessageDirection::South);
  const bool to_receiver =
      type == proto::SessionMessageType::RtxReply ||
      (type == proto::SessionMessageType::Msg && m.direction == MessageDirection::North);
  if (to_sender) {
    if (!sender_) {
      // Both the side waiting on ack_tx and the caller learn that there is no sending half.
      internal::answer(m.ack_tx, std::unexpected(SessionError::SessionSenderShutdown{}));
      return std::unexpected(SessionError::SessionSenderShutdown{});
    }
    return sender_->on_message(std::move(m.message), std::move(m.ack_tx));
  }
  if (to_receiver) {
    // The receiver's on_message takes no ack_tx, so it is let go here without an answer, even when
    // the receiver is missing.
    m.ack_tx.reset();
    if (!receiver_) return std::unexpected(SessionError::SessionReceiverShutdown{});
    return receiver_->on_message(std::move(m.message));
  }
  // The type error goes to the caller alone; ack_tx gets a default AckResult.
  internal::answer(m.ack_tx, AckResult{});
  return std::unexpected(SessionError::SessionMessageTypeUnexpected{type});
}

SessionResult<SessionOutputBatch> Session::on_message(SessionMessage&& command) {
  using M = SessionMessage;
  if (auto* m = command.get<M::OnMessage>()) return on_message(std::move(*m));
  if (auto* e = command.get<M::MessageError>()) {
    log::debug(kSessionTarget, "received message error: " + e->error.debug_text(),
               {{"name", local_name_.to_string()}});
    if (!sender_) return std::unexpected(SessionError::SessionSenderShutdown{});
    return sender_->on_message_error(std::move(e->error));
  }
  // Shared by timeouts and failures, whose types differ but carry the same fields. A Msg timer
  // belongs to the sender, an RtxRequest timer to the receiver, whose calls also need the name; a
  // missing name is reported before a missing receiver.
  auto on_timer = [&](auto& t, bool failure) -> SessionResult<SessionOutputBatch> {
    if (t.message_type == proto::SessionMessageType::Msg) {
      if (!sender_) return std::unexpected(SessionError::SessionSenderShutdown{});
      return failure ? sender_->on_timer_failure(t.message_id) : sender_->on_timeout(t.message_id);
    }
    if (t.message_type == proto::SessionMessageType::RtxRequest) {
      if (!t.name) return std::unexpected(SessionError::MissingParticipantNameOnTimer{});
      if (!receiver_) return std::unexpected(SessionError::SessionReceiverShutdown{});
      return failure ? receiver_->on_timer_failure(t.message_id, *t.name)
                     : receiver_->on_timeout(t.message_id, *t.name);
    }
    return std::unexpected(SessionError::SessionMessageTypeUnexpected{t.message_type});
  };
  if (auto* t = command.get<M::TimerTimeout>()) return on_timer(*t, false);
  if (auto* t = command.get<M::TimerFailure>()) return on_timer(*t, true);
  if (command.is<M::StartDrain>()) {
    draining_ = true;
    // A half with nothing pending is Drained at once. A sender with, say, two pending messages
    // becomes Draining, and halves_drained accepts it when the count is 0.
    if (sender_)
      sender_->set_drain_state(sender_->num_pending() == 0 ? DrainState::Drained
                                                           : DrainState::Draining);
    if (receiver_)
      receiver_->set_drain_state(receiver_->num_pending_rtx() == 0 ? DrainState::Drained
                                                                   : DrainState::Draining);
    return SessionOutputBatch{};
  }
  return std::unexpected(SessionError::SessionMessageInternalUnexpected{command.debug_text()});
}

SessionResult<SessionOutputBatch> Session::add_participant(const proto::Participant& participant) {
  auto name = participant.get_name();
  if (!name) return std::unexpected(SessionError::MessageError{name.error()});
  log::debug(kSessionTarget, "add participant",
             {{"name", name->to_string()}, {"local_name", local_name_.to_string()}});
  // Having no sender is not an error here: the result is an empty batch, and the receiver is not
  // told of the participant.
  if (!sender_) return SessionOutputBatch{};
  return sender_->add_endpoint(participant);
}

void Session::remove_participant(const proto::Name& endpoint) {
  log::debug(kSessionTarget, "remove participant",
             {{"endpoint", endpoint.to_string()}, {"local_name", local_name_.to_string()}});
  if (sender_) sender_->remove_endpoint(endpoint);
  if (receiver_) receiver_->remove_endpoint(endpoint);
}

void Session::close() {
  if (sender_) sender_->close();
  if (receiver_) receiver_->close();
}

std::vector<proto::Name> Session::missing_acks(std::uint32_t id) const {
  return sender_ ? sender_->missing_acks(id) : std::vector<proto::Name>{};
}

// A half whose drain has not started fails the test even with nothing pending, while a missing
// half passes. No state is changed: a Draining half with count 0 passes without being set to
// Drained.
bool Session::halves_drained() const {
  auto ok_sender = !sender_ || sender_->drain_state() == DrainState::Drained ||
                   (sender_->drain_state() == DrainState::Draining && sender_->num_pending() == 0);
  auto ok_receiver =
      !receiver_ || receiver_->drain_state() == DrainState::Drained ||
      (receiver_->drain_state() == DrainState::Draining && receiver_->num_pending_rtx() == 0);
  return ok_sender && ok_receiver;
}

}  // namespace parlanx::fabric::session
