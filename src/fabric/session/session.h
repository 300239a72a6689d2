#pragma once
// Session: the data-plane core of one session, owned by its processing task. It holds the
// session's own name and up to two halves (SessionSender, SessionReceiver) and routes data
// messages, their timer events and the fabric's failure reports to the half they belong to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fabric/mls/persistence.h"
#include "fabric/session/session_halves.h"
#include "fabric/session/types.h"

namespace parlanx::fabric::session {

class Session {
 public:
  /// Session makes the halves `direction` asks for, with retransmission timers only when the
  /// configuration has both interval and max_retries.
  Session(std::uint32_t session_id, const SessionConfig& config, proto::Name local_name,
          CommandSender tx, SessionDirection direction, TimerEnv env);

  /// attach_sequence_store hands the store and key to the sender (dropped without one).
  void attach_sequence_store(mls::PersistenceStore store, std::string key);
  SessionResult<SessionOutputBatch> on_message(SessionMessage&& command);
  /// on_message of a data message, its acknowledgement or a retransmission: the sending half
  /// takes what the application sends and what answers it, the receiving half the rest.
  SessionResult<SessionOutputBatch> on_message(SessionMessage::OnMessage&& command);
  SessionResult<SessionOutputBatch> add_participant(const proto::Participant& participant);
  void remove_participant(const proto::Name& endpoint);
  /// close stops both halves (their pending tables and timers).
  void close();
  std::vector<proto::Name> missing_acks(std::uint32_t id) const;

  /// drain_completed: each half absent, drained, or draining with nothing outstanding.
  bool halves_drained() const;
  bool draining() const { return draining_; }
  const proto::Name& local_name() const { return local_name_; }
  SessionSender* sender() { return sender_ ? &*sender_ : nullptr; }
  SessionReceiver* receiver() { return receiver_ ? &*receiver_ : nullptr; }

 private:
  proto::Name local_name_;
  std::optional<SessionSender> sender_;
  std::optional<SessionReceiver> receiver_;
  bool draining_ = false;
};

}  // namespace parlanx::fabric::session
