/*
 * Tracks each outgoing control message in a table keyed by message id, with the set of names whose
 * reply is outstanding. Requests enter through on_message or send_expecting, which store a copy
 * with a timer and return the batch to send; replies come in through on_message too and shrink the
 * set until the entry goes. Timer expiries come back through on_timeout, which either returns the
 * stored copy or runs a heartbeat tick. The two halves share the participant set, which supplies
 * both the expected repliers and the peers to track, and group traffic that is sent postpones the
 * next heartbeat.
 */
#include "fabric/session/controller_sender.h"

#include <algorithm>
#include <random>

#include "fabric/proto/builder.h"
#include "fabric/session/internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace {
constexpr std::string_view kControllerSenderTarget = "kova_session::controller_sender";

// For the log only: an empty set gives "{}", and the order follows the hash set, so two texts of
// the same set may differ.
std::string names_text(const std::unordered_set<proto::Name, NameHash>& names) {
  std::string out = "{";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += n.to_string();
  }
  return out + "}";
}

bool debug_on() {
  return log::enabled(log::Level::Debug, kControllerSenderTarget);
}

// The generator is per thread, so it is seeded once for each thread and needs no lock.
std::uint32_t random_u32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Works on its own copy, so the caller's name keeps its id; a value whose inner name is absent
// comes back unchanged.
proto::Name without_id(proto::Name n) {
  if (n.name) n.reset_id();
  return n;
}
}  // namespace

ControllerSender::ControllerSender(TimerConfig control_timers, proto::Name local_name,
                                   proto::SessionType session_type, std::uint32_t session_id,
                                   std::optional<rt::Duration> heartbeat_interval,
                                   CommandSender session_tx, TimerEnv env)
    : local_name_(std::move(local_name)),
      timer_factory_(control_timers, session_tx, env),
      session_tx_(session_tx),
      clock_(env.clock ? env.clock : &rt::system_clock()),
      session_type_(session_type),
      session_id_(session_id) {
  // The local name is a participant from the start; group_peers and restart_heartbeat leave it out
  // again, and heartbeat_tick uses it to tell when nobody else is in the group.
  participants_.insert(local_name_);
  if (heartbeat_interval) {
    TimerFactory f(
        TimerConfig{*heartbeat_interval, std::nullopt, std::nullopt, TimerType::Constant},
        session_tx, env);
    Timer t = f.create_timer(random_u32(), proto::SessionMessageType::Heartbeat, std::nullopt);
    // The factory is kept beside its timer because restart_heartbeat makes a replacement from it.
    // Without an interval heartbeat_ stays empty and the heartbeat methods do nothing.
    heartbeat_.emplace(HeartbeatState{std::move(t), std::move(f), {}, false, false});
  }
}

// Returns a fresh set that the caller may edit, as the GroupUpdate case does. It is a snapshot:
// participants added or removed later do not change what a pending message waits for.
std::unordered_set<proto::Name, NameHash> ControllerSender::group_peers() const {
  std::unordered_set<proto::Name, NameHash> out;
  for (const auto& p : participants_)
    if (!(p == local_name_)) out.insert(p);
  return out;
}

