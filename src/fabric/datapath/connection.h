#pragma once
// DataplaneConnection: the record of one connection of the datapath (a local application, a
// link this node dialled, a link a remote opened). Built and changed by its creator and its
// link negotiation while its task owns it alone; once registered in the connection table it is
// shared and never changed in place (ConnectionTable::set_conn_type replaces it by a copy).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/config/client.h"
#include "fabric/datapath/error.h"
#include "fabric/datapath/link.h"
#include "fabric/datapath/link_ecdh.h"
#include "fabric/datapath/outbound_flow.h"
#include "fabric/datapath/routing.h"
#include "fabric/datapath/semver.h"
#include "rt/cancellation.h"
#include "rt/clock.h"

namespace parlanx::fabric::datapath {

/// conn_type_name is "Local", "Remote", "Peer" or "Edge".
std::string_view conn_type_name(ConnType t);

/// How a send to a connection ended when it did not deliver: the receiving side is gone, the
/// wait for room ran out, or (a send that does not wait) the outbound queue is full.
enum class SendFailure { Closed, TimedOut, Full };

/// The settings a link this node dialled was made from, held once: every copy of its record
/// shares them, and a record of any other connection spends one pointer on their absence. Read
/// as an optional is.
class SharedClientConfig {
 public:
  SharedClientConfig() = default;
  explicit SharedClientConfig(config::ClientConfig c)
      : config_(std::make_shared<const config::ClientConfig>(std::move(c))) {}
  bool has_value() const { return config_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const config::ClientConfig& operator*() const { return *config_; }
  const config::ClientConfig* operator->() const { return config_.get(); }

 private:
  std::shared_ptr<const config::ClientConfig> config_;
};

class DataplaneConnection {
 public:
  DataplaneConnection(ConnectionChannel channel, ConnType type,
                      std::optional<SocketAddress> remote_addr = std::nullopt,
                      std::optional<SocketAddress> local_addr = std::nullopt);

  // Builder steps of the creators.
  DataplaneConnection with_client_config(config::ClientConfig c) &&;
  DataplaneConnection with_cancellation_token(rt::CancellationToken t) &&;
  DataplaneConnection with_link_id(std::string id) &&;
  DataplaneConnection with_require_header_mac(bool on) &&;
  /// with_verified_identity: the identity the transport verified for the remote end (its client
  /// certificate or token), on links a remote opened to a server that checks them.
  DataplaneConnection with_verified_identity(std::optional<std::string> identity) &&;
  /// with_control: what the datapath may ask of the link's transport (LinkControl).
  DataplaneConnection with_control(LinkControl control) &&;

  const ConnectionChannel& channel() const { return channel_; }
  bool is_client_channel() const { return std::holds_alternative<ClientChannel>(channel_); }
  const SharedClientConfig& client_config() const { return client_config_; }
  const std::optional<rt::CancellationToken>& cancellation_token() const { return token_; }
  const std::optional<std::string>& link_id() const { return link_id_; }
  const std::optional<SemVer>& remote_version() const { return remote_version_; }
  const std::optional<LinkMacKey>& link_mac_key() const { return link_mac_key_; }
  const std::optional<std::string>& remote_node_id() const { return remote_node_id_; }
  const std::optional<SocketAddress>& remote_addr() const { return remote_addr_; }
  const std::optional<SocketAddress>& local_addr() const { return local_addr_; }
  bool require_header_mac() const { return require_header_mac_; }
  const std::optional<std::string>& verified_identity() const { return verified_identity_; }
  ConnType connection_type() const { return type_; }
  void set_connection_type(ConnType t) { type_ = t; }

