#pragma once
// The processing loop of one session: one task that owns the session's role (moderator or
// participant), takes the session's commands one at a time from its bounded channel, checks the
// sender of inbound control messages, hands each command to the role and delivers what comes
// back to the fabric and the application. Cancelled, it handles what is queued, lets the role
// drain within a grace period, then closes the controller sender, lets the role clean up and
// asks the session layer to delete the session.
//
// The roles implement RoleHandler; the loop is written once for both.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/mls/mls_state.h"
#include "fabric/mls/persistence.h"
#include "fabric/proto/messages.h"
#include "fabric/session/controller_sender.h"
#include "fabric/session/error.h"
#include "fabric/session/identity.h"
#include "fabric/session/session.h"
#include "fabric/session/session_controller.h"
#include "fabric/session/subscription_manager.h"
#include "fabric/session/timer.h"
#include "fabric/session/types.h"
#include "rt/cancellation.h"

namespace parlanx::fabric::session {

/// SessionSettings: everything the builder resolved for one session; the role keeps a copy.
struct SessionSettings {
  std::optional<mls::MlsGroupStore> group_storage;
  proto::Name source;
  proto::Name destination;
  proto::Name control;
  SessionConfig config;
  std::shared_ptr<TokenProvider> auth_provider;
  std::shared_ptr<const TokenVerifier> verifier;
  std::string service_id;
  std::optional<rt::Duration> grace_period;
  KovaSender tx_kova;
  std::shared_ptr<AppChannel> tx_app;
  CommandSender tx_session;
  LayerSender tx_layer;
  SubscriptionManager subscription_manager;
  std::shared_ptr<SessionRoutes> routes;
  std::uint64_t max_seen_control_message_ids_size = kDefaultReplayMemorySize;
  std::optional<mls::PersistenceStore> persistence;
  std::uint32_t session_id = 0;
  bool mls_suite_flag = false;
  SessionDirection direction = SessionDirection::Bidirectional;
  TimerEnv env;
};

/// AheadWork: the part of a command's handling that a role lets run off its loop, while the loop
/// goes on (the signature check of an incoming group message, the signatures of outgoing ones),
/// and the rest of that handling, which the role that made it finishes on the loop. run() reads
/// and writes only what the object holds (copies, never the role's state), so it may run on any
/// thread.
class AheadWork {
 public:
  virtual ~AheadWork() = default;
  virtual void run() = 0;
  /// has_work: false when run() has nothing to do (the loop then hands nothing off).
  virtual bool has_work() const { return true; }
  /// finish: on the loop, in the command's turn and once run() has run, the rest of the role's
  /// handling: what on_message_now would have given for the command. `command` is the command
  /// open_ahead opened; null for one that seal_ahead handled (the work holds its batch).
  virtual SessionResult<SessionOutputBatch> finish(SessionMessage* command) = 0;
};

/// kMaxOpenedAhead: how many commands a loop keeps opened or sealed ahead of their turn (see
/// RoleHandler::open_ahead and seal_ahead).
inline constexpr std::size_t kMaxOpenedAhead = 8;

/// kMinCpusForPool: the fewest CPUs a loop's thread may run on for the loop to hand work opened
/// or sealed ahead to the blocking pool. With fewer, the executors' own threads take the CPUs:
/// a hand-off runs nothing sooner and costs two thread wake-ups (the pool's, then the loop's),
/// so the loop runs that work itself (a delegate call over MLS, eight in flight on two CPUs:
/// about 17 context switches a call to 1.3, and a quarter less CPU a call).
inline constexpr std::size_t kMinCpusForPool = 3;

/// RoleHandler: how the loop drives a role.
class RoleHandler {
 public:
  virtual ~RoleHandler() = default;
  /// init: the role's start-up (its MLS state, create_mls_state; the moderator's first
  /// record). A failure ends the loop before its first command.
  virtual boost::asio::awaitable<SessionResult<void>> init() = 0;
  virtual bool is_draining() const = 0;
  /// on_message: the role's whole handling of one command. The command is lent: the caller
  /// keeps it alive until the returned awaitable has completed.
  virtual boost::asio::awaitable<SessionResult<SessionOutputBatch>> on_message(
      SessionMessage&& command) = 0;
  /// on_message_now: on_message of a command whose handling needs no waiting, done at once
  /// and without a coroutine; nullopt, with the command untouched, for one that needs
  /// on_message. The loop asks here first, so most commands cost no coroutine frame.
  virtual std::optional<SessionResult<SessionOutputBatch>> on_message_now(
      SessionMessage& /*command*/) {
    return std::nullopt;
  }
  /// open_ahead: for an inbound message from the fabric whose handling starts with work that may
  /// run off the loop, does at once what must run here and gives that work (nullptr: the
  /// command is handled as usual, untouched). The loop runs the work, on the blocking pool or
  /// itself, and has it finish with the command (AheadWork::finish) in the order the commands
  /// came: every command is applied in its turn, and none before its work has run. Between a
  /// command's open_ahead and its finish the loop hands the role nothing but the open_ahead,
  /// seal_ahead and finish of the commands that follow it, so a role opens ahead only what no
  /// such command changes (the data messages of a group).
  virtual std::unique_ptr<AheadWork> open_ahead(SessionMessage& /*command*/) { return nullptr; }
  /// seal_ahead: for a message from the application whose batch leaves only after work that may
  /// run off the loop (the signatures of the group messages it seals), the role's handling of
  /// the command as on_message_now would do it, all but that work and what must follow it,
  /// which it gives (nullptr: the command is handled as usual, untouched). The loop runs the
  /// work, on the blocking pool or itself, and in the command's turn has it finish the batch
  /// (each message sealed under the key of its turn) for the loop to deliver. The rule of
  /// open_ahead holds between the two, so a role seals ahead only what no such command changes
  /// (the data messages of a group, whose epoch changes only by a command of another kind,
  /// which waits until every batch before it has left).
  virtual std::unique_ptr<AheadWork> seal_ahead(SessionMessage& /*command*/) { return nullptr; }
  virtual std::vector<proto::Participant> participants() const = 0;
  /// drain_completed: nothing left to wait for (controller sender drained or closed with no
  /// pending entry, the session's halves drained, the role's own work done).
  virtual bool drain_completed() const = 0;
  /// on_shutdown: the role's clean-up when the loop ends (the moderator withdraws the routes
  /// of a multicast group; both close their Session).
  virtual boost::asio::awaitable<SessionResult<void>> on_shutdown() = 0;
  virtual ControllerSender& controller_sender() = 0;
  /// take_local_command: a command the role queued for itself (a request it replays); the loop
  /// takes these before it receives from its channel, so the role never waits for room in the
  /// channel its own loop reads.
  virtual std::optional<SessionMessage> take_local_command() { return std::nullopt; }
};

/// RoleFactory builds a role from the settings and the session core.
using RoleFactory =
    std::function<std::unique_ptr<RoleHandler>(SessionSettings settings, Session session)>;
/// RoleFactories: the two roles the builder chooses from (initiator: moderator).
struct RoleFactories {
  RoleFactory moderator;
  RoleFactory participant;
};

/// kGroupDataPerTurn: in a session with MLS, how many data messages (each sealed or opened, tens
/// of microseconds of work) the loop handles one after another before it lets the other work of
/// its executor run, when commands keep arriving without a wait.
inline constexpr std::size_t kGroupDataPerTurn = 8;

/// LoopContext: what the loop is given besides the role.
struct LoopContext {
  std::shared_ptr<const TokenVerifier> verifier;
  bool mls = false;
  std::uint64_t replay_memory_size = kDefaultReplayMemorySize;
  std::optional<rt::Duration> grace_period;
  KovaSender fabric_tx;
  std::shared_ptr<AppChannel> app_tx;
  LayerSender layer_tx;
  std::uint32_t session_id = 0;
  rt::Clock* clock = nullptr;
  /// How long the reply to a request is kept for its retransmissions.
  rt::Duration reply_window = kDefaultControlInterval * (kDefaultControlRetries + 1);
  /// hand_off starts work opened or sealed ahead (RoleHandler::open_ahead, seal_ahead) off the
  /// loop, each work as a job of its own; empty, the blocking pool of the loop's execution
  /// context runs it, when the loop's thread may run on kMinCpusForPool CPUs or more (else the
  /// loop runs it itself), each job of the pool taking the loop's work in its order until none is
  /// left. A test gives its own threads.
  std::function<void(std::move_only_function<void()>)> hand_off;
};

/// control_timer_config: the timers of control messages: the configuration's interval (1 s)
/// and retries (10), constant.
TimerConfig control_timer_config(const SessionConfig& config);
/// make_controller_sender: a session's controller sender with the heartbeats of its session type
/// (heartbeat_interval), and the invitation retries of the configuration when it sets them.
ControllerSender make_controller_sender(const SessionSettings& settings);
/// create_mls_state builds and initialises the MLS state a configuration with MLS settings
/// asks for (nullopt without them).
boost::asio::awaitable<SessionResult<std::optional<mls::MlsState>>> create_mls_state(
    const SessionSettings& settings);

/// DeliveryLimit: how long send_outputs waits for room in the application's channel: until
/// `cancel` is cancelled, or until `until`; without either, for as long as it takes.
struct DeliveryLimit {
  const rt::CancellationToken* cancel = nullptr;
  std::optional<rt::TimePoint> until;
};

/// send_outputs delivers a batch: first its results to the application, in order, waiting for
/// room in the application's channel, then its messages to the fabric, in order, waiting for
/// room. An acknowledgement thus leaves only once what it acknowledges is in the application's
/// channel, and an application that does not read holds its session back instead of losing
/// what was acknowledged. When the limit is reached first, the results not delivered are
/// dropped and so are the batch's acknowledgements: their sender retransmits, or learns that
/// the message failed, rather than hearing "delivered". Failures are logged. The batch is
/// lent until the returned awaitable has completed; what it held is moved out.
boost::asio::awaitable<void> send_outputs(SessionOutputBatch& batch, const LoopContext& ctx,
                                          DeliveryLimit limit = {});

/// processing_loop: the body of a session's task; `done` is told at its normal end.
boost::asio::awaitable<void> processing_loop(std::unique_ptr<RoleHandler> role,
                                             CommandReceiver commands, rt::CancellationToken cancel,
                                             LoopContext ctx, TaskDone done);

}  // namespace parlanx::fabric::session
