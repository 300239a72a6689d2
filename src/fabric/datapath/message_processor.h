#pragma once
// MessageProcessor: the datapath of one fabric node. It owns the routing tables, runs one task
// per connection (link negotiation, receive loop, clean-up), dispatches every received message
// (subscriptions, publications, acknowledgements) and sends through one path that signs headers
// on protected links.
//
// What the rest of the fabric calls:
//   create(...)                      one processor per node, over the runtime's executor
//   register_local_connection(...)   an in-process application or the controller
//   connect_dataplane_client(...)    dial a link through a LinkDialer (gRPC or WebSocket)
//   accept_link(...)                 a link a remote opened (WebSocket server, OpenChannel)
//   accept_open_channel(...)         the OpenChannel server call: the response stream
//   disconnect(id), send_to_connection(msg, id), listings through forwarder()
//   shutdown(grace)                  drain, wait up to `grace`, cancel, join
// Every task is one of the processor's tasks (its rt::TaskScope); nothing outlives shutdown().
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/config/client.h"
#include "fabric/datapath/connection.h"
#include "fabric/datapath/connection_table.h"
#include "fabric/datapath/error.h"
#include "fabric/datapath/forwarder.h"
#include "fabric/datapath/link.h"
#include "fabric/datapath/negotiation.h"
#include "fabric/datapath/peer_forwarder.h"
#include "fabric/datapath/routing.h"
#include "log/log.h"
#include "net/log_budget.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/drain.h"
#include "rt/oneshot.h"
#include "rt/task_scope.h"

namespace parlanx::fabric::datapath {

/// The default bound of the subscriptions a peer's link that is not verified may hold: well
/// above the client names one node carries.
inline constexpr std::size_t kDefaultMaxSubscriptionsPerUnverifiedPeer = 200'000;

/// The settings a processor is built with; fixed for its life.
struct ProcessorSettings {
  std::string node_id;
  std::string deployment_name;
  /// The bound of every link negotiation (whole seconds in a server configuration).
  rt::Duration negotiation_timeout = std::chrono::seconds(5);
  /// Strict header-MAC mode of links a remote opens. On by default, as on dialled links.
  bool require_header_mac = true;
  /// Whether a publication received on a Peer connection may go to other Peer connections.
  bool forward_between_peers = false;
  bool enforce_pqc = false;
  LinkLimits limits;
  /// The most subscriptions (a name and id) a client's link may hold on this node; a
  /// subscription past it is refused with an error acknowledgement that names it. Local
  /// applications are not counted against it.
  std::size_t max_subscriptions_per_link = 10'000;
  /// The same bound for a peer's link whose node the transport did not verify (clear text, or
  /// TLS without a check of the other end): it carries every client name of a node, and anyone
  /// may claim a node id on it. A verified peer's link is not bounded.
  std::size_t max_subscriptions_per_unverified_peer = kDefaultMaxSubscriptionsPerUnverifiedPeer;
  /// How long a send waits for room in a full outbound channel before it fails (publications
  /// wait by the stall bounds below instead).
  rt::Duration send_timeout = std::chrono::seconds(5);
  /// How long the outbound queue of a reader (a local application, a link a remote opened that
  /// is not a peer's) may stay full with nothing taken before it is judged stalled: a
  /// publication that finds it full waits for room until then; from then on publications to
  /// it are dropped until it has drained to half.
  rt::Duration stall_bound = std::chrono::seconds(1);
  /// The same bound for a peer's link, a shared path: longer than a reader's, since the link
  /// may wait behind a reader that stalled on the far node. A peer's link judged stalled is
  /// closed, as a failed link is.
  rt::Duration peer_stall_bound = std::chrono::seconds(3);
  /// The same bound for any other link this node dialled (a client's link to its node): longer
  /// still, since it may wait behind a peer's link of the node it reaches. Closed when stalled.
  rt::Duration dialled_stall_bound = std::chrono::seconds(5);
  /// How long the clean-up of a dropped connection may spend telling the control plane (the
  /// tables are cleaned at once, and every name is withdrawn from the peers, whatever it takes).
  rt::Duration drop_notice_limit = std::chrono::seconds(10);
  /// The wait for a peer's or a forward connection's acknowledgement.
  rt::Duration ack_timeout = std::chrono::seconds(5);