// Handles both directions: requests and group messages are stored and returned for sending, while
// replies and heartbeats only update state and yield an empty batch. The Closed check comes first,
// so a closed sender refuses replies as well.
SessionResult<SessionOutputBatch> ControllerSender::on_message(const proto::Message& message) {
  using T = proto::SessionMessageType;
  const T type = message.get_session_message_type();
  if (state_ == ControllerSenderState::Closed)
    return std::unexpected(SessionError::SessionDrainingDrop{});
  const auto v = proto::to_i32(type);
  // A type outside 5 to 20 is not an error here: it is logged and answered with an empty batch.
  if (v < 5 || v > 20) {
    log::debug(kControllerSenderTarget, "unexpected message type");
    return SessionOutputBatch{};
  }
  // Draining stops only the requests that ask this. Replies, group updates, closes and participant
  // state updates still pass, so exchanges already under way can complete.
  auto refuse_draining = [&]() { return state_ == ControllerSenderState::Draining; };
  switch (type) {
    case T::DiscoveryRequest:
      if (refuse_draining()) return std::unexpected(SessionError::SessionDrainingDrop{});
      // The expected name is stored without its id, and on_reply strips the id of a DiscoveryReply
      // in the same way. Both sides must do this, or the reply of a concrete instance would never
      // match.
      return send_with_timer(message, {without_id(message.get_destination())});
    case T::JoinRequest:
    case T::LeaveRequest:
    case T::GroupWelcome:
    case T::RejoinRequest:
      if (refuse_draining()) return std::unexpected(SessionError::SessionDrainingDrop{});
      return send_with_timer(message, {message.get_destination()});
    // A GroupNack counts as an answer just like a GroupAck: either one takes its source off the
    // waiting set.
    case T::DiscoveryReply:
    case T::JoinReply:
    case T::LeaveReply:
    case T::GroupAck:
    case T::GroupNack:
    case T::RejoinReply:
      on_reply(message);
      return SessionOutputBatch{};
    case T::GroupUpdate: {
      auto missing = group_peers();
      auto payload = message.get_group_update_payload();
      if (!payload) return std::unexpected(SessionError::MessageError{payload.error()});
      if ((*payload)->op == proto::GroupUpdateOp::Add) {
        if (!(*payload)->participant)
          return std::unexpected(SessionError::MissingNewParticipantInGroupAdd{});
        auto name = (*payload)->participant->get_name();
        if (!name) return std::unexpected(SessionError::MessageError{name.error()});
        // The newcomer is not asked to acknowledge its own addition. With participants self, A and
        // B and an update adding B, only A is awaited; if B is not in the set yet, the erase does
        // nothing.
        missing.erase(*name);
      }
      log::debug(kControllerSenderTarget,
                 "send group update (" + std::to_string(proto::to_i32((*payload)->op)) +
                     ") with message id " + std::to_string(message.get_message_id()) +
                     ", expected acks from " + names_text(missing));
      return send_with_timer(message, std::move(missing));
    }
    case T::GroupClose:
    case T::UpdateParticipantState:
      return send_with_timer(message, group_peers());
    case T::Heartbeat:
      on_heartbeat(message);
      return SessionOutputBatch{};
    case T::GroupProposal:
      // Proposals travel outside the controller sender: nothing is stored for them.
      return std::unexpected(SessionError::SessionMessageTypeUnexpected{type});
    default:
      log::debug(kControllerSenderTarget, "unexpected message type");
      return SessionOutputBatch{};
  }
}

// Bypasses the switch of on_message, which would take a reply type as an incoming answer instead
// of sending it. Draining does not refuse it.
SessionResult<SessionOutputBatch> ControllerSender::send_expecting(const proto::Message& message,
                                                                   const proto::Name& from) {
  if (state_ == ControllerSenderState::Closed)
    return std::unexpected(SessionError::SessionDrainingDrop{});
  return send_with_timer(message, {from});
}

void ControllerSender::on_reply(const proto::Message& message) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kControllerSenderTarget, "receive reply for message",
             {{"id", id}, {"source", message.get_source().to_string()}});
  auto it = pending_.find(id);
  // A reply whose id is not in the table, such as a late or repeated one after the entry was
  // completed, is ignored.
  if (it == pending_.end()) return;
  log::debug(kControllerSenderTarget, "try to remove from pending acks", {{"id", id}});
  proto::Name replier = message.get_source();
  if (message.get_session_message_type() == proto::SessionMessageType::DiscoveryReply)
    replier = without_id(std::move(replier));
  // Erasing a name that is not in the set does nothing, so a second reply from one peer cannot
  // stand in for another peer's.
  it->second.missing_replies.erase(replier);
  if (!it->second.missing_replies.empty()) return;
  log::debug(kControllerSenderTarget, "all replies received, remove timer");
  it->second.timer.stop();
  pending_.erase(it);
}

// Copies the control configuration and changes only the retry count; timer_factory_ itself is
// untouched, so other message types keep their own retries. A later call replaces the earlier
// setting.
void ControllerSender::set_discovery_retries(std::uint32_t retries) {
  TimerConfig config = timer_factory_.config();
  config.max_retries = retries;
  discovery_timer_factory_.emplace(config, session_tx_, timer_factory_.env());
}

