/*
 * Turns incoming messages, timer reports and endpoint changes of a session into batches of
 * outputs, bound for the network or for the application. On the sending side a new message gets an
 * id, is buffered or sent, and stays in a pending entry until its acknowledgements arrive, its
 * retries fail or its endpoints leave; resends and requested repeats are read back from the same
 * buffer. On the receiving side a data message is acknowledged first and then passed through its
 * source's buffer, and each gap found there becomes a request with its own timer. Timers report
 * back through on_timeout and on_timer_failure, where the id, and on the receiver also the name,
 * finds the entry again. Without timers neither side keeps pending entries, and messages pass
 * straight through once an endpoint exists.
 */
#include "fabric/session/session_halves.h"

#include <random>
#include <utility>

#include "fabric/proto/builder.h"
#include "fabric/session/internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace {
constexpr std::string_view kSenderTarget = "kova_session::session_sender";
constexpr std::string_view kReceiverTarget = "kova_session::session_receiver";

// Lets the per-message paths skip building log fields, such as the text of a name, when debug
// output is off.
bool debug_on(std::string_view target) {
  return log::enabled(log::Level::Debug, target);
}

// The range keeps directed ids apart from the other two kinds: bit 31 is set, so none equals a
// sequence id (at most 0x7FFFFFFF), and the top value 0xFFFFFFFF is left out because it is
// kPeerWaitTimerId. The generator is per thread, so drawing an id takes no lock.
std::uint32_t random_directed_id() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> d(0x80000000u, 0xFFFFFFFEu);
  return d(gen);
}

}  // namespace

// ---- SessionSender -----------------------------------------------------------------------------

SessionSender::SessionSender(std::optional<TimerConfig> timers, std::uint32_t session_id,
                             proto::SessionType session_type, std::optional<CommandSender> tx,
                             TimerEnv env)
    : buffer_(ProducerBuffer::with_capacity(kProducerBufferCapacity)),
      session_type_(session_type),
      session_id_(session_id) {
  // Both timer factories are set together or not at all. The rest of the class relies on it: where
  // timers_ is set, peer_wait_timers_ may be dereferenced without a check.
  if (timers && tx) {
    // The wait for a returning peer reports once, as a failure, when it is over.
    peer_wait_timers_.emplace(TimerConfig{kPeerReturnWait, std::nullopt, 0, TimerType::Constant},
                              *tx, env);
    // This takes tx and env by move, so it has to come after the wait's factory, which is built
    // from copies.
    timers_.emplace(*timers, std::move(*tx), std::move(env));
  }
}

// The stored value is the last id used, not the next one, because on_new_message increments before
// it assigns: a restored 41 makes the next message 42. A missing, unreadable or wrongly sized
// value leaves the counter as it was, and the store is kept in all these cases so that later ids
// are written.
void SessionSender::attach_sequence_store(mls::PersistenceStore store, std::string key) {
  auto got = store.get(key);
  if (!got) {
    log::warn(kSenderTarget, "failed to load persisted sequence; starting at 0",
              {{"e", got.error().text()}});
  } else if (*got) {
    auto bytes = (*got)->bytes();
    if (bytes.size() == 4) {
      // The lowest byte comes first: 2A 01 00 00 gives 0x2A + 0x01 * 256 = 298. Each byte is
      // widened before its shift, so the top byte is not shifted into the sign of an int.
      // persist_sequence writes the same layout, and the two must change together.
      next_id_ = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                 std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
      log::debug(kSenderTarget, "restored outbound sequence counter", {{"next_id", next_id_}});
    } else {
      log::warn(kSenderTarget, "persisted sequence has unexpected size; starting at 0");
    }
  }
  sequence_store_.emplace(std::move(store), std::move(key));
}

// Does nothing until a store is attached. The result of the write is dropped, so a failed write
// does not hold up the message being sent.
void SessionSender::persist_sequence() {
  if (!sequence_store_) return;
  const std::uint8_t b[4] = {std::uint8_t(next_id_), std::uint8_t(next_id_ >> 8),
                             std::uint8_t(next_id_ >> 16), std::uint8_t(next_id_ >> 24)};
  (void)sequence_store_->first.put(sequence_store_->second, b);
}

