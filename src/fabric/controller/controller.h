#pragma once
// The node's controller: its control streams with control planes (opened to each configured
// control plane, or served to control planes that connect in), the handling of their control
// messages (configuration commands, listings), and the data-plane events it reports upward.
//
//   Controller::create(...)          attaches the controller to the datapath; starts nothing
//   Controller::start()              control-plane servers, one stream per control plane, the
//                                    data-plane listener; a failed start is rolled back
//   Controller::stop()               cancels every token, drains, waits for every task
//
// Every task runs in the state's join set and holds a share of the controller's drain, so stop()
// returns only once nothing of the controller runs.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/auth/auth_provider.h"
#include "fabric/config/client.h"
#include "fabric/controller/error.h"
#include "fabric/datapath/dataplane_service.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/proto/control_plane.h"
#include "fabric/session/subscription_manager.h"
#include "fabric/transport/server.h"
#include "net/error.h"
#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/join_set.h"

namespace parlanx::fabric::controller {

inline constexpr std::string_view kTarget = "kova_controller::service";
/// The key of the data-plane listener among the running endpoints.
inline constexpr std::string_view kDataPlaneKey = "DATA_PLANE";
inline constexpr std::size_t kOutboundCapacity = 128;
inline constexpr std::size_t kPendingNotificationLimit = 1000;
inline constexpr std::size_t kListingBatchSize = 100;
inline constexpr std::uint32_t kCredentialAttempts = 10;
inline constexpr rt::Duration kCredentialRetryWait = std::chrono::seconds(2);
inline constexpr rt::Duration kRegistrationTimeout = std::chrono::seconds(10);
inline constexpr rt::Duration kAckTimeout = std::chrono::seconds(30);
/// The reconnection back-off of a client-side stream: doubled per failed attempt up to the cap,
/// each wait drawn uniformly from its upper half.
inline constexpr rt::Duration kReconnectInitialDelay = std::chrono::seconds(1);
inline constexpr rt::Duration kReconnectMaxDelay = std::chrono::seconds(30);

using proto::control::ControlMessage;

/// One item of a stream's outbound queue: a message, or a status in place of one.
using OutboundItem = datapath::ControlItem;
using OutboundSender = rt::Sender<OutboundItem>;

/// Why reading the inbound stream failed: the status, and the connection failure under it when
/// the transport saw one.
struct ReceiveError {
  net::grpc::Status status;
  std::optional<net::NetError> cause;
  std::string text() const { return status_text(status); }
  std::vector<std::string> cause_chain() const;
};
using InboundItem = std::expected<ControlMessage, ReceiveError>;

/// The inbound half of a control stream; read by its connection task alone. next() takes
/// nothing when cancelled (it is used inside rt::select).
class ControlInbound {
 public:
  virtual ~ControlInbound() = default;
  virtual boost::asio::awaitable<std::optional<InboundItem>> next() = 0;
};
/// inbound_from_items reads a channel of stream items (a served call's request stream, or a
/// test's script).
std::unique_ptr<ControlInbound> inbound_from_items(rt::Receiver<OutboundItem> rx);

/// An open control stream: the sender of its 128-item outbound queue and its inbound half.
struct ControlStream {
  OutboundSender outbound;
  std::unique_ptr<ControlInbound> inbound;
};

/// find_io_error: the operating-system error under a receive error, if any (an HTTP/2 protocol
/// failure is none). is_broken_pipe tells a peer that went away (EPIPE, ESHUTDOWN).
std::optional<std::error_code> find_io_error(const ReceiveError& e);
bool is_broken_pipe(std::error_code ec);
/// io_error_kind_name: "BrokenPipe", "ConnectionReset", "UnexpectedEof", ... ("Other").
std::string io_error_kind_name(std::error_code ec);

/// Opens a control stream to a control plane (OpenControlChannel over gRPC by default).
using StreamOpener = std::function<boost::asio::awaitable<ControllerResult<ControlStream>>(
    const config::ClientConfig&)>;
/// open_grpc_control_stream: ClientConfig::connect, then the call; a WebSocket configuration is
/// a ConfigError, a channel that is not ready or a refused call a GrpcError. The call's request
/// and response pumps run in `pumps` (the controller's join set) and end with the call, which
/// ends when the stream's inbound half is dropped.
boost::asio::awaitable<ControllerResult<ControlStream>> open_grpc_control_stream(
    const config::ClientConfig& config, rt::Clock& clock, rt::JoinSet& pumps);

/// The controller's settings.
struct ControllerConfig {
  std::vector<transport::ServerConfig> servers;  // control-plane servers to run
  std::vector<config::ClientConfig> clients;     // control planes to connect to
  std::vector<config::ClientConfig> base_clients;
};

/// A drain share: the controller's signal and one hold on it.
struct DrainWatch {
  rt::DrainSignal signal;
  rt::DrainSignal::Holder hold;
};

/// Route table key: the name's encoded components with its id, and the connection.
struct RouteKey {
  proto::EncodedName name;
  std::uint64_t conn = 0;
  bool operator==(const RouteKey&) const = default;
};
struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const;
};
struct HeldRoute {
  proto::Name name;
  std::uint64_t subscription_id = 0;
};