SessionOutputBatch ControllerSender::send_with_timer(
    const proto::Message& message, std::unordered_set<proto::Name, NameHash> missing) {
  const std::uint32_t id = message.get_message_id();
  log::debug(kControllerSenderTarget, "create a new timer for message, waiting responses",
             {{"id", id}, {"missing_replies", names_text(missing)}});
  const bool invitation =
      message.get_session_message_type() == proto::SessionMessageType::DiscoveryRequest;
  const TimerFactory& factory =
      invitation && discovery_timer_factory_ ? *discovery_timer_factory_ : timer_factory_;
  Timer timer = factory.create_timer(id, message.get_session_message_type(), std::nullopt);
  // An entry with the same id must go first: emplace leaves an existing key alone, so the old
  // message and waiting set would stay and the new timer would be dropped.
  pending_.erase(id);
  pending_.emplace(id, PendingControlMessage{message, std::move(timer), std::move(missing)});
  // Only a message addressed to the group itself postpones the heartbeat. One sent to a single
  // peer says nothing to the others, so it does not count.
  if (group_name_ && message.get_kova_header().destination &&
      *message.get_kova_header().destination == *group_name_)
    on_sent_activity();
  return kova_batch(message);
}

SessionResult<SessionOutputBatch> ControllerSender::on_timeout(
    std::uint32_t message_id, proto::SessionMessageType message_type,
    std::optional<std::uint64_t> epoch) {
  log::debug(kControllerSenderTarget, "timeout for message",
             {{"id", message_id}, {"msg_type", kind_name(message_type)}});
  // Heartbeat expiries are split off before the lookup because their timer has no entry in
  // pending_. The epoch is used only on this path.
  if (heartbeat_ && message_type == proto::SessionMessageType::Heartbeat)
    return heartbeat_tick(message_id, epoch);
  auto it = pending_.find(message_id);
  // An expiry may arrive after the last reply removed the entry; the caller then gets
  // TimerNotFound and nothing is sent again.
  if (it == pending_.end()) return std::unexpected(SessionError::TimerNotFound{message_id});
  // The whole stored message goes out again even if some peers have replied; the entry and its
  // waiting set stay as they are.
  return kova_batch(it->second.message);
}

// If A, B and C were awaited and only A replied, this returns B and C in no fixed order. An
// unknown id also gives an empty list.
std::vector<proto::Name> ControllerSender::on_timer_failure(std::uint32_t message_id) {
  auto it = pending_.find(message_id);
  if (it == pending_.end()) return {};
  std::vector<proto::Name> out(it->second.missing_replies.begin(),
                               it->second.missing_replies.end());
  it->second.timer.stop();
  pending_.erase(it);
  return out;
}

// Reads the same names as on_timer_failure but leaves the entry and its timer in place.
std::vector<proto::Name> ControllerSender::missing_replies(std::uint32_t message_id) const {
  auto it = pending_.find(message_id);
  if (it == pending_.end()) return {};
  return {it->second.missing_replies.begin(), it->second.missing_replies.end()};
}

// Until a name is set, ticks still judge the peers but send no heartbeat, and no sent message
// counts as group activity.
void ControllerSender::set_group_name(proto::Name name) {
  log::debug(kControllerSenderTarget, "set group name on controller sender",
             {{"group", name.to_string()}});
  group_name_ = std::move(name);
}

// Adding a name again leaves the participant set as it was but restarts its liveness record,
// clearing its missed count and observed gaps.
void ControllerSender::add_participant(const proto::Name& name) {
  log::debug(kControllerSenderTarget, "adding participant to group on controller sender",
             {{"participant", name.to_string()}});
  participants_.insert(name);
  if (heartbeat_) track(name);
}

// Messages already pending keep waiting for this name, since their waiting sets are separate
// copies.
void ControllerSender::remove_participant(const proto::Name& name) {
  log::debug(kControllerSenderTarget, "removing participant from group on controller sender",
             {{"participant", name.to_string()}});
  participants_.erase(name);
  if (heartbeat_) heartbeat_->missed.erase(name);
}

// Changes the state only: pending entries keep their timers and the heartbeat goes on.
void ControllerSender::start_drain() {
  log::debug(kControllerSenderTarget, "controller sender drain initiated");
  state_ = ControllerSenderState::Draining;
}

void ControllerSender::clear_pending() {
  pending_.clear();  // each entry's timer stops as it is dropped
}

void ControllerSender::close() {
  clear_pending();
  state_ = ControllerSenderState::Closed;
}