// Routes by message type and settles the acknowledgement channel. Control messages expect no
// confirmation, so their channel is answered with success at once; a data message hands its
// channel on to on_new_message, which may keep it until the endpoints have answered.
SessionResult<SessionOutputBatch> SessionSender::on_message(proto::Message&& message,
                                                            std::optional<AckSender> ack) {
  // Drained refuses acknowledgements and retransmission requests too. Draining is checked later,
  // for new data messages alone, so that messages already sent can still be completed.
  if (drain_ == DrainState::Drained) {
    internal::answer(ack, std::unexpected(SessionError::SessionDrainingDrop{}));
    return std::unexpected(SessionError::SessionDrainingDrop{});
  }
  switch (message.get_session_message_type()) {
    case proto::SessionMessageType::MsgAck:
      log::debug(kSenderTarget, "received ack message");
      internal::answer(ack, AckResult{});
      // Without timers there are no pending entries, so an acknowledgement has nothing to
      // complete.
      if (timers_) on_ack(message);
      return SessionOutputBatch{};
    case proto::SessionMessageType::RtxRequest:
      log::debug(kSenderTarget, "received rtx message");
      internal::answer(ack, AckResult{});
      if (!timers_) return SessionOutputBatch{};
      // A request is no acknowledgement: the message counts as delivered once the requester
      // acknowledges what it receives, and fails if that never happens.
      return on_rtx_request(message);
    case proto::SessionMessageType::Msg:
      log::debug(kSenderTarget, "received message");
      return on_new_message(std::move(message), std::move(ack));
    default:
      log::debug(kSenderTarget, "unexpected message type");
      internal::answer(ack, AckResult{});
      return SessionOutputBatch{};
  }
}

// Checks whether the message may go, gives it an id, registers its waiter and then either sends it
// or stores it for the first endpoint. The refusals come before the counter moves, so a refused
// message leaves no gap in the numbered flow.
SessionResult<SessionOutputBatch> SessionSender::on_new_message(proto::Message&& message,
                                                                std::optional<AckSender> ack) {
  if (drain_ == DrainState::Draining) {
    internal::answer(ack, std::unexpected(SessionError::SessionDrainingDrop{}));
    return std::unexpected(SessionError::SessionDrainingDrop{});
  }
  if (peer_gone_ && endpoints_.empty()) {
    log::debug(kSenderTarget, "the session's peer is gone, refuse the message");
    internal::answer(ack, std::unexpected(SessionError::PeerGone{}));
    return std::unexpected(SessionError::PeerGone{});
  }
  // A point-to-point session has no directed messages. Dropping the key puts the message on the
  // numbered path, and SessionReceiver drops it as well, so both ends treat the message alike.
  if (session_type_ == proto::SessionType::PointToPoint) message.metadata.erase(kPublishTo);
  const bool directed = message.metadata.contains(kPublishTo);
  std::uint32_t id;
  std::uint32_t fanout;
  if (directed) {
    // A directed message needs its destination among the current endpoints. With no endpoints at
    // all it is therefore refused here and never stored for later.
    const proto::Name dst = message.get_destination();
    if (!dst.name || !endpoints_.contains(*dst.name)) {
      log::debug(kSenderTarget, "cannot forward the message to the select destination",
                 {{"dst", dst.to_string()}});
      ack.reset();
      return std::unexpected(SessionError::UnknownDestination{dst});
    }
    // A directed message takes no sequence number: the endpoints that do not get it would
    // otherwise see a hole in the flow and ask for it.
    id = random_directed_id();
    fanout = 1;
  } else {
    // The counter stays within 31 bits: a fresh sender starts with id 1, and 0x7FFFFFFF + 1 is
    // masked to 0. It is written to the store before the message leaves, so a restarted sender can
    // go on after the ids it has used.
    next_id_ = (next_id_ + 1) & 0x7FFFFFFFu;
    id = next_id_;
    persist_sequence();
    fanout = session_type_ == proto::SessionType::Multicast ? 256 : 1;
  }
  auto& sh = message.get_session_header_mut();
  sh.message_id = id;
  sh.session_id = session_id_;
  sh.session_type = session_type_;
  message.get_kova_header_mut().fanout = fanout;
  if (ack) {
    // An unreliable sender expects no acknowledgements, so the channel is answered with success
    // before the message is sent or stored.
    if (!timers_) {
      internal::answer(ack, AckResult{});
    } else {
      // emplace keeps an existing entry, so an old waiter under the same id has to go first. An id
      // can come up again when the counter wraps or a random id repeats.
      ack_waiters_.erase(id);
      ack_waiters_.emplace(id, std::move(*ack));
      ack.reset();
    }
  }
  // A message evicted from the buffer before it was ever sent can no longer be: its waiter
  // learns it now (a sent one fails at its next timeout).
  // The buffer keeps a copy of a message that is also sent, made in its place there.
  auto store = [this](auto&& m) {
    const auto evicted = buffer_.push(std::forward<decltype(m)>(m));
    if (evicted && !pending_.contains(*evicted))
      fail_waiter(*evicted, SessionError::MessageSendRetryFailed{*evicted});
  };
  if (!endpoints_.empty()) {
    // The const view makes the buffer copy the message, which is still needed for sending. A
    // directed message keeps its copy in its pending entry instead, and without timers nothing is
    // resent, so neither is buffered here.
    if (timers_ && !directed) store(std::as_const(message));
    return send_message(std::move(message));
  }
  log::debug(kSenderTarget,
             "there is no remote endopoint connected to the session, store the packet and send it "
             "later");
  // Stored even without timers, since the buffer holds the message until an endpoint is added. Its
  // id and its waiter are already in place, so add_endpoint can send it as it is.
  if (!directed) store(std::move(message));
  stored_for_later_ = true;
  return SessionOutputBatch{};
}

