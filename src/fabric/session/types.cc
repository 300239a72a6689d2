/*
 * Builds and delivers what a session's parts exchange. On the application side, a lossy push and
 * two lossless sends share one flag under a mutex: a push that finds the channel full sets it, and
 * whichever call next finds room pays the debt with a MessageLost before its own item.
 * Configuration travels the other way, with a peer's join request checked and clamped before a
 * session runs on it. The rest is stateless: diagnostic text, name hashes, joining of batches and
 * the filling of an outgoing publish header.
 */
#include "fabric/session/types.h"

#include <algorithm>

#include "fabric/proto/codec.h"
#include "fabric/session/internal.h"

namespace parlanx::fabric::session {

namespace {

std::string encoded_text(const std::optional<proto::EncodedName>& n) {
  return n ? "Some(" + proto::to_text(*n) + ")" : "None";
}

// Serves both timer commands, which share their field names. The message_id printed here is the
// timer_id the timer was started with.
template <class T>
std::string timer_text(std::string_view name, const T& t) {
  return std::string(name) + " { message_id: " + std::to_string(t.message_id) +
         ", message_type: " + std::string(kind_name(t.message_type)) +
         ", name: " + encoded_text(t.name) + ", timeouts: " + std::to_string(t.timeouts) + " }";
}
}  // namespace

namespace {
// Folds one value into the running hash. Because h is also shifted into the sum, order matters:
// the same components in another order normally hash differently.
std::size_t mix(std::size_t h, std::uint64_t v) {
  return h ^ (std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}
}  // namespace

std::size_t EncodedNameHash::operator()(const proto::EncodedName& n) const {
  std::size_t h = mix(mix(mix(0, n.component_0), n.component_1), n.component_2);
  if (n.name_id) h = mix(mix(h, n.name_id->id_0), n.name_id->id_1);
  return h;
}

std::size_t NameHash::operator()(const proto::Name& n) const {
  // A name without an encoded part starts from a fixed seed, so its string components alone decide
  // the hash.
  std::size_t h = n.name ? EncodedNameHash{}(*n.name) : 0x51ed;
  if (n.str_name) {
    std::hash<std::string> hs;
    h = mix(mix(mix(h, hs(n.str_name->str_component_0)), hs(n.str_name->str_component_1)),
            hs(n.str_name->str_component_2));
  }
  return h;
}

std::string_view direction_name(MessageDirection d) {
  return d == MessageDirection::North ? "North" : "South";
}

std::string SessionMessage::debug_text() const {
  using M = SessionMessage;
  // There is no catch-all handler, so a new alternative in Kind fails to compile until it gets its
  // own rendering here.
  return std::visit(
      internal::Overloaded{
          [](const M::OnMessage& m) {
            return "OnMessage { message: " + proto::to_text(m.message) +
                   ", direction: " + std::string(direction_name(m.direction)) +
                   ", ack_tx: " + (m.ack_tx ? "Some(..)" : "None") + " }";
          },
          [](const M::MessageError& m) {
            return "MessageError { error: " + m.error.debug_text() + " }";
          },
          [](const M::TimerTimeout& t) { return timer_text("TimerTimeout", t); },
          [](const M::TimerFailure& t) { return timer_text("TimerFailure", t); },
          [](const M::ParticipantDisconnected& p) {
            return "ParticipantDisconnected { name: " +
                   (p.name ? "Some(" + p.name->to_string() + ")" : std::string("None")) + " }";
          },
          [](const M::StartDrain& s) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.grace_period);
            return "StartDrain { grace_period: " + std::to_string(ms.count()) + "ms }";
          },
          [](const M::DeleteSession& d) {
            return "DeleteSession { session_id: " + std::to_string(d.session_id) + " }";
          },
          [](const M::GetParticipantsList&) {
            return std::string("GetParticipantsList { tx: .. }");
          },
          [](const M::LeaveCleanup&) { return std::string("LeaveCleanup"); },
      },
      kind);
}

bool AppChannel::push(AppItem item) {
  std::lock_guard lock(mu_);
  // The owed notice goes first and takes a slot of its own. With one slot free, the notice fills
  // it, the item below then finds the channel full, and the flag is set again for a second notice
  // later.
  if (lost_pending_) {
    auto r = tx_.try_send(AppItem(std::unexpected(SessionError::MessageLost{session_id_})));
    if (!r) {
      ++dropped_;
      return false;
    }
    lost_pending_ = false;
  }
  auto r = tx_.try_send(std::move(item));
  if (r) return true;
  if (r.error().is_full()) {
    lost_pending_ = true;
    ++dropped_;
  }
  return false;
}