// Clearing the records means nobody is judged silent for the time the heartbeat is stopped. The
// state and its factory remain, so restart_heartbeat can resume.
void ControllerSender::stop_heartbeat() {
  if (!heartbeat_) return;
  log::debug(kControllerSenderTarget, "stop heartbeat timer");
  heartbeat_->timer.stop();
  heartbeat_->missed.clear();
}

void ControllerSender::restart_heartbeat() {
  if (!heartbeat_) return;
  log::debug(kControllerSenderTarget, "restart heartbeat timer");
  // The new timer gets a new random id, by which heartbeat_tick recognises and drops a tick of the
  // old timer that was still queued.
  Timer t = heartbeat_->timer_factory.create_timer(
      random_u32(), proto::SessionMessageType::Heartbeat, std::nullopt);
  heartbeat_->timer = std::move(t);  // the old timer stops as it is replaced
  for (const auto& p : participants_)
    if (!(p == local_name_)) track(p);
}

void ControllerSender::track(const proto::Name& name) {
  const rt::TimePoint now = clock_->now();
  Liveness& l = heartbeat_->missed[name];
  // Overwrites any earlier record, so a peer that returns is not judged by its old count or gaps.
  l = Liveness{};
  l.last_seen = now;
  l.last_beat = now;
}

void ControllerSender::force_heartbeat() {
  if (!heartbeat_) return;
  log::debug(kControllerSenderTarget, "force next heartbeat to be sent");
  heartbeat_->sent_activity = false;
  // The flag is separate from sent_activity because group traffic before the next tick would set
  // that one again; force_next still makes the heartbeat go out.
  heartbeat_->force_next = true;
}

void ControllerSender::on_sent_activity() {
  if (!heartbeat_) return;
  log::debug(kControllerSenderTarget, "notify sent activity, postpone next heartbeat");
  heartbeat_->sent_activity = true;
}

void ControllerSender::on_received_activity(const proto::Message& message) {
  if (debug_on())
    log::debug(kControllerSenderTarget, "notify received activity, reset missed heartbeat counter",
               {{"from", message.get_source().to_string()}});
  on_heartbeat(message);
}

void ControllerSender::on_heartbeat(const proto::Message& message) {
  // Every inbound message of the session passes here: the source is read in place, and the log
  // texts are made only when they are written.
  const proto::Name& from = internal::source_of(message);
  if (debug_on())
    log::debug(kControllerSenderTarget, "received heartbeat", {{"from", from.to_string()}});
  if (!heartbeat_) return;
  auto it = heartbeat_->missed.find(from);
  if (it != heartbeat_->missed.end()) {
    if (debug_on())
      log::debug(kControllerSenderTarget,
                 "reset missed heartbeat counter for participant " + from.to_string());
    Liveness& l = it->second;
    // Any message from a tracked peer clears the count and renews last_seen; the pace below is
    // updated by heartbeats alone.
    l.missed = 0;
    l.last_seen = clock_->now();
    // A heartbeat reaches the sender twice, as activity and as a heartbeat: its id tells.
    if (message.is_publish() &&
        message.get_session_message_type() == proto::SessionMessageType::Heartbeat &&
        l.last_beat_id != message.get_message_id()) {
      // last_seen was just set to now, so this must run before last_beat moves forward. A peer
      // tracked at 0 s that beats at 4 s and 9 s records gaps of 4 s and 5 s in slots 0 and 1; the
      // fifth gap overwrites slot 0.
      l.gaps[l.num_gaps % kObservedBeatGaps] = l.last_seen - l.last_beat;
      ++l.num_gaps;
      l.last_beat = l.last_seen;
      l.last_beat_id = message.get_message_id();
    }
  } else if (debug_on()) {
    log::debug(kControllerSenderTarget,
               "received heartbeat from untracked participant " + from.to_string() + ", ignoring");
  }
}

std::optional<std::uint32_t> ControllerSender::heartbeat_timer_id() const {
  if (!heartbeat_) return std::nullopt;
  return heartbeat_->timer.id();
}

std::optional<std::uint32_t> ControllerSender::missed_heartbeats(const proto::Name& name) const {
  if (!heartbeat_) return std::nullopt;
  auto it = heartbeat_->missed.find(name);
  if (it == heartbeat_->missed.end()) return std::nullopt;
  return it->second.missed;
}