  /// defaults: the settings of a processor made without a server configuration.
  static ProcessorSettings defaults(std::string node_id, bool enforce_pqc);
  /// with_server: the settings taken from the node's first data-plane server configuration.
  static ProcessorSettings with_server(std::string node_id, std::string deployment_name,
                                       bool require_header_mac, rt::Duration negotiation_timeout,
                                       bool forward_between_peers, bool enforce_pqc);
};

/// negotiation_timeout_from_secs: the link-negotiation bound for a server configuration's
/// `negotiation_timeout_secs`. A count of seconds beyond what a duration holds becomes the
/// longest duration (negotiation is then unbounded), never a wrapped, negative bound that
/// would time every link out at once.
rt::Duration negotiation_timeout_from_secs(std::uint64_t secs);

/// The capacities the processor gives the queues it creates (each also within the byte budget
/// of its LinkLimits).
inline constexpr std::size_t kLocalChannelCapacity = 512;
inline constexpr std::size_t kLinkChannelCapacity = 128;

/// How a connection enters the connection table.
struct ConnectionRegistration {
  /// New: registered after a successful negotiation, under `index` when given.
  struct New {
    DataplaneConnection connection;
    std::optional<std::uint64_t> index;
  };
  /// Registered: already in the table (local applications); no negotiation.
  struct Registered {
    std::uint64_t index;
  };
  std::variant<New, Registered> form;
};

/// What starting a connection's task gives back: the outcome of its set-up (the id it was
/// registered under, or why it failed; closed when the task ended without saying).
using SetupOutcome = rt::OneshotReceiver<DataPathResult<std::uint64_t>>;

/// The ends an in-process client keeps.
struct LocalConnection {
  InboundWriter to_datapath;
  std::uint64_t conn_id = 0;
  rt::Receiver<ResponseItem> from_datapath;
};

/// TableReaders: the holds a connection's receive loop keeps on the routing tables across a
/// burst of messages, each table's snapshot loaded again only when it has changed. The loop
/// releases them before it waits.
struct TableReaders {
  ConnectionTable::Reader connections;
  SubscriptionTable::Reader subscriptions;
  // The burst's last publication routed to a sole subscriber (it holds no table).
  SubscriptionTable::SoleMatch sole;
  void release() {
    connections.release();
    subscriptions.release();
  }
};

struct SubscriptionRequest;
struct SubscriptionPlan;
struct SubscriptionForward;
struct PlannedSubscription;

/// A transport that dials links: gRPC OpenChannel or WebSocket, from a client configuration.
class LinkDialer {
 public:
  virtual ~LinkDialer() = default;
  /// dial brings up the transport of `config` and opens its message stream; cancelling
  /// `link_token` stops the transport's own tasks. Errors: ConfigurationError (the transport
  /// could not be brought up) or GrpcError (the stream was refused).
  virtual boost::asio::awaitable<DataPathResult<LinkEnds>> dial(
      const config::ClientConfig& config, rt::CancellationToken link_token) = 0;
};

/// The handles of the processor's drain a task keeps: the signal it watches and its share,
/// which holds the drain open until released.
struct DrainHandles {
  rt::DrainSignal signal;
  rt::DrainSignal::Holder hold;
};

class MessageProcessor : public std::enable_shared_from_this<MessageProcessor> {
 public:
  static std::shared_ptr<MessageProcessor> create(boost::asio::any_io_executor ex, rt::Clock& clock,
                                                  ProcessorSettings settings);
  ~MessageProcessor();