// On failure the caller gets its item back, so nothing counts as dropped and no new notice becomes
// owed. If the notice fits but the item does not, the notice stays delivered and the debt is
// cleared.
std::expected<void, rt::TrySendError<AppItem>> AppChannel::try_send(AppItem&& item) {
  std::lock_guard lock(mu_);
  if (lost_pending_) {
    auto r = tx_.try_send(AppItem(std::unexpected(SessionError::MessageLost{session_id_})));
    if (!r) return std::unexpected(rt::TrySendError<AppItem>{r.error().kind, std::move(item)});
    lost_pending_ = false;
  }
  return tx_.try_send(std::move(item));
}

boost::asio::awaitable<bool> AppChannel::send(AppItem item) {
  bool lost;
  {
    std::lock_guard lock(mu_);
    // Claiming the flag under the lock keeps a concurrent push from sending the same notice twice.
    // The lock ends before the co_await, since a mutex must not be held across a suspension.
    lost = std::exchange(lost_pending_, false);
  }
  if (lost) {
    bool sent = false;
    try {
      AppItem notice(std::unexpected(SessionError::MessageLost{session_id_}));
      sent = (co_await tx_.send(std::move(notice))).has_value();
    } catch (...) {
      // Cancelled: the notice is still owed.
      std::lock_guard lock(mu_);
      lost_pending_ = true;
      throw;
    }
    if (!sent) co_return false;
  }
  co_return (co_await tx_.send(std::move(item))).has_value();
}

std::size_t AppChannel::num_dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// The channel holds a mutex and cannot be moved, hence the shared_ptr. Loss notices use up the
// same capacity as results.
std::pair<std::shared_ptr<AppChannel>, rt::Receiver<AppItem>> make_app_channel(
    std::uint32_t session_id, std::size_t capacity) {
  auto [tx, rx] = rt::bounded_channel<AppItem>(capacity);
  return {std::make_shared<AppChannel>(std::move(tx), session_id), std::move(rx)};
}

void append(SessionOutputBatch& into, SessionOutputBatch&& more) {
  // An empty target takes over the other batch's buffer, so no message is moved.
  if (into.empty()) {
    into = std::move(more);
    return;
  }
  into.reserve(into.size() + more.size());
  for (auto& o : more) into.push_back(std::move(o));
}

SessionResult<SessionConfig> SessionConfig::from_join_request(proto::SessionType session_type,
                                                              const proto::CommandPayload& payload,
                                                              proto::MetadataMap metadata,
                                                              bool initiator) {
  auto jr = payload.as_join_request_payload();
  if (!jr) return std::unexpected(SessionError::MessageError{jr.error()});
  SessionConfig c;
  c.session_type = session_type;
  c.initiator = initiator;
  c.metadata = std::move(metadata);
  if ((*jr)->timer_settings) {
    const auto& t = *(*jr)->timer_settings;
    rt::Duration interval = std::chrono::milliseconds(t.timeout);
    // A timeout of 10 ms becomes 50 ms and one of 5 minutes becomes 60 s. Without timer settings,
    // both interval and max_retries stay unset.
    c.interval = std::clamp(interval, kMinJoinInterval, kMaxJoinInterval);
    c.max_retries = std::min(t.max_retries, kMaxJoinRetries);
  }
  if ((*jr)->mls_settings) {
    std::uint32_t p = (*jr)->mls_settings->header_integrity_validation_percent;
    // For example, 0 gives 100, 30 stays 30 and 250 gives 100.
    c.mls = SessionMlsSettings{std::nullopt, p == 0 ? 100u : std::min(p, 100u)};
  }
  return c;
}

proto::Publish& internal::start_publish(proto::Message& m, const proto::Name& source,
                                        const proto::Name& destination,
                                        const proto::KovaHeaderFlags& flags,
                                        const proto::SessionHeader& session) {
  // Emplacing destroys whatever m held before, so the arguments must not refer into it. The
  // returned reference points into m and lasts only until message_type is replaced or m goes away.
  proto::Publish& publish = m.message_type.emplace<proto::Publish>();
  proto::KovaHeader& header = publish.header.emplace();
  header.source = source;
  header.destination = destination;
  header.version = proto::kKovaVersion;
  header.fanout = flags.fanout;
  header.ttl = flags.ttl;
  header.recv_from = flags.recv_from;
  header.forward_to = flags.forward_to;
  header.incoming_conn = flags.incoming_conn;
  header.error = flags.error;
  publish.session.emplace(session);
  return publish;
}

}  // namespace parlanx::fabric::session
