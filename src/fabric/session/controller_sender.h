#pragma once
// ControllerSender: the reliable sender of a session's control messages. It keeps a copy of
// each request or group message until every peer it expects a reply from has replied, resends
// it unchanged at each expiry of its timer, hands back the names that never replied once the
// timer gives up, and refuses new requests while draining and every message once closed. Its
// heartbeat half sends a Heartbeat to the group every interval (unless other control traffic
// went there) and reports a participant that has gone silent as ParticipantDisconnected on the
// session's own channel, with a send that never waits.
//
// What counts as silent depends on the session. In a group, a member is reported after
// kMissedHeartbeatsOffline ticks without a word from it. A point-to-point session beats faster
// (kPointToPointHeartbeatInterval), so that a caller learns within seconds that the peer it
// waits on has vanished, and judges its peer by the peer's own pace: the peer is reported once
// it has been silent for kSilentPeriodsOffline of its beat periods, the period being the longest
// gap before one of its last kObservedBeatGaps heartbeats (the first measured from when it was
// first tracked). Until one gap is seen the period is taken as kHeartbeatInterval, and it is
// never taken as longer: the silence allowed lies between kMinPeerSilence and three group
// intervals. Any message of the peer ends its silence; only its heartbeats measure its pace, so
// that a burst of data does not make a slow beater look fast.
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fabric/proto/messages.h"
#include "fabric/session/timer.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {

enum class ControllerSenderState { Active, Draining, Closed };

/// The number of heartbeat ticks after which a silent member of a group is reported: 20 to 30 s
/// at kHeartbeatInterval.
inline constexpr std::uint32_t kMissedHeartbeatsOffline = 3;
/// A point-to-point peer is reported once silent for this many of its own beat periods...
inline constexpr std::uint32_t kSilentPeriodsOffline = 3;
/// ...and never before this, however fast it beats.
inline constexpr rt::Duration kMinPeerSilence = std::chrono::seconds(12);
/// The heartbeat gaps of a point-to-point peer its period is taken from.
inline constexpr std::size_t kObservedBeatGaps = 4;

class ControllerSender {
 public:
  ControllerSender(TimerConfig control_timers, proto::Name local_name,
                   proto::SessionType session_type, std::uint32_t session_id,
                   std::optional<rt::Duration> heartbeat_interval, CommandSender session_tx,
                   TimerEnv env);

  SessionResult<SessionOutputBatch> on_message(const proto::Message& message);
  /// send_expecting sends `message` with a retransmission timer until `from` acknowledges its
  /// id with a reply (a RejoinReply, which is itself a reply, is kept this way until the
  /// participant's GroupAck). SessionDrainingDrop once closed.
  SessionResult<SessionOutputBatch> send_expecting(const proto::Message& message,
                                                   const proto::Name& from);
  /// on_timeout: a control-message expiry (a retransmission) or, for type Heartbeat, a tick.
  SessionResult<SessionOutputBatch> on_timeout(std::uint32_t message_id,
                                               proto::SessionMessageType message_type,
                                               std::optional<std::uint64_t> epoch);
  /// on_timer_failure removes the entry and returns the names that never replied.
  std::vector<proto::Name> on_timer_failure(std::uint32_t message_id);
  bool is_pending(std::uint32_t message_id) const { return pending_.contains(message_id); }
  void set_group_name(proto::Name name);
  void add_participant(const proto::Name& name);
  void remove_participant(const proto::Name& name);
  void start_drain();
  /// set_discovery_retries: invitations (discovery requests) are sent again `retries` times,
  /// at the control interval, instead of the control retries.
  void set_discovery_retries(std::uint32_t retries);
  /// clear_pending cancels every pending timer and empties the table.
  void clear_pending();
  /// close is clear_pending, then the state Closed.
  void close();

  void stop_heartbeat();
  void restart_heartbeat();
  void force_heartbeat();
  void on_sent_activity();
  void on_received_activity(const proto::Message& message);
  void on_heartbeat(const proto::Message& message);

  ControllerSenderState state() const { return state_; }
  std::size_t num_pending() const { return pending_.size(); }
  std::vector<proto::Name> missing_replies(std::uint32_t message_id) const;
  const std::optional<proto::Name>& group_name() const { return group_name_; }
  bool has_heartbeat() const { return heartbeat_.has_value(); }
  std::optional<std::uint32_t> heartbeat_timer_id() const;
  std::optional<std::uint32_t> missed_heartbeats(const proto::Name& name) const;

 private:
  struct PendingControlMessage {
    proto::Message message;
    Timer timer;
    std::unordered_set<proto::Name, NameHash> missing_replies;
  };
  // Liveness: what the heartbeats know of one tracked participant.
  struct Liveness {
    std::uint32_t missed = 0;  // ticks since its last heartbeat or other message
    rt::TimePoint last_seen;   // its last heartbeat or message, or when tracking began
    rt::TimePoint last_beat;   // its last heartbeat, or when tracking began
    std::optional<std::uint32_t> last_beat_id;  // the message id of that heartbeat
    // The gaps before its latest heartbeats, a ring of the last kObservedBeatGaps.
    std::array<rt::Duration, kObservedBeatGaps> gaps{};
    std::size_t num_gaps = 0;
  };
  struct HeartbeatState {
    Timer timer;
    TimerFactory timer_factory;
    std::unordered_map<proto::Name, Liveness, NameHash> missed;
    bool sent_activity = false;
    bool force_next = false;
  };
  void on_reply(const proto::Message& message);
  SessionOutputBatch send_with_timer(const proto::Message& message,
                                     std::unordered_set<proto::Name, NameHash> missing);
  std::unordered_set<proto::Name, NameHash> group_peers() const;
  SessionResult<SessionOutputBatch> heartbeat_tick(std::uint32_t timer_id,
                                                   std::optional<std::uint64_t> epoch);
  // track starts (or starts again) the liveness record of `name`, as heard of now.
  void track(const proto::Name& name);
  // silent: whether the tracked participant `l` has been silent long enough to be reported.
  bool silent(const Liveness& l) const;
  // report_offline tells the session of the participants found silent by a tick.
  void report_offline(const std::vector<proto::Name>& offline);
  SessionResult<SessionOutputBatch> build_heartbeat(std::optional<std::uint64_t> epoch) const;

  proto::Name local_name_;
  std::optional<proto::Name> group_name_;
  TimerFactory timer_factory_;
  std::optional<TimerFactory> discovery_timer_factory_;  // set_discovery_retries
  std::optional<HeartbeatState> heartbeat_;
  std::unordered_map<std::uint32_t, PendingControlMessage> pending_;
  std::unordered_set<proto::Name, NameHash> participants_;
  CommandSender session_tx_;
  const rt::Clock* clock_;
  proto::SessionType session_type_;
  std::uint32_t session_id_;
  ControllerSenderState state_ = ControllerSenderState::Active;
};

}  // namespace parlanx::fabric::session
