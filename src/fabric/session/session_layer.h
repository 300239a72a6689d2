#pragma once
// SessionLayer: one application's registry of sessions and of the names it receives under.
// It opens sessions (create_session: derived data and control names for groups, the discovery
// handshake for point-to-point), routes everything the fabric delivers to the session it
// belongs to (handle_message_from_kova, handle_error_from_kova), creates a participant session
// when a join request arrives, answers discovery requests before any session exists after
// verifying their sender (a caller it refuses is logged once per kRefusedCallerExpiry), and
// removes ended sessions with their persisted state.
//
// Its tasks (sessions, discovery, the clean-up of ended sessions) live in its join set;
// shutdown(grace) closes every session, waits up to the grace, cancels and joins.
//
// Bounds on what the network can grow: discovery tasks (kMaxDiscoveryTasks; the excess is
// dropped and counted), sessions created from join requests and not yet welcomed
// (kMaxPendingSessions), the application channel of each session (kAppChannelCapacity).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/mls/persistence.h"
#include "fabric/proto/messages.h"
#include "fabric/session/processing_loop.h"
#include "fabric/session/refused_callers.h"
#include "fabric/session/session_builder.h"
#include "fabric/session/session_controller.h"
#include "fabric/session/subscription_manager.h"
#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/semaphore.h"

namespace parlanx::fabric::session {

inline constexpr std::size_t kDiscoveryPermits = 128;
inline constexpr std::size_t kMaxDiscoveryTasks = 512;
inline constexpr std::size_t kMaxPendingSessions = 256;
/// The least time a session made by a join request waits for its welcome before it is closed
/// and its place among the kMaxPendingSessions freed; longer when its control messages' retries
/// (twice interval × (max_retries + 1): the join reply's and the welcome's) take longer.
inline constexpr rt::Duration kMinWelcomeWait = std::chrono::minutes(1);

/// Where the encrypted store is opened.
struct StoreSettings {
  std::filesystem::path directory;
  mls::StoreKeyMaterial key = mls::StoreKeyMaterial::from_store_name();
};

/// Settings of the layer beyond the application's own.
struct LayerOptions {
  rt::Clock* clock = nullptr;  // the system clock when null
  /// require_mls: a join request without MLS settings is refused before a session exists.
  bool require_mls = false;
  RoleFactories roles;
};

/// What the application's notification channel carries.
using AppNotice = std::expected<AppSessionHandle, SessionError>;

class SessionLayer;

/// The application's part of a new layer.
struct AppPart {
  proto::Name local_name;
  std::string service_id;
  std::shared_ptr<SessionLayer> layer;
  rt::CancellationToken token;
  SubscriptionManager subscription_manager;
};

/// ParkedSession: a session a join request created, waiting for its welcome.
using SessionPool = std::unordered_map<std::uint32_t, std::shared_ptr<SessionController>>;

class SessionLayer : public std::enable_shared_from_this<SessionLayer> {
 public:
  /// create makes the layer, opens the store (when given), restores the persisted identity,
  /// derives the identity id and starts the clean-up task. It never fails.
  static AppPart create(boost::asio::any_io_executor ex, proto::Name app_name,
                        std::shared_ptr<TokenProvider> provider,
                        std::shared_ptr<const TokenVerifier> verifier, std::uint64_t conn_id,
                        KovaSender tx_kova, rt::Sender<AppNotice> tx_app_notify,
                        SessionDirection direction, std::string service_id,
                        std::optional<StoreSettings> store, bool mls_suite_flag,
                        LayerOptions options);
  ~SessionLayer();

  // ---- application names -----------------------------------------------------------------
  void add_app(const proto::Name& name, std::uint64_t subscription_id);
  void add_app_name(const proto::Name& name, std::uint64_t subscription_id) {
    add_app(name, subscription_id);
  }
  std::optional<std::uint64_t> remove_app(const proto::Name& name);
  SessionResult<proto::Name> resolve_app_name(const proto::Name& name) const;