// Records who has to acknowledge the message before it is handed out. Both new messages and those
// replayed by add_endpoint come through here, and a replayed one keeps the id it was given first.
SessionOutputBatch SessionSender::send_message(proto::Message&& message) {
  const std::uint32_t id = message.get_message_id();
  if (debug_on(kSenderTarget)) log::debug(kSenderTarget, "send new message", {{"message_id", id}});
  if (timers_) {
    log::debug(kSenderTarget, "reliable sender, set all timers");
    const bool directed = message.metadata.contains(kPublishTo);
    PendingAcks expected;
    if (directed) {
      expected.insert(message.get_destination_encoded());
    } else {
      // This is a snapshot of the endpoints at sending time. One that joins later is not expected
      // to acknowledge this message and does not hold it up.
      for (const auto& [k, n] : endpoints_) expected.insert(k);
    }
    Timer timer = timers_->create_timer(id, message.get_session_message_type(), std::nullopt);
    // A leftover entry under this id would make the emplace below do nothing, and the new timer
    // and expected set would be lost.
    pending_.erase(id);
    if (debug_on(kSenderTarget))
      for (std::size_t k = 0; k < expected.size(); ++k)
        log::debug(kSenderTarget, "add timer for message", {{"message_id", id}});
    // The directed message is copied whole because on_timeout has no other place to take it from;
    // a numbered one is looked up in buffer_.
    pending_.emplace(
        id, PendingMessage{std::move(timer), std::move(expected),
                           directed ? std::optional<proto::Message>(message) : std::nullopt});
  }
  log::debug(kSenderTarget, "send message");
  return kova_batch(std::move(message));
}

// Strikes the source off the expected set, and the last one struck off stops the timer and answers
// the waiter with success. With A and B expected, an ack from A leaves B, a second one from A
// changes nothing, and one from B completes the message. An ack for an unknown id is ignored. The
// message stays in the buffer, so a later retransmission request can still be answered.
void SessionSender::on_ack(const proto::Message& message) {
  const std::uint32_t x = message.get_message_id();
  const proto::EncodedName s = message.get_source_encoded();
  if (debug_on(kSenderTarget))
    log::debug(kSenderTarget, "received ack message",
               {{"message_id", x}, {"source", message.get_source().to_string()}});
  bool emptied = false;
  if (auto it = pending_.find(x); it != pending_.end()) {
    log::debug(kSenderTarget, "try to remove from pending acks");
    it->second.expected.erase(s);
    if (it->second.expected.empty()) {
      log::debug(kSenderTarget, "all acks received, remove timer");
      it->second.timer.stop();
      if (auto w = ack_waiters_.find(x); w != ack_waiters_.end()) {
        (void)w->second.send(AckResult{});
        ack_waiters_.erase(w);
      }
      emptied = true;
    }
  }
  if (debug_on(kSenderTarget))
    log::debug(kSenderTarget, "remove message from pending acks for endpoint", {{"message_id", x}});
  if (emptied) {
    if (debug_on(kSenderTarget))
      log::debug(kSenderTarget, "all acks received, remove timer", {{"id", x}});
    pending_.erase(x);
  }
}

SessionResult<SessionOutputBatch> SessionSender::add_endpoint(
    const proto::Participant& participant) {
  if (!participant.settings || !participant.name || !participant.name->name)
    return std::unexpected(SessionError::MalformedParticipant{});
  const proto::Name& name = *participant.name;
  // Such a participant would not acknowledge data, so expecting it would make messages time out.
  // It does not end the wait for a returning peer either.
  if (!participant.settings->receives_data) {
    log::debug(kSenderTarget,
               "new participant will not receive data messages, do not add it to the endpoint "
               "list",
               {{"name", name.to_string()}});
    return SessionOutputBatch{};
  }
  // Keyed by the encoded name: adding the same endpoint again replaces its name and does not count
  // it twice.
  endpoints_.insert_or_assign(*name.name, name);
  log::debug(kSenderTarget, "add endpoint",
             {{"name", name.to_string()}, {"list_len", endpoints_.size()}});
  // A peer is back: the wait for one ends, and new messages are taken again.
  peer_wait_.reset();
  peer_gone_ = false;
  SessionOutputBatch out;
  // Only the first endpoint after an empty list triggers the replay. It covers what the buffer
  // holds, in order, which can include messages that an earlier endpoint had already acknowledged.
  if (stored_for_later_ && endpoints_.size() == 1) {
    stored_for_later_ = false;
    for (auto& m : buffer_.messages_in_order()) append(out, send_message(std::move(m)));
  }
  return out;
}

