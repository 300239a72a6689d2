#pragma once
// The reliable halves of a session. SessionSender numbers the application's data messages in a
// 31-bit ordered flow, keeps each until every endpoint acknowledged it, retransmits on timeout,
// answers retransmission requests from its ProducerBuffer and clears what the fabric reports
// failed. SessionReceiver acknowledges, reorders (one ReceiverBuffer per producer), asks again
// for what is missing and reports what is lost. Both are reliable only with timer settings;
// both run on the session's processing task and take no lock.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fabric/mls/persistence.h"
#include "fabric/proto/messages.h"
#include "fabric/session/controller_sender.h"
#include "fabric/session/error.h"
#include "fabric/session/pending_acks.h"
#include "fabric/session/producer_buffer.h"
#include "fabric/session/receiver_buffer.h"
#include "fabric/session/timer.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {

/// The metadata key of a directed message of a group session.
inline constexpr std::string_view kPublishTo = "PUBLISH_TO";

/// kPeerReturnWait: how long a reliable sender whose last endpoint left waits for one to come
/// back before it fails what waits for an acknowledgement, and refuses new messages, with
/// PeerGone. It is long enough for a peer whose link to the node was cut to reconnect and be
/// heard again.
inline constexpr rt::Duration kPeerReturnWait = std::chrono::seconds(30);
/// kPeerWaitTimerId: the id the timer of that wait reports under, the one id no data message
/// carries (sequence ids stay below 2^31, directed ids below 0xFFFFFFFF).
inline constexpr std::uint32_t kPeerWaitTimerId = 0xFFFFFFFFu;

/// Drain states of a half.
enum class DrainState : std::uint8_t { Active = 0, Draining = 1, Drained = 2 };

class SessionSender {
 public:
  SessionSender(std::optional<TimerConfig> timers, std::uint32_t session_id,
                proto::SessionType session_type, std::optional<CommandSender> tx, TimerEnv env);

  /// attach_sequence_store restores the outbound sequence counter from `key` (4 bytes
  /// little-endian) and keeps the store to write every later sequence id there.
  void attach_sequence_store(mls::PersistenceStore store, std::string key);

  SessionResult<SessionOutputBatch> on_message(proto::Message&& message,
                                               std::optional<AckSender> ack);
  SessionResult<SessionOutputBatch> add_endpoint(const proto::Participant& participant);
  /// remove_endpoint forgets the endpoint; a message left expecting nobody is dropped and its
  /// acknowledgement channel receives ParticipantDisconnected with the endpoint. When a reliable
  /// sender loses its last endpoint, its numbered messages are held instead and the wait for a
  /// returning peer starts (kPeerReturnWait): an endpoint added in time gets them all again;
  /// otherwise every waiting acknowledgement receives PeerGone, and so does every new message
  /// until an endpoint is added.
  void remove_endpoint(const proto::Name& name);
  SessionResult<SessionOutputBatch> on_timeout(std::uint32_t id);
  SessionResult<SessionOutputBatch> on_timer_failure(std::uint32_t id);
  SessionResult<SessionOutputBatch> on_message_error(SessionError error);
  /// close drops every pending message (its timer stops) and state of every endpoint.
  void close();

  /// missing_acks: the endpoints whose acknowledgement of `id` is still missing.
  std::vector<proto::Name> missing_acks(std::uint32_t id) const;
  DrainState drain_state() const { return drain_; }
  void set_drain_state(DrainState s) { drain_ = s; }
  std::size_t num_pending() const { return pending_.size(); }
  std::size_t num_endpoints() const { return endpoints_.size(); }
  /// num_ack_waiters: the acknowledgement channels still waiting for an outcome.
  std::size_t num_ack_waiters() const { return ack_waiters_.size(); }
  bool is_reliable() const { return timers_.has_value(); }
  std::uint32_t next_id() const { return next_id_; }
  const ProducerBuffer& buffer() const { return buffer_; }

 private:
  struct PendingMessage {
    Timer timer;
    PendingAcks expected;
    std::optional<proto::Message> stored;
  };
  SessionResult<SessionOutputBatch> on_new_message(proto::Message&& message,
                                                   std::optional<AckSender> ack);
  SessionOutputBatch send_message(proto::Message&& message);
  void on_ack(const proto::Message& message);
  SessionResult<SessionOutputBatch> on_rtx_request(const proto::Message& request);
  void clear_message(std::uint32_t id, SessionError failure);
  void fail_waiter(std::uint32_t id, SessionError failure);
  void start_peer_wait();
  void on_peer_wait_over();
  void persist_sequence();