  // ---- sessions -----------------------------------------------------------------------------
  SessionResult<AppSessionHandle> insert_session(SessionConfig config, proto::Name source,
                                                 proto::Name destination, proto::Name control,
                                                 std::optional<std::uint32_t> session_id);
  SessionResult<CompletionHandle> remove_session(std::uint32_t session_id);
  /// create_session opens a session; its completion resolves with the handshake's outcome
  /// (at once for a group session).
  boost::asio::awaitable<SessionResult<std::pair<AppSessionHandle, CompletionHandle>>>
  create_session(SessionConfig config, proto::Name source, proto::Name destination,
                 std::optional<std::uint32_t> session_id);

  // ---- inbound dispatch ---------------------------------------------------------------------
  /// handle_message_from_kova routes one received message. It never waits on a session's full
  /// command channel: the message is dropped and the session's application is told
  /// (SessionControllerSendFailed, also the result). The message is lent until the returned
  /// awaitable has completed; what it held is moved out.
  boost::asio::awaitable<SessionResult<void>> handle_message_from_kova(proto::Message&& message);
  /// handle_message_now: handle_message_from_kova of a message whose routing never waits
  /// (all but a welcome to a session of this layer, which tells the application of it, and a
  /// join request for a new session), done at once; nullopt, with the message untouched, for
  /// one that needs handle_message_from_kova.
  std::optional<SessionResult<void>> handle_message_now(proto::Message& message);
  boost::asio::awaitable<SessionResult<void>> handle_error_from_kova(SessionError error);
  /// reply_to_discovery_request answers a verified discovery request.
  boost::asio::awaitable<SessionResult<void>> reply_to_discovery_request(
      const proto::Message& request, proto::SessionType session_type, std::uint32_t session_id);

  /// shutdown closes every session, waits up to `grace` for the layer's tasks, cancels what is
  /// left and joins.
  boost::asio::awaitable<void> shutdown(rt::Duration grace);

  // ---- introspection ------------------------------------------------------------------------
  std::shared_ptr<SessionController> session(std::uint32_t id) const;
  std::size_t num_sessions() const;
  std::size_t num_pending_sessions() const;
  std::uint64_t num_discovery_dropped() const { return discovery_dropped_; }
  std::size_t num_discovery_tasks() const { return discovery_tasks_; }
  /// num_tasks: the layer's running tasks (its clean-up loop, discovery, every session's
  /// processing loop and timers).
  std::size_t num_tasks() const { return tasks_->size(); }
  proto::Id128 identity_id() const { return identity_id_; }
  const std::string& service_id() const { return service_id_; }
  const std::optional<mls::PersistenceStore>& persistence() const { return persistence_; }
  const std::optional<mls::MlsGroupStore>& group_storage() const { return group_storage_; }
  const std::shared_ptr<TokenProvider>& provider() const { return provider_; }
  const SubscriptionManager& subscription_manager() const { return subscription_manager_; }
  rt::Clock& clock() const { return *clock_; }

  struct Private;
  SessionLayer(Private, boost::asio::any_io_executor ex, std::shared_ptr<TokenProvider> provider,
               std::shared_ptr<const TokenVerifier> verifier, std::uint64_t conn_id,
               KovaSender tx_kova, rt::Sender<AppNotice> tx_app_notify, SessionDirection direction,
               std::string service_id, bool mls_suite_flag, LayerOptions options);