void SessionSender::remove_endpoint(const proto::Name& name) {
  log::debug(kSenderTarget, "remove endpoint",
             {{"endpoint", name.to_string()}, {"list_len", endpoints_.size()}});
  if (!name.name) return;
  const proto::EncodedName& key = *name.name;
  // The last endpoint of a reliable sender: the peer may come back (a restart, a link that
  // heals), so numbered messages are held for it rather than failed at once.
  const bool last = timers_ && endpoints_.size() == 1 && endpoints_.contains(key);
  // Goes through the pending messages and stops expecting this endpoint. With A and B expected,
  // removing A leaves the entry and its timer running for B; with A alone expected, the entry ends
  // here.
  for (auto p = pending_.begin(); p != pending_.end();) {
    const std::uint32_t id = p->first;
    if (!p->second.expected.contains(key)) {
      ++p;
      continue;
    }
    log::debug(kSenderTarget, "try to remove timer", {{"id", id}, {"endpoint", name.to_string()}});
    p->second.expected.erase(key);
    if (!p->second.expected.empty()) {
      ++p;
      continue;
    }
    p->second.timer.stop();
    log::debug(kSenderTarget, "no pending acks left, remove timer", {{"id", id}});
    p = pending_.erase(p);
    // A held message keeps its waiter, which is answered after the replay or when the wait runs
    // out. A directed message is not held, because its copy went with the pending entry, and
    // neither is a numbered one that the buffer has already evicted.
    if (last && id < 0x80000000u && buffer_.contains(id)) {
      stored_for_later_ = true;  // sent again when an endpoint is added
      continue;
    }
    // Nobody is left to acknowledge the message: tell the application it did not arrive.
    fail_waiter(id, SessionError::ParticipantDisconnected{name});
  }
  log::debug(kSenderTarget, "remove endpoint name from everywhere");
  endpoints_.erase(key);
  log::debug(kSenderTarget, "new list size", {{"list_size", endpoints_.size()}});
  // Comes after the endpoint is erased, because on_peer_wait_over acts only on an empty endpoint
  // list. The wait starts even when no message is pending, so that new messages are not stored for
  // an absent peer without limit.
  if (last) start_peer_wait();
}

// Needs a reliable sender with no endpoints left; remove_endpoint checks this. Replacing
// peer_wait_ drops the timer of any earlier wait.
void SessionSender::start_peer_wait() {
  const TimerEnv& env = peer_wait_timers_->env();
  // The deadline tells this wait's report from a late one. If an old timer fires at 30 s, a peer
  // joins and leaves, and a new wait starts at 31 s, the deadline is 61 s, and the old report
  // handled at 32 s is ignored.
  peer_wait_until_ = rt::deadline_after(env.clock->now(), kPeerReturnWait);
  peer_wait_.emplace(peer_wait_timers_->create_timer(kPeerWaitTimerId,
                                                     proto::SessionMessageType::Msg, std::nullopt));
  log::debug(kSenderTarget, "no endpoint left, wait for a peer to come back",
             {{"waiting", ack_waiters_.size()}});
}

// Ends the wait without a peer: waiting messages fail with PeerGone, and on_new_message refuses
// further ones until add_endpoint clears the flag.
void SessionSender::on_peer_wait_over() {
  // A report of a wait that an added endpoint ended, or of an earlier wait, is stale.
  if (!peer_wait_ || !endpoints_.empty() ||
      peer_wait_timers_->env().clock->now() < peer_wait_until_)
    return;
  peer_wait_.reset();
  peer_gone_ = true;
  // An endpoint added after this point gets no replay of what may remain in the buffer.
  stored_for_later_ = false;
  log::debug(kSenderTarget, "no endpoint came back, fail the messages waiting for acknowledgement",
             {{"waiting", ack_waiters_.size()}});
  // The waiters are taken out first, so the map is already empty when the channels are answered.
  // The clear gives the moved-from map a definite state.
  auto waiters = std::move(ack_waiters_);
  ack_waiters_.clear();
  for (auto& [id, w] : waiters) {
    // Forgotten too, so that a peer asking for it later hears it is lost, as the application did.
    buffer_.erase(id);
    (void)w.send(std::unexpected(SessionError::PeerGone{}));
  }
}

// Answers the waiter and removes it, so a message gets one outcome even when several paths report
// its failure. It does nothing when the message has no waiter or was completed before.
void SessionSender::fail_waiter(std::uint32_t id, SessionError failure) {
  if (auto w = ack_waiters_.find(id); w != ack_waiters_.end()) {
    (void)w->second.send(std::unexpected(std::move(failure)));
    ack_waiters_.erase(w);
  }
}