/// The state every task of the controller shares.
class ControllerState {
 public:
  struct Inputs {
    std::string node_id;
    std::optional<std::string> domain_name;
    std::vector<proto::control::ConnectionDetails> connection_details;
    std::vector<config::ClientConfig> base_clients;
    std::vector<config::ClientConfig> data_plane_clients;
    std::shared_ptr<auth::AuthProvider> auth_provider;
    std::shared_ptr<datapath::MessageProcessor> processor;
    std::shared_ptr<datapath::LinkDialer> dialer;
    rt::Clock* clock = nullptr;
    StreamOpener opener;
  };
  ControllerState(Inputs in, datapath::InboundWriter datapath_sender, rt::DrainSignal drain);

  const std::string node_id;
  const std::optional<std::string> domain_name;
  const std::vector<proto::control::ConnectionDetails> connection_details;
  const std::vector<config::ClientConfig> base_clients;
  const std::vector<config::ClientConfig> data_plane_clients;
  const std::shared_ptr<auth::AuthProvider> auth_provider;
  const std::shared_ptr<datapath::MessageProcessor> processor;
  const std::shared_ptr<datapath::LinkDialer> dialer;
  rt::Clock& clock;
  const StreamOpener opener;
  const datapath::InboundWriter datapath_sender;
  const session::SubscriptionManager subscriptions;
  rt::JoinSet tasks;

  std::mutex routes_mu;
  std::unordered_map<RouteKey, HeldRoute, RouteKeyHash> control_routes;
  std::shared_mutex links_mu;
  std::unordered_map<std::string, std::uint64_t> link_connections;
  std::mutex pending_mu;
  std::deque<ControlMessage> pending_notifications;
  std::shared_mutex senders_mu;
  std::unordered_map<std::string, OutboundSender> control_plane_senders;
  std::mutex stream_tasks_mu;
  std::unordered_map<std::string, std::uint64_t> control_stream_tasks;  // key -> task number
  // endpoint -> registrations refused or unanswered in a row, which set the wait before the next
  std::unordered_map<std::string, std::uint32_t> failed_registrations;
  std::shared_mutex tokens_mu;
  std::unordered_map<std::string, rt::CancellationToken> cancellation_tokens;

  /// clone_drain_watch: a share of the drain while the controller runs; AlreadyStopped after.
  ControllerResult<DrainWatch> clone_drain_watch() const;
  /// end_run empties the run slot (no task can start afterwards).
  void end_run();
  /// next_task_number numbers tasks and served calls.
  std::uint64_t next_task_number() { return ++task_counter_; }

 private:
  mutable std::shared_mutex run_mu_;
  std::optional<rt::DrainSignal> run_;
  std::atomic<std::uint64_t> task_counter_{0};
};

// ---- the parts the channel and the service use ----------------------------------------------

/// handle_control_message serves one message from a control plane and puts its replies on
/// `outbound`; never fails (problems are logged or acknowledged).
boost::asio::awaitable<void> handle_control_message(std::shared_ptr<ControllerState> state,
                                                    ControlMessage message,
                                                    OutboundSender outbound);

/// queue_control_plane_notification offers `message` to the live stream of each control plane of
/// `control_planes` without waiting; kept in the pending queue (at most 1000) when none took it.
void queue_control_plane_notification(ControlMessage message, ControllerState& state,
                                      const std::vector<config::ClientConfig>& control_planes);
/// flush_queued_notifications sends the pending queue on `sender`; what cannot be sent goes back.
boost::asio::awaitable<void> flush_queued_notifications(ControllerState& state,
                                                        OutboundSender sender,
                                                        std::string endpoint);

/// set_control_plane_sender records `sender` as the stream of `key`, releasing the one it
/// replaces after the lock.
void set_control_plane_sender(ControllerState& state, const std::string& key,
                              OutboundSender sender);

/// snapshot_routes: one Route per held route, with its connection's link id when it has one.
std::vector<proto::control::Route> snapshot_routes(ControllerState& state);