// Groups are judged by counted ticks, a point-to-point peer by elapsed time against its own pace.
bool ControllerSender::silent(const Liveness& l) const {
  if (session_type_ != proto::SessionType::PointToPoint)
    return l.missed >= kMissedHeartbeatsOffline;
  rt::Duration period = kHeartbeatInterval;
  if (l.num_gaps > 0) {
    // Only the slots filled so far are read; num_gaps keeps growing past the size of the ring,
    // hence the minimum.
    const std::size_t n = std::min(l.num_gaps, kObservedBeatGaps);
    period = *std::max_element(l.gaps.begin(), l.gaps.begin() + static_cast<std::ptrdiff_t>(n));
    period = std::min(period, kHeartbeatInterval);
  }
  // With observed gaps of 2 s and 3 s the period is 3 s and three periods make 9 s, which is
  // raised to the 12 s minimum.
  const rt::Duration allowed = std::max(kMinPeerSilence, kSilentPeriodsOffline * period);
  return clock_->now() - l.last_seen >= allowed;
}

// Needs heartbeat_ to be set, which on_timeout checks before calling.
SessionResult<SessionOutputBatch> ControllerSender::heartbeat_tick(
    std::uint32_t timer_id, std::optional<std::uint64_t> epoch) {
  auto& hb = *heartbeat_;
  if (timer_id != hb.timer.id()) return SessionOutputBatch{};
  log::debug(kControllerSenderTarget, "heartbeat timer tick, check group state and send heartbeat");
  std::vector<proto::Name> offline;
  for (auto& [name, liveness] : hb.missed) {
    // Counted before the check, so a group member that was last heard before tick 1 is reported at
    // tick 3, not tick 4.
    ++liveness.missed;
    // Names are collected first because report_offline erases from this same map, which would
    // invalidate the iteration.
    if (silent(liveness)) offline.push_back(name);
  }
  report_offline(offline);
  // With no other participant the heartbeat is sent even after group activity.
  const bool alone =
      participants_.empty() || (participants_.size() == 1 && participants_.contains(local_name_));
  SessionOutputBatch out;
  if (group_name_ && (!hb.sent_activity || hb.force_next || alone)) {
    auto m = build_heartbeat(epoch);
    if (!m) return std::unexpected(std::move(m.error()));
    out = std::move(*m);
  } else {
    log::debug(kControllerSenderTarget, "skip sending heartbeat (traffic sent or no group name)");
  }
  // Both flags cover a single interval: activity before this tick does not hold back the heartbeat
  // of the next one.
  hb.sent_activity = false;
  hb.force_next = false;
  return out;
}

void ControllerSender::report_offline(const std::vector<proto::Name>& offline) {
  for (const auto& name : offline) {
    log::debug(kControllerSenderTarget, "participant detected offline (missed heartbeats)",
               {{"participant", name.to_string()}});
    auto sent = session_tx_.try_send(SessionMessage::ParticipantDisconnected{name});
    if (sent) {
      // Ending the tracking makes this a single report. The name stays in participants_ until
      // remove_participant, so group messages still expect its reply. If the send fails, the
      // record stays and the next tick reports the peer again unless it has been heard from.
      heartbeat_->missed.erase(name);
    } else {
      log::debug(kControllerSenderTarget, "channel full, will retry on next tick",
                 {{"participant", name.to_string()}});
    }
  }
}

// Needs group_name_ to be set, which heartbeat_tick checks. The result is not stored in pending_,
// so a heartbeat is neither acknowledged nor resent. A missing epoch is carried as the largest
// 64-bit value.
SessionResult<SessionOutputBatch> ControllerSender::build_heartbeat(
    std::optional<std::uint64_t> epoch) const {
  proto::MessageBuilder b;
  b.source(local_name_).destination(*group_name_);
  if (session_type_ == proto::SessionType::Multicast) b.fanout(256);
  b.session_type(session_type_)
      .session_message_type(proto::SessionMessageType::Heartbeat)
      .session_id(session_id_)
      .message_id(random_u32())
      .payload(proto::Content{
          proto::CommandPayload{proto::HeartbeatPayload{epoch.value_or(~std::uint64_t{0})}}});
  auto m = b.build_publish();
  if (!m) return std::unexpected(SessionError::MessageError{m.error()});
  log::debug(kControllerSenderTarget, "send heartbeat", {{"id", m->get_message_id()}});
  return kova_batch(std::move(*m));
}

}  // namespace parlanx::fabric::session