  /// flow: how the outbound queue drains, shared by every copy of the record.
  OutboundFlow& flow() const { return *flow_; }
  const std::shared_ptr<OutboundFlow>& flow_handle() const { return flow_; }
  /// fill: what the outbound queue holds and has handed out, read at one moment.
  rt::ChannelFill fill() const;
  /// wait_room completes once a message of `weight` would go into the outbound queue (true),
  /// or once the queue is closed (false); it queues nothing. Safe in rt::select.
  boost::asio::awaitable<bool> wait_room(std::size_t weight) const;
  /// abort_link ends the link's transport as a failure (the link's task then ends it, or dials
  /// it again); false when the link has no way to (a local application's connection).
  bool abort_link() const;
  /// acknowledged: what the far end's TCP has acknowledged of the link so far (LinkControl);
  /// nullopt when the transport cannot tell.
  std::optional<std::uint64_t> acknowledged() const;

  // Link negotiation, while the record belongs to its task alone.
  /// accept_link_reply (initiator): false when a version is already set, or the record has no
  /// link id, or it differs from `link_id`; else stores the version.
  bool accept_link_reply(std::string_view link_id, SemVer version);
  /// accept_link_request (responder): false when `link_id` is empty or a version is already
  /// set; else adopts the link id and stores the version.
  bool accept_link_request(std::string_view link_id, SemVer version);
  void set_remote_node_id(std::string id) { remote_node_id_ = std::move(id); }
  void set_link_mac_key(LinkMacKey key) { link_mac_key_.emplace(std::move(key)); }

  /// Every send counts the message at outbound_weight against the channel's byte budget.
  /// send puts `msg` on the channel (as a message item on a server channel), waiting for room
  /// without a time limit; ConnectionSendError once the receiving side is gone.
  boost::asio::awaitable<DataPathResult<void>> send(proto::Message msg) const;
  /// send_within waits at most `limit` on `clock` for room. On failure the message comes back
  /// when the channel was closed. The message is lent for the await only, and taken.
  boost::asio::awaitable<std::expected<void, std::pair<SendFailure, std::optional<proto::Message>>>>
  send_within(proto::Message&& msg, rt::Clock& clock, rt::Duration limit) const;
  /// try_send puts `msg` on the channel when it has room at once (`msg` taken); Full or Closed,
  /// with `msg` left as it was, when it has not.
  std::expected<void, SendFailure> try_send(proto::Message& msg) const;
  /// try_send_copy is try_send of a copy of `msg`, made in the channel itself: `msg` is left as
  /// it was whatever the outcome.
  std::expected<void, SendFailure> try_send_copy(const proto::Message& msg) const;
  /// The same with the message's outbound_weight measured by the caller: a fan-out measures its
  /// message once for all its targets.
  std::expected<void, SendFailure> try_send_copy(const proto::Message& msg,
                                                 std::size_t weight) const;
  /// send_status puts an error status on a server channel (nothing on a client channel); a
  /// closed channel is ignored.
  boost::asio::awaitable<void> send_status(net::grpc::Status status) const;
  /// try_send_status is send_status without waiting: false when the channel is full or closed.
  bool try_send_status(net::grpc::Status status) const;

 private:
  // try_put builds the item in the channel from `msg` (moved from only when it goes in).
  template <class M>
  std::expected<void, SendFailure> try_put(M&& msg, std::size_t weight) const;

  // Sending through a channel's handle changes the channel, not the record: mutable, so that
  // a shared record sends without copying its handle.
  mutable ConnectionChannel channel_;
  SharedClientConfig client_config_;
  std::optional<rt::CancellationToken> token_;
  std::optional<std::string> link_id_;
  std::optional<SemVer> remote_version_;
  std::optional<LinkMacKey> link_mac_key_;
  std::optional<std::string> remote_node_id_;
  std::optional<SocketAddress> remote_addr_;
  std::optional<SocketAddress> local_addr_;
  std::optional<std::string> verified_identity_;
  std::shared_ptr<OutboundFlow> flow_;
  LinkControl control_;
  bool require_header_mac_ = false;
  ConnType type_;
};

}  // namespace parlanx::fabric::datapath