 private:
  // The operations that create_session, handle_message_from_kova and handle_error_from_kova
  // run inside their spans.
  boost::asio::awaitable<SessionResult<std::pair<AppSessionHandle, CompletionHandle>>> open_session(
      SessionConfig config, proto::Name source, proto::Name destination,
      std::optional<std::uint32_t> session_id);
  boost::asio::awaitable<SessionResult<void>> route_from_kova(proto::Message&& message);
  boost::asio::awaitable<SessionResult<void>> route_error(SessionError error);
  // Inbound: a received session publication's header fields and the session of this layer it
  // belongs to, if any. `waits`: its routing may wait (a welcome to a session of this layer,
  // which tells the application of it, or a join request for a new session).
  struct Inbound {
    proto::SessionMessageType msg_type;
    proto::SessionType session_type;
    std::uint32_t session_id = 0;
    std::shared_ptr<SessionController> controller;
    bool waits = false;
  };
  // open_inbound: the start of every received message's routing, the same for
  // handle_message_now and handle_message_from_kova; nullopt for a message that is not a
  // validated session publication (it is released). The message is logged as received unless
  // its routing waits and `may_wait` is false: that routing is left, untouched, to
  // handle_message_from_kova, which logs it.
  std::optional<Inbound> open_inbound(const proto::Message& message, bool may_wait) const;
  // route_unowned: the routing of a message of no session of this layer, other than a join
  // request.
  void route_unowned(proto::Message&& message, proto::SessionMessageType msg_type,
                     proto::SessionType session_type, std::uint32_t session_id);
  boost::asio::awaitable<SessionResult<void>> on_join_request(proto::Message message,
                                                              proto::SessionType type,
                                                              std::uint32_t session_id);
  boost::asio::awaitable<void> discovery_task(proto::Message message,
                                              proto::SessionType session_type,
                                              std::uint32_t session_id);
  static boost::asio::awaitable<void> listen_from_sessions(
      rt::Receiver<LayerItem> rx, std::shared_ptr<std::pair<std::shared_mutex, SessionPool>> pool,
      std::optional<mls::PersistenceStore> store, std::optional<mls::MlsGroupStore> groups);

  boost::asio::any_io_executor executor_;
  rt::Clock* clock_;
  std::shared_ptr<TokenProvider> provider_;
  std::shared_ptr<const TokenVerifier> verifier_;
  std::uint64_t conn_id_;
  KovaSender tx_kova_;
  rt::Sender<AppNotice> tx_app_notify_;
  std::optional<LayerSender> tx_layer_;
  SessionDirection direction_;
  std::string service_id_;
  bool mls_suite_flag_;
  LayerOptions options_;
  SubscriptionManager subscription_manager_;
  std::optional<mls::PersistenceStore> persistence_;
  std::optional<mls::MlsGroupStore> group_storage_;
  proto::Id128 identity_id_ = proto::kNullId;

  std::shared_ptr<std::pair<std::shared_mutex, SessionPool>> pool_;
  mutable std::shared_mutex names_mu_;
  std::unordered_map<proto::EncodedName, std::uint64_t, EncodedNameHash> app_names_;
  // A session made by a join request, parked until its welcome, and when it stops waiting.
  struct PendingJoin {
    AppSessionHandle handle;
    rt::TimePoint deadline;
  };
  /// release_stale_pending drops the parked sessions that ended and closes those whose welcome
  /// is late, freeing their places.
  void release_stale_pending();
  mutable std::shared_mutex pending_mu_;
  std::unordered_map<std::uint32_t, PendingJoin> pending_sessions_;
  rt::Semaphore discovery_permits_{kDiscoveryPermits};
  std::atomic<std::size_t> discovery_tasks_{0};
  std::atomic<std::uint64_t> discovery_dropped_{0};
  RefusedCallers refused_callers_{kRefusedCallersCapacity, kRefusedCallerExpiry};
  // The layer's tasks: its clean-up loop, discovery, every session's processing loop and every
  // session timer. The timers' settings hold it weakly; the layer aborts them when it goes.
  std::shared_ptr<rt::JoinSet> tasks_;
};

/// identity_id_of: XXH3-128 (seed 0) of the identity text, reduced below 2^128 - 51.
proto::Id128 identity_id_of(std::string_view identity);
/// carries_identity: whether `name` carries the id that `identity` (an application's identity,
/// its tokens' subject) gives its names. Group sessions refuse data whose source does not carry
/// the identity of the member that sealed it.
bool carries_identity(const proto::Name& name, std::span<const std::uint8_t> identity);
/// names_sealing_member: whether `source` is the whole name of a member of `members` and
/// carries the id of `identity`, the member that sealed the data: a member cannot send under
/// another's name, not even with its own id.
bool names_sealing_member(const ParticipantTable& members, const proto::Name& source,
                          std::span<const std::uint8_t> identity);
/// channel_id_of: XXH3-128 of `text` with `salt` as seed; the 51 highest values map to 2..52.
proto::Id128 channel_id_of(std::string_view text, std::uint64_t salt);
/// store_name_of: the three encoded components of a name, 16 hexadecimal digits each.
std::string store_name_of(const proto::Name& name);

}  // namespace parlanx::fabric::session