  const ProcessorSettings& settings() const { return settings_; }
  rt::Clock& clock() const { return clock_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  Forwarder& forwarder() { return forwarder_; }
  RemoteSubscriptionState& remote_subscriptions() { return remote_subscriptions_; }
  std::shared_ptr<PeerForwarder> peer_forwarder() const;
  void set_peer_forwarder(std::shared_ptr<PeerForwarder> forwarder);
  std::optional<rt::Sender<ResponseItem>> control_plane_sender() const;
  DataPathResult<DrainHandles> drain_handles() const;

  // ---- connection set-up -----------------------------------------------------------------

  /// process_stream starts the one task of a connection. AlreadyClosedError after shutdown (the
  /// stream is closed and the record dropped).
  DataPathResult<SetupOutcome> process_stream(std::unique_ptr<LinkInbound> stream,
                                              ConnectionRegistration connection,
                                              std::optional<config::ClientConfig> client_config,
                                              rt::CancellationToken token, ConnType conn_type,
                                              bool from_control_plane);
  /// start_local_connection_stream builds the record of a link this node dialled and starts
  /// its task.
  DataPathResult<SetupOutcome> start_local_connection_stream(LinkEnds link,
                                                             const config::ClientConfig& config,
                                                             std::optional<std::uint64_t> index,
                                                             rt::CancellationToken token,
                                                             std::optional<std::string> link_id);
  /// establish_client_connection dials `config` through `dialer`, starts the link's task and
  /// waits for its negotiation; the connection id, or why it failed.
  boost::asio::awaitable<DataPathResult<std::uint64_t>> establish_client_connection(
      LinkDialer& dialer, config::ClientConfig config, std::optional<std::uint64_t> index);
  boost::asio::awaitable<DataPathResult<std::uint64_t>> connect_dataplane_client(
      LinkDialer& dialer, config::ClientConfig config) {
    return establish_client_connection(dialer, std::move(config), std::nullopt);
  }
  /// register_local_connection attaches an in-process client.
  DataPathResult<LocalConnection> register_local_connection(bool from_control_plane);
  /// accept_link starts a link a remote opened (kind Remote, the processor's header-MAC mode)
  /// under `token` (the link's own: the transport's tasks may watch it too); the outcome of its
  /// negotiation is not awaited.
  void accept_link(LinkEnds link, rt::CancellationToken token = {});
  /// accept_open_channel serves one OpenChannel call: its response stream, or the status
  /// Unavailable "error processing stream: {debug}" when the datapath is closed.
  /// `verified_identity`: what the server verified of the caller (LinkEnds::verified_identity);
  /// `vouch` is told once the link is negotiated; `control` ends the call as a failed stream and
  /// tells how its connection moves (LinkControl).
  std::expected<rt::Receiver<ResponseItem>, net::grpc::Status> accept_open_channel(
      std::unique_ptr<LinkInbound> incoming, std::optional<SocketAddress> remote_addr,
      std::optional<SocketAddress> local_addr,
      std::optional<std::string> verified_identity = std::nullopt,
      net::grpc::ConnectionVouch vouch = {}, LinkControl control = {});
  /// disconnect cancels the connection's token; its task does the clean-up. The connection's
  /// client configuration, or DisconnectionError (unknown, no token, or no configuration).
  DataPathResult<config::ClientConfig> disconnect(std::uint64_t conn);

  // ---- routing and sending ---------------------------------------------------------------

  /// send_to_connection hands `msg` to connection `conn`: routing hints cleared, the header
  /// signed on a keyed Remote or Edge link (refused on a strict one without a key), the MAC
  /// removed before a local application; waits at most settings().send_timeout for room. (A
  /// publication waits by its target's stall bound instead: see offer_publication.)
  boost::asio::awaitable<DataPathResult<void>> send_to_connection(proto::Message msg,
                                                                  std::uint64_t conn);
  /// process_incoming_message takes what `msg` holds (it is lent for the await only).
  boost::asio::awaitable<DataPathResult<void>> process_incoming_message(proto::Message&& msg,
                                                                        std::uint64_t conn,
                                                                        ConnType conn_type);
  boost::asio::awaitable<void> send_subscription_ack(std::uint64_t conn,
                                                     std::uint64_t subscription_id,
                                                     const DataPathError* error);
  DataPathResult<SubscriptionUpdate> update_subscription_state(
      const proto::Message& msg, std::uint64_t conn, std::optional<std::uint64_t> forward_conn,
      bool add, std::uint64_t subscription_id);
  /// subscription_to_record: what the subscription table is given for `msg` (a subscription
  /// when `add`, else an unsubscription) recorded for `conn`; ConnectionNotFound when `conn` is
  /// not known.
  DataPathResult<NewSubscription> subscription_to_record(const proto::Message& msg,
                                                         std::uint64_t conn, bool add,
                                                         std::uint64_t subscription_id);
  /// upgrade_to_peer judges a negotiated link that was granted Peer: false (after queueing
  /// PERMISSION_DENIED on a server channel and disconnecting) when refused (the node itself,
  /// another deployment), else the link becomes a peer.
  boost::asio::awaitable<bool> upgrade_to_peer(const std::string& remote_node_id,
                                               const std::string& remote_deployment,
                                               std::uint64_t conn, const std::string& link_id);
  /// peer_upgrade_withheld judges a link that asks to be a peer before it is answered: why it
  /// stays a plain Remote link (the text of the event logged), or none when it is granted
  /// Peer (and upgrade_to_peer then refuses the node itself and another deployment). A link
  /// is a peer only when this node has a deployment name, its peer discovery reported the
  /// remote node id, and a verified identity of the link (if any) names that node.
  std::optional<std::string_view> peer_upgrade_withheld(
      const std::string& remote_node_id, const std::string& remote_deployment,
      const std::optional<std::string>& verified_identity) const;
  /// connection_id_by_link_id: the live connection with that link id (cached).
  std::optional<std::uint64_t> connection_id_by_link_id(std::string_view link_id);
  /// connection_id_for_optional_link_id: none for an absent or blank id, else the lookup of
  /// the trimmed text.
  std::optional<std::uint64_t> connection_id_for_optional_link_id(
      const std::optional<std::string>& link_id);
  LinkIdCache& link_id_cache() { return link_id_cache_; }

  // ---- peers ------------------------------------------------------------------------------

  /// add_peer makes `conn` a peer connection and sends it the node's subscriptions.
  void add_peer(std::uint64_t conn);
  void register_incoming_peer(const std::string& node_id, std::uint64_t conn);
  /// A reconnection of a lost link this node dialled, under the same id: true when the link is
  /// back (its new task took over). Without one, lost links are dropped.
  using Reconnector = std::function<boost::asio::awaitable<bool>(
      std::shared_ptr<MessageProcessor>, config::ClientConfig, rt::CancellationToken,
      std::uint64_t)>;
  void set_reconnector(Reconnector reconnect);
  /// Told the node id of a peer whose link this node dialled and lost for good: its
  /// reconnection failed, and the link and its routes are dropped. Peer sync installs it to
  /// dial the node again.
  using PeerLinkLost = std::function<void(std::shared_ptr<MessageProcessor>, std::string)>;
  void set_peer_link_lost(PeerLinkLost handler);
  /// A maker of a fresh identity token for a subscription re-sent on a re-established link
  /// (the token it was first sent with may have expired); nullopt when it cannot make one.
  using IdentityRefresher = std::function<boost::asio::awaitable<std::optional<std::string>>(
      const ForwardedSubscription&)>;
  void set_identity_refresher(IdentityRefresher refresh);
  IdentityRefresher identity_refresher() const;
  /// Told when a link this node dialled is lost (`up` false) and when its reconnection brings
  /// it back (`up` true), with the link's connection id. Called on the processor's tasks: keep
  /// it short.
  using LinkStateObserver = std::function<void(std::uint64_t conn, bool up)>;
  void set_link_state_observer(LinkStateObserver observer);
  LinkStateObserver link_state_observer() const;

  /// spawn runs `task` as one of the processor's tasks (refused once its shutdown's grace is
  /// over).
  void spawn(boost::asio::awaitable<void> task, std::string name);
  /// tasks: the owner of the processor's tasks, for what starts tasks on its behalf (its
  /// servers' loops, its links' relays and pumps).
  rt::TaskScope& tasks() { return tasks_; }

  /// shutdown: refuse new connections, start the drain, wait up to `grace` for every task,
  /// cancel what is left, join.
  boost::asio::awaitable<void> shutdown(rt::Duration grace);
  /// num_tasks: connection and forwarding tasks still running.
  std::size_t num_tasks() const { return tasks_.size(); }

  struct StreamTask;

  MessageProcessor(boost::asio::any_io_executor ex, rt::Clock& clock, ProcessorSettings s);

 private:
  friend struct StreamTaskRunner;
  boost::asio::awaitable<void> run_stream(std::unique_ptr<StreamTask> task);
  // The phases of run_stream: negotiation, registration, the receive loop, the clean-up.
  boost::asio::awaitable<std::optional<LinkNegotiationOutcome>> negotiate_stream(
      const std::unique_ptr<StreamTask>& t);
  boost::asio::awaitable<bool> register_stream(const std::unique_ptr<StreamTask>& t,
                                               LinkNegotiationOutcome negotiated);
  boost::asio::awaitable<void> receive_stream(const std::unique_ptr<StreamTask>& t);
  boost::asio::awaitable<void> close_stream(const std::shared_ptr<MessageProcessor>& self,
                                            const std::unique_ptr<StreamTask>& t, bool registered);
  /// send_keep is send_to_connection that gives the message back on every failure before the
  /// hand-over (and on a closed channel). The message is lent for the await only, and taken.
  boost::asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>> send_keep(
      proto::Message&& msg, std::uint64_t conn);
  /// send_prepared is the rest of send_keep for a message prepare_send made ready for `c`
  /// (connection `conn`): the wait for room, bounded by the send timeout.
  boost::asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>>
  send_prepared(proto::Message&& msg, const DataplaneConnection& c, std::uint64_t conn);
  /// begin_processing: the checks and header updates every received message goes through
  /// (validation, link and acknowledgement messages, routing hints, TTL). The result when they
  /// finish the message; nullopt for a publication or subscription that route_message routes.
  /// `validated`: the caller has just seen the message validate (it is not checked again).
  std::optional<DataPathResult<void>> begin_processing(proto::Message& msg, std::uint64_t conn,
                                                       ConnType conn_type, bool validated);
  /// The deliveries of a publication served in place that wait for room (see
  /// PendingDeliveries below).
  struct PendingDeliveries;
  /// publish_now routes a publication (after begin_processing) to its one target when that
  /// needs no wait: the target's channel has room. A fan-out that matches one subscriber is
  /// routed so too. Nullopt, with the message as it came, for a full channel, debug logging
  /// on, or a fan-out that matches many without `pending`: process_publish routes it then.
  /// With `pending`, a fan-out that matches many is sent in place to every target with room;
  /// when some target's queue was full, nullopt with the deliveries still to wait for in
  /// `pending` (the message is then gone): deliver_waiting finishes it.
  /// Its table lookups go through `readers`.
  std::optional<DataPathResult<void>> publish_now(proto::Message& msg, std::uint64_t conn,
                                                  ConnType conn_type, TableReaders& readers,
                                                  PendingDeliveries* pending = nullptr);
  /// publish_to_many: publish_now's fan-out to many, matched with `kinds` and sent by
  /// offer_to_targets; the result, or nullopt with deliveries left in `pending`.
  std::optional<DataPathResult<void>> publish_to_many(proto::Message& msg, std::uint64_t conn,
                                                      const ConnKinds& kinds,
                                                      PendingDeliveries& pending);
  /// process_without_wait is the part of process_incoming_message done without a coroutine:
  /// the result when it finished the message; nullopt when route_message must go on with it,
  /// or when `pending` holds deliveries to wait for. `readers`, `validated` and `pending` as
  /// publish_now and begin_processing take them.
  std::optional<DataPathResult<void>> process_without_wait(proto::Message& msg, std::uint64_t conn,
                                                           ConnType conn_type,
                                                           TableReaders& readers,
                                                           bool validated = false,
                                                           PendingDeliveries* pending = nullptr);
  /// route_message routes a publication or subscription after begin_processing.
  boost::asio::awaitable<DataPathResult<void>> route_message(proto::Message&& msg,
                                                             std::uint64_t conn,
                                                             ConnType conn_type);
  boost::asio::awaitable<DataPathResult<void>> process_publish(proto::Message&& msg,
                                                               std::uint64_t conn,
                                                               ConnType conn_type);
  /// How offering a publication to a connection's queue went, without waiting.
  enum class Offered { Sent, Dropped, Full, Closed };
  /// offer_publication hands a publication prepare_send made ready for `c` (connection
  /// `conn`) to its outbound queue if it has room: Sent; Dropped (counted and logged) while the
  /// connection is judged stalled; Full when the sender is to wait (deliver_when_room); Closed
  /// when the receiving side is gone. `msg` is taken only when Sent; with `copy_weight` (its
  /// outbound_weight, measured once for a fan-out's copies), a copy of it goes in instead, made
  /// in the queue, and `msg` is left as it was.
  Offered offer_publication(proto::Message& msg, const DataplaneConnection& c, std::uint64_t conn,
                            std::optional<std::size_t> copy_weight = std::nullopt);
  /// stall_bound_of: how long `c`'s queue may take nothing before it is judged stalled.
  rt::Duration stall_bound_of(const DataplaneConnection& c) const;
  /// A publication whose target's queue was full: it waits for room until `deadline` (the
  /// target's watch, see OutboundFlow::watch_full).
  struct WaitingDelivery {
    ConnectionHandle conn;
    std::uint64_t id = 0;
    proto::Message msg;
    rt::TimePoint deadline{};
  };
  /// deliver_when_room waits for room in the target's queue and sends the message; a queue
  /// judged stalled meanwhile drops it (the send counts as done). Errors as offer_publication.
  boost::asio::awaitable<DataPathResult<void>> deliver_when_room(WaitingDelivery waiting);
  /// What a publication's sends in place left: the deliveries to targets whose queues were
  /// full, in the targets' order, and the result of the sends.
  struct PendingDeliveries {
    std::vector<WaitingDelivery> waiting;
    DataPathResult<void> result{};
  };
  /// offer_to_targets is deliver_publication without a wait: it sends `msg` to each target of
  /// `pool` in turn, at once where the queue has room, and leaves in `pending.waiting` the
  /// deliveries to the full ones, their watches begun; the first failure, in
  /// `pending.result`, stops the sends to later targets. `msg` goes to the last target.
  void offer_to_targets(proto::Message& msg, const std::vector<std::uint64_t>& targets,
                        const Pool& pool, PendingDeliveries& pending);
  /// deliver_waiting waits for each of `pending`'s deliveries in turn (all of them, whatever
  /// fails): the first failure in the targets' order, of the waits or of the sends.
  boost::asio::awaitable<DataPathResult<void>> deliver_waiting(PendingDeliveries pending);
  /// deliver_publication sends a publication to its targets in order (copies sharing its
  /// encoded content, the message itself to the last): each gets it at once if its queue has
  /// room, else the ones whose queues were full are waited for together, their watches begun
  /// at once, so that a publication is held up at most one stall bound. The first failure
  /// stops the sends to later targets; the targets before it still get theirs.
  boost::asio::awaitable<DataPathResult<void>> deliver_publication(
      proto::Message&& msg, const std::vector<std::uint64_t>& targets);
  /// queue_stalled: `c`'s queue was just judged stalled. Logged; a shared path's link is
  /// closed as a failed link is.
  void queue_stalled(const DataplaneConnection& c, std::uint64_t conn);
  /// dropped_publication counts a publication dropped for `c` and logs the connection's drops,
  /// a line a second at most, the last count once they end.
  void dropped_publication(const DataplaneConnection& c, std::uint64_t conn);
  /// process_subscription handles a subscription (`add`) or unsubscription: it gathers what
  /// its plan is made of (subscription_request), lets the table record it (record_subscription)
  /// and carries the plan out.
  boost::asio::awaitable<DataPathResult<void>> process_subscription(proto::Message msg,
                                                                    std::uint64_t in_conn,
                                                                    bool add);
  SubscriptionRequest subscription_request(const proto::Message& msg, bool add,
                                           const PeerForwarder& peers);
  /// record_subscription changes the subscription table as `request` says, and plans what
  /// follows from its answer.
  SubscriptionPlan record_subscription(const proto::Message& msg,
                                       const SubscriptionRequest& request,
                                       const PeerForwarder& peers);
  /// plan_recorded plans what follows from the table's answer `update` to `request`.
  SubscriptionPlan plan_recorded(const proto::Message& msg, const SubscriptionRequest& request,
                                 DataPathResult<SubscriptionUpdate> update,
                                 const PeerForwarder& peers);
  /// plan_subscriptions plans a run of subscriptions received on `in_conn`, in their order, as
  /// process_subscription plans each, and records all that are recorded under one version of
  /// the subscription table, published before it returns (so that what the plans carry out,
  /// acknowledgements first of all, follows what readers see). The messages are read only.
  std::vector<PlannedSubscription> plan_subscriptions(std::span<proto::Message* const> msgs,
                                                      std::uint64_t in_conn,
                                                      const PeerForwarder& peers);
  /// carry_out_subscription carries out `plan`, made for `request` of `msg` (received on
  /// `in_conn`), as process_subscription does.
  boost::asio::awaitable<DataPathResult<void>> carry_out_subscription(
      proto::Message msg, std::uint64_t in_conn, SubscriptionRequest request, SubscriptionPlan plan,
      std::shared_ptr<PeerForwarder> peers);
  /// carry_out_now is carry_out_subscription where the plan needs no wait (nothing for the
  /// control plane; a drop, or an acknowledgement that needs none); nullopt, with nothing
  /// done, otherwise.
  std::optional<DataPathResult<void>> carry_out_now(const SubscriptionRequest& request,
                                                    const SubscriptionPlan& plan,
                                                    std::uint64_t in_conn);
  /// notify_control_plane sends the control plane a copy of `msg`, waiting at most the send
  /// timeout.
  boost::asio::awaitable<void> notify_control_plane(const proto::Message& msg,
                                                    std::uint64_t in_conn);
  /// start_forwarding starts the forwarder task of `forward` (whose targets it takes); false,
  /// with nothing started, when the processor is closing.
  bool start_forwarding(SubscriptionForward& forward, proto::Message msg,
                        const SubscriptionRequest& request, std::uint64_t in_conn,
                        std::shared_ptr<PeerForwarder> peers);
  /// hold_removal marks the unsubscription of `sub_id` recorded for `conn` as being forwarded
  /// until the hold it gives is dropped; removal_in_flight tells whether one is.
  std::shared_ptr<void> hold_removal(std::uint64_t conn, std::uint64_t sub_id);
  bool removal_in_flight(std::uint64_t conn, std::uint64_t sub_id) const;

  boost::asio::any_io_executor executor_;
  rt::Clock& clock_;
  const ProcessorSettings settings_;
  Forwarder forwarder_;
  RemoteSubscriptionState remote_subscriptions_;
  LinkIdCache link_id_cache_;
  mutable std::shared_mutex slots_mu_;
  std::shared_ptr<PeerForwarder> peer_forwarder_;
  std::optional<rt::Sender<ResponseItem>> control_plane_;
  Reconnector reconnector_;
  PeerLinkLost peer_link_lost_;
  LinkStateObserver link_state_observer_;
  IdentityRefresher identity_refresher_;
  rt::TaskScope tasks_;
  std::optional<rt::DrainSignal> drain_;  // the drain of tasks_, emptied by shutdown
  mutable std::mutex removals_mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> removals_in_flight_;
  // Links a remote opened that failed their negotiation: one line a second at most.
  net::LogBudget refused_links_log_{std::chrono::seconds(1)};
};

/// active_connections_event logs the metric change of the active-connections counter.
void active_connections_event(int delta);

/// The metric events (info, no message, `telemetry` = true, one counter field) are written
/// under the processor's target, and only when the filter enables this target at info too: a
/// filter may leave them out of a log without losing the processor's other events.
inline constexpr std::string_view kMetricsFilterTarget =
    "kova_datapath::message_processing::telemetry";

/// metric_events_off_unless_named turns the metric events off in `filter` (read from the
/// directive list `spec`) unless a directive of `spec` names kMetricsFilterTarget: one metric
/// line per message would flood a node's log at info.
void metric_events_off_unless_named(log::Filter& filter, const std::optional<std::string>& spec);

}  // namespace parlanx::fabric::datapath
