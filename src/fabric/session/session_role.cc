/*
 * Gives the roles of a session their common intake, output protection and message building. A
 * command enters through on_message_now, which settles what needs no waiting; on_message awaits
 * the rest. Messages pass gate before they are handled, and outputs pass protect, which stamps,
 * signs and seals them. Data messages can also go in three steps: open_ahead or seal_ahead
 * prepares the work, run does the part that touches just the work object, and finish returns to
 * the role's state. The helpers at the end build and send control messages and write the session's
 * record.
 */
#include "fabric/session/session_role.h"

#include <cassert>
#include <utility>
#include <variant>

#include "fabric/proto/builder.h"
#include "fabric/session/identity.h"
#include "fabric/session/internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

using T = proto::SessionMessageType;

// Tells two failures apart: a message with no payload at all gives MissingPayload with the
// caller's context, one with another kind of payload gives the message error. The result is a
// borrowed pointer, to be used while the message lives.
SessionResult<const proto::CommandPayload*> internal::command_payload(const proto::Message& m,
                                                                      std::string_view context) {
  const auto& p = m.get_payload();
  if (!p) return std::unexpected(SessionError::MissingPayload{std::string(context)});
  auto c = m.get_command_payload();
  if (!c) return std::unexpected(message_error(c.error()));
  return *c;
}

