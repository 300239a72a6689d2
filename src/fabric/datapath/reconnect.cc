#include "fabric/datapath/reconnect.h"

#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/peer_sync.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kReconnectTarget = "kova_datapath::message_processing";
}  // namespace

asio::awaitable<bool> reconnect(std::shared_ptr<MessageProcessor> processor, LinkDialer& dialer,
                                config::ClientConfig client_config, rt::CancellationToken token,
                                std::uint64_t conn_index) {
  const log::Span span(log::Level::Info, kReconnectTarget, "reconnect",
                       {{"service_id", processor->settings().node_id}, {"conn_index", conn_index}});
  auto say = [&](log::Level level, std::string_view message, log::Fields fields = {}) {
    auto entered = span.enter();
    log::event(level, kReconnectTarget, message, fields);
  };
  say(log::Level::Info, "connection lost with remote endpoint, attempting to reconnect");
  // The replay follows the kind the link had when it was lost, not what the new link becomes.
  auto lost = processor->forwarder().get_connection(conn_index);
  const bool is_peer = lost && lost->connection_type() == ConnType::Peer;
  std::vector<ForwardedSubscription> restore;
  if (!is_peer) restore = processor->remote_subscriptions().get_subscriptions(conn_index);

  const auto observer = processor->link_state_observer();
  if (observer) observer(conn_index, false);

  auto drain = processor->drain_handles();
  if (!drain) {
    say(log::Level::Debug, "drain signaled, stopping reconnection process");
    co_return false;
  }
  drain->hold.release();  // a reconnection never holds the drain open
  // A peer's link is dialled once here: peer sync dials the node again while discovery lists
  // it. Any other link this node dialled is dialled again, with back-off, for as long as the
  // node runs: the node at its other end is the only one it has.
  const Backoff pauses;
  rt::Duration pause = pauses.initial;
  for (;;) {
    auto ev = co_await rt::select(
        token.cancelled(), drain->signal.started(),
        processor->establish_client_connection(dialer, client_config, conn_index));
    if (std::holds_alternative<rt::Cancelled>(ev)) {
      say(log::Level::Debug, "cancellation token signaled, stopping reconnection process");
      co_return false;
    }
    if (std::holds_alternative<rt::Draining>(ev)) {
      say(log::Level::Debug, "drain signaled, stopping reconnection process");
      co_return false;
    }
    auto connected = std::move(std::get<DataPathResult<std::uint64_t>>(ev));
    if (connected) break;
    if (is_peer) {
      say(log::Level::Error, "unable to reconnect to remote node",
          {{"error", connected.error().chain_text()}});
      co_return false;
    }
    say(log::Level::Warn, "unable to reconnect to remote node, dialling again after back-off",
        {{"error", connected.error().chain_text()},
         {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()}});
    auto waited = co_await rt::select(token.cancelled(), drain->signal.started(),
                                      processor->clock().sleep(pause));
    if (!std::holds_alternative<rt::Elapsed>(waited)) {
      say(log::Level::Debug, "reconnection stopped while waiting to dial again");
      co_return false;
    }
    pause = pauses.next(pause);
  }
  say(log::Level::Info, "connection re-established successfully");
  if (observer) observer(conn_index, true);
  if (auto now = processor->forwarder().get_connection(conn_index);
      is_peer && (!now || now->connection_type() != ConnType::Peer)) {
    // The peer no longer admits this node: the new link is a plain one, and no peer's.
    auto peers = processor->peer_forwarder();
    peers->remove_peer(conn_index);
    if (auto states = peers->peer_states()) (void)states->remove_connection(conn_index);
  } else if (is_peer) {
    auto peers = processor->peer_forwarder();
    const SyncList list = peer_sync_list(*processor, conn_index, kPeerSyncKinds);
    auto synced =
        co_await full_subscription_sync(processor, conn_index, list, peers->peer_message_ttl());
    if (!synced) {
      say(log::Level::Warn, "failed to send full sync after peer reconnect",
          {{"error", synced.error().text()}});
    } else {
      // Recorded like any forward, so that a name that later leaves this node is withdrawn
      // from the peer too.
      for (const auto& [name, sub_id] : list) peers->record_forwarded_subscription(name, sub_id);
    }
  } else {
    co_await restore_remote_subscriptions(processor, conn_index, std::move(restore));
  }
  co_return true;
}

MessageProcessor::Reconnector make_reconnector(std::shared_ptr<LinkDialer> dialer) {
  return [dialer](std::shared_ptr<MessageProcessor> processor, config::ClientConfig config,
                  rt::CancellationToken token, std::uint64_t conn) -> asio::awaitable<bool> {
    co_return co_await reconnect(std::move(processor), *dialer, std::move(config), std::move(token),
                                 conn);
  };
}

}  // namespace parlanx::fabric::datapath
