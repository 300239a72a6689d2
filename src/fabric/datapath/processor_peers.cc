#include "fabric/datapath/message_processor.h"

#include "common/text.h"
#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/stream_task.h"
#include "log/log.h"

// The processor's peers: the upgrade of a link to a peer, its registration and full sync, and
// the lookup of connections by link id.
namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

asio::awaitable<bool> MessageProcessor::upgrade_to_peer(const std::string& remote_node_id,
                                                        const std::string& remote_deployment,
                                                        std::uint64_t conn,
                                                        const std::string& link_id) {
  std::optional<std::string> refusal;
  if (remote_node_id == settings_.node_id) {
    log::warn(kProcessingTarget, "rejecting peer connection from self (same node_id)",
              {{"in_connection", conn}, {"link_id", link_id}});
    refusal = "self-connection rejected: same node_id";
  } else if (!settings_.deployment_name.empty() && settings_.deployment_name != remote_deployment) {
    log::warn(kProcessingTarget, "rejecting peer upgrade: deployment_name mismatch",
              {{"in_connection", conn},
               {"link_id", link_id},
               {"local_group", settings_.deployment_name},
               {"remote_group", remote_deployment}});
    refusal = "deployment_name mismatch";
  }
  if (refusal) {
    if (auto c = forwarder_.get_connection(conn))
      co_await c->send_status(net::grpc::Status::with(net::grpc::Code::PermissionDenied, *refusal));
    (void)disconnect(conn);
    co_return false;
  }
  log::info(kProcessingTarget, "upgrading server-side connection to Peer (negotiation)",
            {{"in_connection", conn}, {"link_id", link_id}, {"remote_node_id", remote_node_id}});
  forwarder_.connections().set_conn_type(conn, ConnType::Peer);
  register_incoming_peer(remote_node_id, conn);
  co_return true;
}

std::optional<std::string_view> MessageProcessor::peer_upgrade_withheld(
    const std::string& remote_node_id, const std::string& remote_deployment,
    const std::optional<std::string>& verified_identity) const {
  // The node itself and another deployment are refused outright by upgrade_to_peer.
  if (remote_node_id == settings_.node_id) return std::nullopt;
  if (!settings_.deployment_name.empty() && settings_.deployment_name != remote_deployment)
    return std::nullopt;
  // Fail closed: only a node of this deployment that discovery reported (and that the
  // transport verified as that node, where it verifies callers) becomes a peer, which skips
  // the header checks of its link.
  if (settings_.deployment_name.empty()) return kWithheldNoDeployment;
  auto states = peer_forwarder()->peer_states();
  if (!states || !states->is_discovered(remote_node_id)) return kWithheldNotDiscovered;
  if (verified_identity && *verified_identity != remote_node_id) return kWithheldIdentity;
  // Without a verified identity anyone may name the node: its live link is not given up for
  // the newcomer, which waits as a plain link until the live one ends.
  if (!verified_identity) {
    if (auto known = states->get(remote_node_id);
        known && forwarder_.get_connection(known->conn_id))
      return kWithheldAlreadyLinked;
  }
  return std::nullopt;
}

void MessageProcessor::register_incoming_peer(const std::string& node_id, std::uint64_t conn) {
  auto peers = peer_forwarder();
  if (auto states = peers->peer_states()) {
    auto known = states->get(node_id);
    // A node that dialled again replaces the entry of its earlier link (which it has given
    // up), so that the new link gets the full sync and the forwarded subscriptions. A link
    // this node dialled to it stays the peer link.
    if (known && (known->conn_id == conn || known->outbound)) {
      log::debug("kova_datapath::sync::forwarder", "incoming peer already registered, skipping",
                 {{"node_id", node_id}, {"conn_id", conn}});
      return;
    }
    if (known) {
      log::info("kova_datapath::sync::forwarder", "replacing peer state of a reconnected peer",
                {{"node_id", node_id}, {"old_conn_id", known->conn_id}, {"conn_id", conn}});
      peers->remove_peer(known->conn_id);
    } else {
      log::info("kova_datapath::sync::forwarder", "registering incoming peer in state table",
                {{"node_id", node_id}, {"conn_id", conn}});
    }
    states->put(node_id, PeerState{"", conn, false});
    if (known && forwarder_.get_connection(known->conn_id)) (void)disconnect(known->conn_id);
  }
  add_peer(conn);
}

void MessageProcessor::add_peer(std::uint64_t conn) {
  auto peers = peer_forwarder();
  peers->insert_peer_connection(conn);
  auto self = shared_from_this();
  spawn(full_sync_task(self, std::move(peers), conn), "full_sync");
}

std::optional<std::uint64_t> MessageProcessor::connection_id_by_link_id(std::string_view link_id) {
  return link_id_cache_.lookup(forwarder_.connections(), link_id);
}

std::optional<std::uint64_t> MessageProcessor::connection_id_for_optional_link_id(
    const std::optional<std::string>& link_id) {
  if (!link_id) return std::nullopt;
  auto trimmed = common::text::trim(*link_id);
  if (trimmed.empty()) return std::nullopt;
  return connection_id_by_link_id(trimmed);
}

}  // namespace parlanx::fabric::datapath