// Resends what is still unacknowledged. A directed message goes out again from its pending entry;
// a numbered one is read from the buffer and sent only to the endpoints that have not answered.
SessionResult<SessionOutputBatch> SessionSender::on_timeout(std::uint32_t id) {
  log::debug(kSenderTarget, "message timeout", {{"id", id}});
  if (id == kPeerWaitTimerId) return SessionOutputBatch{};  // that wait only reports its end
  if (id >= 0x80000000u) {
    auto p = pending_.find(id);
    if (p != pending_.end() && p->second.stored) return kova_batch(*p->second.stored);
    // Without a stored copy there is nothing to resend, so the message is failed now and its
    // waiter is told.
    return on_timer_failure(id);
  }
  auto stored = buffer_.get(id);
  if (!stored) {
    log::debug(kSenderTarget, "message not in the buffer anymore, delete the associated timer",
               {{"id", id}});
    // An evicted message cannot be repeated, so waiting for further timeouts is pointless: it
    // fails at once with MessageSendRetryFailed.
    return on_timer_failure(id);
  }
  log::debug(kSenderTarget,
             "the message is still in the buffer, try to send it again to all the remotes");
  SessionOutputBatch out;
  auto p = pending_.find(id);
  // A report can arrive after the last acknowledgement removed the entry; the message is still
  // buffered but needs no resend.
  if (p == pending_.end()) return out;
  // One copy per missing endpoint, since each carries its own destination. If A, B and C were
  // expected and A has answered, B and C get a copy.
  p->second.expected.for_each([&](const proto::EncodedName& e) {
    auto ep = endpoints_.find(e);
    if (ep == endpoints_.end()) return;
    log::debug(kSenderTarget, "resend message", {{"id", id}, {"dst", ep->second.to_string()}});
    proto::Message copy = *stored;
    copy.get_kova_header_mut().set_destination(ep->second);
    out.emplace_back(ToKova{std::move(copy)});
  });
  return out;
}

// The retries are used up. The id decides whether this ends the wait for a peer or the life of one
// message.
SessionResult<SessionOutputBatch> SessionSender::on_timer_failure(std::uint32_t id) {
  if (id == kPeerWaitTimerId) {
    on_peer_wait_over();
    return SessionOutputBatch{};
  }
  log::debug(kSenderTarget, "timer failure, clear state", {{"id", id}});
  clear_message(id, SessionError::MessageSendRetryFailed{id});
  return SessionOutputBatch{};
}

// A send failure can be tied to a message only through the session context it carries. With one,
// that message is cleared and the error is consumed; any other error goes back to the caller,
// boxed as unexpected.
SessionResult<SessionOutputBatch> SessionSender::on_message_error(SessionError error) {
  auto* f = error.get<SessionError::KovaSendFailure>();
  if (f && f->ctx && f->ctx->session_context) {
    // The id is read before the error is moved below, because f points into that error.
    const std::uint32_t id = f->ctx->session_context->message_id;
    log::debug(kSenderTarget, "kova reported failure, clear state", {{"message_id", id}});
    clear_message(id, std::move(error));
    return SessionOutputBatch{};
  }
  return std::unexpected(SessionError::UnexpectedError{SessionError::boxed(std::move(error))});
}

// Shared end of a failed message, for used-up retries and reported send failures alike. The
// pending entry, the buffered copy and the waiter are handled separately, so it also works when
// some of them are already gone.
void SessionSender::clear_message(std::uint32_t id, SessionError failure) {
  if (auto p = pending_.find(id); p != pending_.end()) {
    p->second.timer.stop();
    pending_.erase(p);
  }
  // The application is told the message failed: a retransmission request for it is answered
  // with the error reply from now on, so the receiver reports it lost instead of delivering
  // what its sender counts as failed.
  buffer_.erase(id);
  fail_waiter(id, std::move(failure));
}

// Answers a receiver that misses a message, with the message itself or with an error reply. The
// pending entry is left alone, so the message keeps its timer and still waits for its
// acknowledgement.
SessionResult<SessionOutputBatch> SessionSender::on_rtx_request(const proto::Message& request) {
  const std::uint32_t id = request.get_message_id();
  log::debug(kSenderTarget, "received rtx request",
             {{"id", id}, {"source", request.get_source().to_string()}});
  const auto& h = request.get_kova_header();
  // The reply swaps the request's source and destination, so both must be present.
  if (!h.source || !h.destination)
    return std::unexpected(SessionError::MissingPayload{"rtx_request"});
  if (auto stored = buffer_.get(id)) {
    log::debug(kSenderTarget, "the message is still exists, send it as rtx reply");
    auto& kh = stored->get_kova_header_mut();
    // The buffered message may have been addressed to others. The reply goes to the requester
    // alone, over the connection the request came in on.
    kh.set_destination(*h.source);
    kh.forward_to = request.try_get_incoming_conn();
    stored->get_session_header_mut().session_message_type = proto::SessionMessageType::RtxReply;
    return kova_batch(std::move(*stored));
  }
  log::debug(kSenderTarget, "the message does not exists anymore, send and error");
  // The error reply carries the requested id so that the receiver can match it to its pending
  // request and declare that message lost.
  proto::MessageBuilder b;
  b.source(*h.destination).destination(*h.source).error(true);
  if (auto conn = request.try_get_incoming_conn()) b.forward_to(*conn);
  b.session_type(request.get_session_type())
      .session_message_type(proto::SessionMessageType::RtxReply)
      .session_id(session_id_)
      .message_id(id)
      .application_payload("", {});
  auto m = b.build_publish();
  if (!m) return std::unexpected(SessionError::MessageError{m.error()});
  return kova_batch(std::move(*m));
}