proto::ParticipantSettings internal::participant_settings(SessionDirection direction) {
  switch (direction) {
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

// sender_ is built from settings_, since the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so settings_ has to be declared before sender_.
SessionRole::SessionRole(SessionSettings settings, Session session, RoleLog log,
                         DroppedActivity dropped)
    : settings_(std::move(settings)),
      session_(std::move(session)),
      sender_(make_controller_sender(settings_)),
      log_(log),
      dropped_(dropped) {}

std::vector<proto::Participant> SessionRole::participants() const {
  std::vector<proto::Participant> out;
  out.reserve(group_list_.size());
  for (const auto& [key, p] : group_list_) out.push_back(p);
  return out;
}

std::optional<SessionMessage> SessionRole::take_local_command() {
  if (local_commands_.empty()) return std::nullopt;
  SessionMessage m = std::move(local_commands_.front());
  local_commands_.pop_front();
  return m;
}

// No value means no MLS group state, which callers take as having no epoch to compare, not as
// epoch 0.
std::optional<std::uint64_t> SessionRole::epoch() const {
  const mls::MlsState* mls = group_state();
  if (!mls) return std::nullopt;
  return mls->client().epoch();
}

// ---- the intake ---------------------------------------------------------------------------

std::optional<SessionResult<SessionOutputBatch>> SessionRole::on_message_now(
    SessionMessage& command) {
  using M = SessionMessage;
  Outputs out = SessionOutputBatch{};
  if (auto* on = command.get<M::OnMessage>()) {
    // Tested before the move: on_message goes on to use the command when nothing is returned here,
    // so a control message must still be whole.
    if (!internal::is_data(on->message.get_session_message_type())) return std::nullopt;
    out = on_data_message(std::move(*on));
  } else if (auto* e = command.get<M::MessageError>()) {
    out = on_message_error(std::move(e->error));
  } else if (auto* t = command.get<M::TimerTimeout>()) {
    // Copied out because t points into the command, which the data branch moves away, and the
    // heartbeat test below still needs the type.
    const T type = t->message_type;
    if (internal::is_data(type))
      out = session_.on_message(std::move(command));
    else
      out = sender_.on_timeout(t->message_id, type, epoch());
    // The heartbeat's beat is also when the role looks at its own token's age.
    if (out && type == T::Heartbeat) {
      // The refresh adds its rejoin request, if one is due, behind the timeout's own output. If
      // the refresh fails, its error replaces that output.
      auto refreshed = refresh_own_leaf();
      if (!refreshed)
        out = std::move(refreshed);
      else
        append(*out, std::move(*refreshed));
    }
  } else if (auto* f = command.get<M::TimerFailure>()) {
    out = internal::is_data(f->message_type) ? on_data_retries_exhausted(*f)
                                             : on_control_retries_exhausted(f->message_id);
  } else if (auto* d = command.get<M::ParticipantDisconnected>()) {
    out = on_participant_disconnected(d->name);
  } else if (command.is<M::StartDrain>() || command.is<M::LeaveCleanup>()) {
    // on_drain_now may decline by returning nothing; on_message then gives the command to
    // on_drain, which can wait.
    auto now = on_drain_now(command);
    if (!now) return std::nullopt;
    out = std::move(*now);
  } else {
    out = std::unexpected(SessionError::SessionMessageInternalUnexpected{command.debug_text()});
  }
  return protect(std::move(out));
}

asio::awaitable<SessionResult<SessionOutputBatch>> SessionRole::on_message(
    SessionMessage&& command) {
  if (auto now = on_message_now(command)) co_return std::move(*now);
  // What on_message_now leaves is a control message, from the fabric or the application, or a
  // command of the session's end that waits.
  Outputs out = SessionOutputBatch{};
  if (auto* on = command.get<SessionMessage::OnMessage>()) {
    auto handling = on_control(std::move(*on));
    out = co_await std::move(handling);
  } else {
    auto draining = on_drain(std::move(command));
    out = co_await std::move(draining);
  }
  co_return protect(std::move(out));
}

// Returns nothing to let a message through, or the outcome of the drop. dropped_ decides whether
// an incoming message that is then dropped counts as activity: Counted reports it before the
// online test, Ignored after it. Outgoing messages are not reported here.
std::optional<SessionRole::Outputs> SessionRole::gate(SessionMessage::OnMessage& on, T type) {
  const bool north = on.direction == MessageDirection::North;
  if (north && dropped_ == DroppedActivity::Counted) sender_.on_received_activity(on.message);
  if (!online_ && !passes_off_line(type, on.direction)) return drop_off_line(on);
  if (north && dropped_ == DroppedActivity::Ignored) sender_.on_received_activity(on.message);
  return std::nullopt;
}

SessionRole::Outputs SessionRole::drop_off_line(SessionMessage::OnMessage& on) {
  log::debug(log_.target, log_.off_line, {{"name", settings_.source.to_string()}});
  on.ack_tx.reset();
  return std::unexpected(SessionError::ParticipantOffLine{});
}

// Carries an incoming data message from open_ahead to finish_open. run touches opened and nothing
// else of the role, so the check can be done apart from the role's state. The role is held by
// reference and has to outlive this object.
class SessionRole::OpenCheck final : public AheadWork {
 public:
  OpenCheck(SessionRole& role, mls::MlsStateResult<mls::PendingOpen> opened)
      : role(role), opened(std::move(opened)) {}
  void run() override {
    if (opened) opened->check();
  }
  Outputs finish(SessionMessage* command) override { return role.finish_open(command, *this); }

  SessionRole& role;
  mls::MlsStateResult<mls::PendingOpen> opened;
};

// Returns null for what must take the ordinary way: control messages, outgoing ones, an offline
// participant or a session without MLS state. The command keeps its message, which finish_open
// needs again.
std::unique_ptr<AheadWork> SessionRole::open_ahead(SessionMessage& command) {
  auto* on = command.get<SessionMessage::OnMessage>();
  mls::MlsState* mls = group_state();
  if (!on || !mls || !online_ || on->direction != MessageDirection::North ||
      !mls::is_data_message(on->message))
    return nullptr;
  return std::make_unique<OpenCheck>(*this, mls->open_data(on->message));
}

// The caller must pass the command that was opened; null or another kind of command gives an
// error. Handing over the opened result keeps on_data_message from processing the message through
// MLS a second time.
SessionRole::Outputs SessionRole::finish_open(SessionMessage* command, OpenCheck& check) {
  auto* on = command ? command->get<SessionMessage::OnMessage>() : nullptr;
  if (!on)
    return std::unexpected(SessionError::SessionMessageInternalUnexpected{
        command ? command->debug_text() : "opened ahead"});
  return protect(on_data_message(std::move(*on), &check.opened));
}

// opened is null on the ordinary way and points to the prepared result on the ahead way. The gate
// runs in both, because the participant may have gone offline between the opening and the finish.
SessionRole::Outputs SessionRole::on_data_message(SessionMessage::OnMessage&& on,
                                                  mls::MlsStateResult<mls::PendingOpen>* opened) {
  if (auto dropped = gate(on, on.message.get_session_message_type())) return std::move(*dropped);
  if (on.direction == MessageDirection::South) {
    on_outbound_data(on.message);
    sender_.on_sent_activity();
  } else if (mls::MlsState* mls = group_state()) {
    // Three cases: not opened ahead, so process the message in one call; opened ahead, so finish
    // from that state; opening failed, so carry its error on. In each, a failure keeps the message
    // from the session.
    auto r = !opened   ? mls->process_message(on.message, mls::MessageDirection::North)
             : *opened ? mls->finish_open(on.message, std::move(**opened))
                       : mls::MlsStateResult<void>(std::unexpected(std::move(opened->error())));
    if (!r) {
      on.ack_tx.reset();
      return std::unexpected(SessionError::from_mls_state(std::move(r.error())));
    }
  }
  return session_.on_message(std::move(on));
}

asio::awaitable<SessionRole::Outputs> SessionRole::on_control(SessionMessage::OnMessage&& on) {
  const T type = on.message.get_session_message_type();
  if (auto dropped = gate(on, type)) co_return std::move(*dropped);
  if (log::enabled(log::Level::Debug, log_.target))
    log::debug(log_.target, log_.received,
               {{"message", kind_name(type)}, {"source", on.message.get_source().to_string()}});
  if (type == T::UpdateParticipantState) {
    log::debug(log_.target, "received update participant state message",
               {{"name", on.message.get_source().to_string()},
                {"id", on.message.get_message_id()},
                {"direction", direction_name(on.direction)}});
    // The direction tells two kinds of update apart: South is a change asked for by our
    // application, which may wait on ack_tx, and North is a member's announcement, which may
    // suspend to add a route.
    if (on.direction == MessageDirection::South)
      co_return update_participant_state_from_app(on.message, std::move(on.ack_tx));
    auto updating = update_participant_state(on.message);
    co_return co_await std::move(updating);
  }
  auto handling = on_control_message(std::move(on.message), on.direction, std::move(on.ack_tx));
  co_return co_await std::move(handling);
}

SessionRole::Outputs SessionRole::on_message_error(SessionError error) {
  if (error.is_control_send_failure()) {
    // The pointers are followed unchecked, relying on is_control_send_failure. The id is copied
    // out before the error is moved on the next line.
    const auto id = error.get<SessionError::KovaSendFailure>()->ctx->session_context->message_id;
    return on_control_send_failure(id, std::move(error));
  }
  const auto* k = error.get<SessionError::KovaSendFailure>();
  if (!k || !k->ctx || !k->ctx->session_context)
    log::warn(log_.target, "Received MessageError without session context");
  return session_.on_message(SessionMessage::MessageError{std::move(error)});
}

// Holds a batch between begin_protect and finish_protect. run signs the seals without touching the
// role or the batch. out may itself be an error, which then passes through unchanged.
class SessionRole::SealWork final : public AheadWork {
 public:
  SealWork(SessionRole& role, Outputs o) : role(role), out(std::move(o)) {}
  void run() override {
    for (auto& [at, seal] : seals) seal.sign();
  }
  bool has_work() const override { return !seals.empty(); }
  Outputs finish(SessionMessage* /*command*/) override { return role.finish_protect(*this); }

  SessionRole& role;
  Outputs out;
  // The seals of the batch's group messages, with each message's place in the batch.
  std::vector<std::pair<std::size_t, mls::PendingSeal>> seals;
  // Why the batch could not be readied (it then keeps back what it would send).
  std::optional<SessionError> failed;
};

// Mirrors open_ahead for outgoing data, and also asks for the provider that prepare_outbound
// needs. Past these tests the command has been moved from, so the work must be finished even if it
// holds no seals or an error.
std::unique_ptr<AheadWork> SessionRole::seal_ahead(SessionMessage& command) {
  auto* on = command.get<SessionMessage::OnMessage>();
  if (!on || !group_state() || !settings_.auth_provider || !online_ ||
      on->direction != MessageDirection::South || !mls::is_data_message(on->message))
    return nullptr;
  auto work = std::make_unique<SealWork>(*this, on_data_message(std::move(*on)));
  begin_protect(*work);
  return work;
}

SessionRole::Outputs SessionRole::protect(Outputs out) {
  SealWork work(*this, std::move(out));
  begin_protect(work);
  work.run();
  return finish_protect(work);
}

// A failure is stored, not returned, because the batch must stay with the work: finish_protect
// passes both to keep_released.
void SessionRole::begin_protect(SealWork& work) {
  if (!work.out) return;
  if (auto r = prepare_outbound(*work.out, work.seals); !r) work.failed = std::move(r.error());
}

SessionRole::Outputs SessionRole::finish_protect(SealWork& work) {
  if (!work.out) return std::move(work.out);
  if (work.failed) return keep_released(std::move(*work.out), std::move(*work.failed));
  mls::MlsState* mls = group_state();
  // Only prepare_outbound, with the group state, adds seals.
  assert(mls || work.seals.empty());
  // Each seal finds its message by its place, so the batch must not be reordered or shortened
  // after begin_protect. std::get relies on this too: it throws if that place no longer holds a
  // ToKova.
  for (auto& [at, seal] : work.seals) {
    auto r = mls->finish_seal(std::get<ToKova>((*work.out)[at]).message, std::move(seal));
    if (!r)
      return keep_released(std::move(*work.out),
                           SessionError::from_mls_state(std::move(r.error())));
  }
  return std::move(work.out);
}

// With MLS, the batch is stamped and signed first and its data messages are then framed, with the
// seals left for run to sign. Without MLS no seals are made; identity is stamped and control
// messages are signed one by one.
SessionResult<void> SessionRole::prepare_outbound(
    SessionOutputBatch& batch, std::vector<std::pair<std::size_t, mls::PendingSeal>>& seals) {
  if (!settings_.auth_provider) return {};
  const TokenProvider& provider = *settings_.auth_provider;
  if (mls::MlsState* mls = group_state()) {
    // Members check every control header: with MLS every control message is signed, or none
    // of the batch leaves.
    if (auto r = stamp_and_sign(batch, provider); !r) return r;
    // If the first output is not a ToKova and the next two are data publishes, seals are stored
    // with places 1 and 2.
    for (std::size_t at = 0; at < batch.size(); ++at) {
      auto* k = std::get_if<ToKova>(&batch[at]);
      if (!k || !k->message.is_publish() || !mls::is_data_message(k->message)) continue;
      auto framed = mls->seal_data(k->message);
      if (!framed) return std::unexpected(SessionError::from_mls_state(std::move(framed.error())));
      seals.emplace_back(at, std::move(*framed));
    }
    return {};
  }
  if (auto r = stamp_identity(batch, provider); !r) return r;
  for (auto& o : batch) {
    auto* k = std::get_if<ToKova>(&o);
    if (!k || !k->message.is_publish() || internal::is_data(k->message.get_session_message_type()))
      continue;
    auto r = sign_control_header(k->message, provider);
    if (r) continue;
    // Without MLS a provider with no signing key sends its control messages unsigned: the rest
    // of the batch leaves unsigned.
    if (r.error().is<SessionError::SignatureKeyIsEmpty>() ||
        r.error().is<SessionError::SignatureKeyCollectionFailedWithAuthErr>())
      break;
    return r;
  }
  return {};
}

// ---- what both roles use ------------------------------------------------------------------

SessionRole::Outputs SessionRole::add_endpoint(const proto::Participant& participant) {
  // An unreadable name stops here, before the sender or the session has been told of the member.
  auto name = participant.get_name();
  if (!name) return std::unexpected(internal::message_error(name.error()));
  sender_.add_participant(*name);
  return session_.add_participant(participant);
}

SessionResult<proto::Message> SessionRole::build_message(const proto::Name& destination, T type,
                                                         std::uint32_t message_id,
                                                         proto::CommandPayloadType payload,
                                                         bool multicast) const {
  proto::MessageBuilder b;
  b.source(settings_.source)
      .destination(destination)
      .session_type(settings_.config.session_type)
      .session_message_type(type)
      .session_id(settings_.session_id)
      .message_id(message_id)
      .payload(proto::Content{proto::CommandPayload{std::move(payload)}});
  if (multicast) b.fanout(256);
  auto m = b.build_publish();
  if (!m) return std::unexpected(internal::message_error(m.error()));
  return std::move(*m);
}

// Hands the message to sender_, unlike reply, whose message goes straight into a batch.
SessionRole::Outputs SessionRole::send_control_message(const proto::Name& destination, T type,
                                                       std::uint32_t message_id,
                                                       proto::CommandPayloadType payload,
                                                       std::optional<proto::MetadataMap> metadata,
                                                       bool multicast) {
  auto m = build_message(destination, type, message_id, std::move(payload), multicast);
  if (!m) return std::unexpected(std::move(m.error()));
  if (metadata) m->insert_metadata_map(std::move(*metadata));
  return sender_.on_message(*m);
}

// Answers the source under the request's own message id, so a request with id 42 gets an
// acknowledgement with id 42, which on_group_ack compares with pending_.
SessionRole::Outputs SessionRole::reply(const proto::Message& to, T type,
                                        proto::CommandPayloadType payload) const {
  auto m = build_message(to.get_source(), type, to.get_message_id(), std::move(payload), false);
  if (!m) return std::unexpected(std::move(m.error()));
  return kova_batch(std::move(*m));
}

SessionResult<const proto::UpdateParticipantStatePayload*> SessionRole::status_payload(
    const proto::Message& message, std::string_view context) {
  auto command = internal::command_payload(message, context);
  if (!command) return std::unexpected(std::move(command.error()));
  auto payload = (*command)->as_update_participant_state_payload();
  if (!payload) return std::unexpected(internal::message_error(payload.error()));
  return *payload;
}

const rt::Clock& SessionRole::clock() const {
  return settings_.env.clock ? *settings_.env.clock : rt::system_clock();
}

// Without persistence this does nothing. A failed write is logged and not reported to the caller,
// and with a provider the application identity is still saved after it.
void SessionRole::write_record(PersistedRole role, std::string_view failure_text) const {
  if (!settings_.persistence) return;
  const PersistedSession record = PersistedSession::make(
      settings_.session_id, settings_.source, settings_.destination, settings_.control,
      settings_.direction, settings_.config, conn_id_, group_state(), std::move(role));
  if (auto r = write_session_record(*settings_.persistence, record); !r)
    log::error(log_.target, failure_text,
               {{"error", r.error().text()}, {"session_id", settings_.session_id}});
  if (settings_.auth_provider)
    persist_app_identity(*settings_.persistence, *settings_.auth_provider);
}

}  // namespace parlanx::fabric::session