/// send_message_to_datapath: the message onto the controller's local connection.
boost::asio::awaitable<ControllerResult<void>> send_message_to_datapath(ControllerState& state,
                                                                        proto::Message message);
/// The acknowledged subscription changes: the new subscription id, or why the change was not
/// acknowledged (AckTimedOut, AckChannelClosed, AckRejected, DatapathSend).
boost::asio::awaitable<CommandResult<std::uint64_t>> subscribe_with_ack(ControllerState& state,
                                                                        proto::Message message);
boost::asio::awaitable<CommandResult<void>> unsubscribe_with_ack(ControllerState& state,
                                                                 proto::Message message,
                                                                 std::uint64_t subscription_id);

/// normalize_endpoint adds ":80" or ":443" to an http(s) endpoint without a colon after the scheme.
std::string normalize_endpoint(std::string_view endpoint);

/// connect_to_control_plane opens a new stream to `config`'s control plane, disconnects the
/// links the controller made and forgets its routes (after the stream is open), and starts the
/// stream's task; the stream's outbound sender.
boost::asio::awaitable<ControllerResult<OutboundSender>> connect_to_control_plane(
    std::shared_ptr<ControllerState> state, config::ClientConfig config,
    rt::CancellationToken token);

/// spawn_control_stream_task starts the connection task of a stream (client side when `config` is
/// given, served under `served_key` otherwise, whose entries it removes when it ends); its task
/// number (`number`, or a new one when 0), or AlreadyStopped.
ControllerResult<std::uint64_t> spawn_control_stream_task(
    const std::shared_ptr<ControllerState>& state, std::optional<config::ClientConfig> config,
    ControlStream stream, rt::CancellationToken token, std::optional<std::string> served_key,
    std::uint64_t number);

/// make_control_service: the OpenControlChannel implementation the controller's servers serve.
std::shared_ptr<datapath::ControllerService> make_control_service(
    std::shared_ptr<ControllerState> state);

/// data_plane_listener: reports what the datapath delivers to the controller's connection.
boost::asio::awaitable<void> data_plane_listener(std::vector<config::ClientConfig> clients,
                                                 DrainWatch drain,
                                                 rt::Receiver<datapath::ResponseItem> rx,
                                                 rt::CancellationToken cancel,
                                                 std::shared_ptr<ControllerState> state);

class Controller {
 public:
  struct Options {
    rt::Clock* clock = nullptr;  // null: the processor's clock
    StreamOpener opener;         // empty: OpenControlChannel over gRPC
  };
  /// create attaches the controller to `processor` as its control-plane local connection;
  /// Datapath when that fails.
  static ControllerResult<std::unique_ptr<Controller>> create(
      const ControllerConfig& config, std::string node_id, std::optional<std::string> domain_name,
      std::shared_ptr<datapath::MessageProcessor> processor,
      const std::vector<transport::ServerConfig>& data_plane_servers,
      const std::vector<config::ClientConfig>& data_plane_clients,
      std::shared_ptr<auth::AuthProvider> auth_provider,
      std::shared_ptr<datapath::LinkDialer> dialer, Options options);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  /// start: servers, then one stream per control plane, then the data-plane listener. On a
  /// failure everything started so far is stopped (tokens cancelled, drained) and the error is
  /// returned; a controller starts once (AlreadyStarted).
  boost::asio::awaitable<ControllerResult<void>> start();
  /// stop: every token cancelled, the drain started and awaited; AlreadyStopped the second time.
  boost::asio::awaitable<ControllerResult<void>> stop();

  const std::shared_ptr<ControllerState>& state() const { return state_; }
  /// server_addresses: the bound address of each started control-plane server, by endpoint.
  std::vector<std::pair<std::string, std::string>> server_addresses() const;

 private:
  Controller(ControllerConfig config, std::shared_ptr<ControllerState> state,
             rt::Receiver<datapath::ResponseItem> rx, rt::DrainSignal drain);
  boost::asio::awaitable<ControllerResult<void>> start_server(const transport::ServerConfig& c);
  boost::asio::awaitable<ControllerResult<void>> start_client(const config::ClientConfig& c);
  ControllerResult<void> start_data_plane_listener(rt::Receiver<datapath::ResponseItem> rx);

  const ControllerConfig config_;
  std::shared_ptr<ControllerState> state_;
  std::mutex mu_;
  std::optional<rt::Receiver<datapath::ResponseItem>> data_plane_rx_;
  std::optional<rt::DrainSignal> drain_signal_;
  std::vector<std::pair<std::string, std::string>> server_addresses_;
};

}  // namespace parlanx::fabric::controller