// Dropping the entries ends their timers, and Drained makes on_message refuse whatever still
// arrives.
void SessionSender::close() {
  peer_wait_.reset();
  pending_.clear();
  drain_ = DrainState::Drained;
}

// Empty when the id is unknown or fully acknowledged. An expected endpoint that is no longer
// listed is given by its encoded name alone.
std::vector<proto::Name> SessionSender::missing_acks(std::uint32_t id) const {
  std::vector<proto::Name> out;
  auto p = pending_.find(id);
  if (p == pending_.end()) return out;
  p->second.expected.for_each([&](const proto::EncodedName& e) {
    auto ep = endpoints_.find(e);
    out.push_back(ep != endpoints_.end() ? ep->second : proto::Name{e, std::nullopt});
  });
  return out;
}

// ---- SessionReceiver ---------------------------------------------------------------------------

std::size_t SessionReceiver::RtxKeyHash::operator()(const RtxKey& k) const {
  // Name and id both count, because two producers can use the same sequence id. Colliding hashes
  // are settled by the key's equality.
  return EncodedNameHash{}(k.name) * 31 + k.id;
}

SessionReceiver::SessionReceiver(proto::Name local_name, std::optional<TimerConfig> timers,
                                 std::optional<CommandSender> tx, std::uint32_t session_id,
                                 proto::SessionType session_type, TimerEnv env)
    : local_name_(std::move(local_name)), session_type_(session_type), session_id_(session_id) {
  if (timers && tx) timers_.emplace(*timers, std::move(*tx), std::move(env));
}

// Replies to retransmission requests are accepted while draining, so open gaps can still be
// filled; new data messages are refused then, without an acknowledgement.
SessionResult<SessionOutputBatch> SessionReceiver::on_message(proto::Message&& message) {
  if (drain_ == DrainState::Drained) return std::unexpected(SessionError::SessionDrainingDrop{});
  switch (message.get_session_message_type()) {
    case proto::SessionMessageType::RtxReply:
      log::debug(kReceiverTarget, "received rtx message");
      return on_rtx_reply(std::move(message));
    case proto::SessionMessageType::Msg: {
      log::debug(kReceiverTarget, "received message");
      if (drain_ == DrainState::Draining)
        return std::unexpected(SessionError::SessionDrainingDrop{});
      if (session_type_ == proto::SessionType::PointToPoint) message.metadata.erase(kPublishTo);
      return acknowledge_and_deliver(std::move(message));
    }
    default:
      log::debug(kReceiverTarget, "unexpected message type");
      return SessionOutputBatch{};
  }
}

SessionResult<SessionOutputBatch> SessionReceiver::acknowledge_and_deliver(
    proto::Message&& message) {
  const bool directed = message.metadata.contains(kPublishTo);
  // The source's buffer is looked up once, for the loss check and for the delivery.
  auto entry = buffers_.end();
  // Unreliable and directed messages skip the lookup. For them the entry stays at end(), and no
  // buffer is created later.
  if (timers_ && !directed) entry = buffers_.find(internal::source_of(message));
  if (entry != buffers_.end() && entry->second.released_as_lost(message.get_message_id())) {
    log::debug(kReceiverTarget, "message already reported lost, drop it unacknowledged",
               {{"id", message.get_message_id()}, {"source", message.get_source().to_string()}});
    // An acknowledgement here would make the sender count as delivered a message the application
    // was told is lost.
    return SessionOutputBatch{};
  }
  // The acknowledgement reads its fields from the message, so it must be built before the message
  // is moved into delivery.
  auto ack = build_ack(message, directed);
  if (!ack) return ack;
  // The delivery goes into the acknowledgement's batch where it is made, behind it.
  return on_data_message(std::move(message), directed, entry, std::move(*ack));
}

SessionResult<SessionOutputBatch> SessionReceiver::build_ack(const proto::Message& message,
                                                             bool directed) {
  // Without timers nothing is acknowledged; the empty batch then receives just the delivery.
  if (!timers_) return SessionOutputBatch{};
  // The acknowledgement is built where it is sent from, in the batch: the names are copied once,
  // straight into its header, and nothing of it moves afterwards. It is what MessageBuilder's
  // build_publish makes of the same fields.
  const proto::Name& destination = internal::source_of(message);
  SessionOutputBatch out;
  out.reserve(2);  // room for the delivery that usually follows the acknowledgement
  // This reference points into the batch, so nothing more may be added to it until the
  // acknowledgement is filled in.
  proto::Message& ack = std::get<ToKova>(out.emplace_back(std::in_place_type<ToKova>)).message;
  if (directed) ack.metadata.emplace(kPublishTo, "TRUE");
  proto::KovaHeaderFlags flags;
  flags.forward_to = message.try_get_incoming_conn();
  // The ids are taken from the received message, so the sender's on_ack finds the pending entry it
  // answers.
  proto::Publish& publish =
      internal::start_publish(ack, local_name_, destination, flags,
                              {.session_type = session_type_,
                               .session_message_type = proto::SessionMessageType::MsgAck,
                               .session_id = message.get_session_header().session_id,
                               .message_id = message.get_message_id()});
  publish.msg.emplace().content_type.emplace<proto::ApplicationPayload>();
  return out;
}