  ProducerBuffer buffer_;
  std::optional<std::pair<mls::PersistenceStore, std::string>> sequence_store_;
  std::optional<TimerFactory> timers_;
  std::optional<TimerFactory> peer_wait_timers_;
  // The wait for a returning peer: its timer, and when it is over (a stale report of an earlier
  // wait's timer is told apart by it).
  std::optional<Timer> peer_wait_;
  rt::TimePoint peer_wait_until_{};
  bool peer_gone_ = false;
  // The messages waiting for acknowledgements, by id; an endpoint that leaves is looked for
  // in each.
  std::unordered_map<std::uint32_t, PendingMessage> pending_;
  std::unordered_map<proto::EncodedName, proto::Name, EncodedNameHash> endpoints_;
  std::unordered_map<std::uint32_t, AckSender> ack_waiters_;
  proto::SessionType session_type_;
  std::uint32_t next_id_ = 0;
  std::uint32_t session_id_;
  bool stored_for_later_ = false;
  DrainState drain_ = DrainState::Active;
};

class SessionReceiver {
 public:
  SessionReceiver(proto::Name local_name, std::optional<TimerConfig> timers,
                  std::optional<CommandSender> tx, std::uint32_t session_id,
                  proto::SessionType session_type, TimerEnv env);

  SessionResult<SessionOutputBatch> on_message(proto::Message&& message);
  SessionResult<SessionOutputBatch> on_timeout(std::uint32_t id, const proto::EncodedName& name);
  /// on_timer_failure declares the message lost, so that what the producer's buffer held behind
  /// it is released; the loss reaches the application once, as MessageLost in the message's
  /// place (MessageReceiveRetryFailed when the producer has no buffer).
  SessionResult<SessionOutputBatch> on_timer_failure(std::uint32_t id,
                                                     const proto::EncodedName& name);
  void remove_endpoint(const proto::Name& name);
  void close();

  DrainState drain_state() const { return drain_; }
  void set_drain_state(DrainState s) { drain_ = s; }
  std::size_t num_pending_rtx() const { return pending_rtx_.size(); }
  bool is_reliable() const { return timers_.has_value(); }

 private:
  struct PendingRtx {
    proto::Message rtx_request;
    Timer timer;
  };
  struct RtxKey {
    proto::EncodedName name;
    std::uint32_t id;
    bool operator==(const RtxKey&) const = default;
  };
  struct RtxKeyHash {
    std::size_t operator()(const RtxKey& k) const;
  };
  /// acknowledge_and_deliver: the acknowledgement of a data message (a Msg, or an RtxReply
  /// carrying one), then what its delivery releases; nothing for a message already reported
  /// lost to the application.
  SessionResult<SessionOutputBatch> acknowledge_and_deliver(proto::Message&& message);
  // The buffers are looked up for every data message and never walked: a name is hashed by its
  // encoded form alone when it has one (which its string form determines), not its texts too.
  struct SourceHash {
    std::size_t operator()(const proto::Name& n) const {
      return n.name ? EncodedNameHash{}(*n.name) : NameHash{}(n);
    }
  };
  using Buffers = std::unordered_map<proto::Name, ReceiverBuffer, SourceHash>;
  SessionResult<SessionOutputBatch> build_ack(const proto::Message& message, bool directed);
  /// on_data_message and deliver_and_request add what they produce behind what `out` holds
  /// already (the acknowledgement that goes first), and return it. `entry` is the buffer of
  /// the message's source when it is known already, else buffers_.end().
  SessionResult<SessionOutputBatch> on_data_message(proto::Message&& message, bool directed,
                                                    Buffers::iterator entry,
                                                    SessionOutputBatch&& out);
  SessionResult<SessionOutputBatch> deliver_and_request(const proto::Name& source,
                                                        std::optional<std::uint64_t> conn,
                                                        ReleasedEntries released,
                                                        const std::vector<std::uint32_t>& missing,
                                                        SessionOutputBatch&& out);
  SessionResult<SessionOutputBatch> on_rtx_reply(proto::Message&& reply);

  proto::Name local_name_;
  std::optional<TimerFactory> timers_;
  Buffers buffers_;
  std::unordered_map<RtxKey, PendingRtx, RtxKeyHash> pending_rtx_;
  proto::SessionType session_type_;
  std::uint32_t session_id_;
  DrainState drain_ = DrainState::Active;
};

}  // namespace parlanx::fabric::session