SessionResult<SessionOutputBatch> SessionReceiver::on_data_message(proto::Message&& message,
                                                                   bool directed,
                                                                   Buffers::iterator entry,
                                                                   SessionOutputBatch&& out) {
  // Directed ids are random and have no order, and without timers gaps are not tracked, so the
  // message goes straight to the application.
  if (!timers_ || directed) {
    if (debug_on(kReceiverTarget))
      log::debug(kReceiverTarget, "received message, send it to the app without reordering",
                 {{"id", message.get_message_id()}, {"source", message.get_source().to_string()}});
    out.emplace_back(std::in_place_type<ToApp>, AppItem(std::move(message)));
    return std::move(out);
  }
  // Read before the message is moved, since requests for missing messages are sent back over the
  // same connection.
  auto conn = message.try_get_incoming_conn();
  // The source's buffer holds its name: the name is read from there once the message has moved.
  if (entry == buffers_.end()) entry = buffers_.try_emplace(internal::source_of(message)).first;
  // A reference to a key of an unordered_map outlives later insertions, so it holds while the
  // entry itself is not erased.
  const proto::Name& source = entry->first;
  // The message came (a retransmission by its sender fills a gap too): asking for it is over.
  if (source.name) {
    if (auto p = pending_rtx_.find(RtxKey{*source.name, message.get_message_id()});
        p != pending_rtx_.end()) {
      p->second.timer.stop();
      pending_rtx_.erase(p);
    }
  }
  // A message in order, as most are, goes into the batch where it lies, not through the buffer.
  const std::uint32_t id = message.get_message_id();
  // An engaged result means the message was next in order, and its value says how many lost places
  // are released right behind it. With 2, the batch gets the message and then two MessageLost
  // items, made from two empty entries.
  if (auto num_lost = entry->second.on_next_in_order(id)) {
    if (debug_on(kReceiverTarget))
      log::debug(kReceiverTarget, "received message, send it to the app",
                 {{"id", id}, {"source", source.to_string()}});
    out.emplace_back(std::in_place_type<ToApp>, std::move(message));
    if (*num_lost == 0) return std::move(out);
    return deliver_and_request(source, conn, ReleasedEntries(*num_lost), {}, std::move(out));
  }
  // The message is out of order: the buffer takes it and returns what can be released now and
  // which ids have to be asked for. Either may be empty.
  auto [released, missing] = entry->second.on_received_message(std::move(message));
  return deliver_and_request(source, conn, std::move(released), missing, std::move(out));
}

// Turns a buffer's answer into outputs: first what goes to the application, in release order, then
// one request per missing id. An empty entry stands for a lost message and is reported in its
// place.
SessionResult<SessionOutputBatch> SessionReceiver::deliver_and_request(
    const proto::Name& source, std::optional<std::uint64_t> conn, ReleasedEntries released,
    const std::vector<std::uint32_t>& missing, SessionOutputBatch&& out) {
  for (auto& e : released) {
    if (e) {
      if (debug_on(kReceiverTarget))
        log::debug(kReceiverTarget, "received message, send it to the app",
                   {{"id", e->get_message_id()}, {"source", source.to_string()}});
      out.emplace_back(std::in_place_type<ToApp>, std::move(*e));
    } else {
      log::debug(kReceiverTarget, "lost message",
                 {{"session_id", session_id_}, {"source", source.to_string()}});
      out.emplace_back(ToApp{AppItem(std::unexpected(SessionError::MessageLost{session_id_}))});
    }
  }
  for (std::uint32_t id : missing) {
    log::debug(kReceiverTarget, "send rtx", {{"id", id}, {"source", source.to_string()}});
    proto::MessageBuilder b;
    b.source(local_name_).destination(source);
    if (conn) b.forward_to(*conn);
    b.session_type(session_type_)
        .session_message_type(proto::SessionMessageType::RtxRequest)
        .session_id(session_id_)
        .message_id(id)
        .application_payload("", {});
    auto m = b.build_publish();
    if (!m) return std::unexpected(SessionError::MessageError{m.error()});
    log::debug(kReceiverTarget, "create rtx timer", {{"id", id}, {"source", source.to_string()}});
    // The timer carries this key, and on_timeout and on_timer_failure look the request up by the
    // same name and id.
    const proto::EncodedName key = source.name.value_or(proto::EncodedName{});
    Timer timer = timers_->create_timer(id, proto::SessionMessageType::RtxRequest, key);
    // Removing an older request first lets the new timer take its place, as emplace would keep the
    // old entry.
    pending_rtx_.erase(RtxKey{key, id});
    // The request is copied here for repeats and moved into the batch afterwards, so this order
    // matters.
    pending_rtx_.emplace(RtxKey{key, id}, PendingRtx{*m, std::move(timer)});
    log::debug(kReceiverTarget, "send rtx request for message",
               {{"id", id}, {"source", source.to_string()}});
    out.emplace_back(ToKova{std::move(*m)});
  }
  return std::move(out);
}

// Closes the pending request, then treats a reply with content as a data message and an error
// reply as a loss. A late reply with content is still taken even if its request has ended, unless
// the loss was already reported.
SessionResult<SessionOutputBatch> SessionReceiver::on_rtx_reply(proto::Message&& reply) {
  proto::Name source = reply.get_source();
  const std::uint32_t id = reply.get_message_id();
  auto conn = reply.try_get_incoming_conn();
  log::debug(kReceiverTarget, "received RTX reply", {{"id", id}, {"source", source.to_string()}});
  bool requested = false;
  if (source.name) {
    if (auto p = pending_rtx_.find(RtxKey{*source.name, id}); p != pending_rtx_.end()) {
      p->second.timer.stop();
      pending_rtx_.erase(p);
      requested = true;
    }
  }
  // The message itself is acknowledged like any data message: asking for it was no
  // acknowledgement, so its sender counts it delivered only now.
  if (!reply.get_error()) return acknowledge_and_deliver(std::move(reply));
  // Only a loss this receiver asked about is declared: an error reply for any other id would
  // make the buffer remember ids the peer chose.
  if (!requested) {
    log::debug(kReceiverTarget, "error reply for a message not requested, drop it", {{"id", id}});
    return SessionOutputBatch{};
  }
  // The buffer can be gone although the request was open, because remove_endpoint drops the buffer
  // and leaves the requests.
  auto b = buffers_.find(source);
  if (b == buffers_.end())
    return std::unexpected(SessionError::MissingPayload{"receiver_buffer_rtx_reply"});
  // If the buffer waits for 3 and holds 4 and 5, declaring 3 lost gives the application
  // MessageLost, then 4, then 5.
  return deliver_and_request(source, conn, b->second.on_lost_message(id), {}, {});
}

// Repeats the stored request unchanged and keeps its entry, so a later reply or the final failure
// still finds it.
SessionResult<SessionOutputBatch> SessionReceiver::on_timeout(std::uint32_t id,
                                                              const proto::EncodedName& name) {
  log::debug(kReceiverTarget, "timeout for message", {{"id", id}});
  auto p = pending_rtx_.find(RtxKey{name, id});
  if (p == pending_rtx_.end())
    return std::unexpected(SessionError::MissingPayload{"pending_rtx_timer"});
  log::debug(kReceiverTarget, "send rtx request again", {{"id", id}});
  return kova_batch(p->second.rtx_request);
}

SessionResult<SessionOutputBatch> SessionReceiver::on_timer_failure(
    std::uint32_t id, const proto::EncodedName& name) {
  log::debug(kReceiverTarget, "timer failure for message, clear state", {{"id", id}});
  auto p = pending_rtx_.find(RtxKey{name, id});
  if (p == pending_rtx_.end())
    return std::unexpected(SessionError::MissingPayload{"pending_rtx_timer"});
  // The producer is the destination of the request. Its name is copied because the request goes
  // away with the erased entry.
  const proto::Name source = p->second.rtx_request.get_destination();
  p->second.timer.stop();
  pending_rtx_.erase(p);
  // The message will not come: the producer's buffer declares it lost, so that what it holds
  // behind it reaches the application instead of waiting forever. The loss is reported once,
  // as MessageLost in the message's place; only without a buffer is it reported here.
  auto b = buffers_.find(source);
  if (b == buffers_.end())
    return app_batch(std::unexpected(SessionError::MessageReceiveRetryFailed{id}));
  // No connection is needed: it serves only new requests, and the list of missing ids is empty
  // here.
  return deliver_and_request(source, std::nullopt, b->second.on_lost_message(id), {}, {});
}

// Drops the order kept for this source together with what was held back. If it sends again,
// on_data_message makes a fresh buffer.
void SessionReceiver::remove_endpoint(const proto::Name& name) {
  log::debug(kReceiverTarget, "remove endpoint on the receiver", {{"endpoint", name.to_string()}});
  buffers_.erase(name);
}

// Open requests and their timers go. The buffers stay but are no longer fed by messages, since
// on_message refuses everything once drained.
void SessionReceiver::close() {
  pending_rtx_.clear();
  drain_ = DrainState::Drained;
}

}  // namespace parlanx::fabric::session
