#pragma once
// The datapath over the fabric transport, both ways:
//
//   TransportLinkDialer      dials a link from a client configuration through
//                            fabric::transport::connect (TLS, proxy tunnel, credentials, the
//                            retry loop) and opens the DataPlane OpenChannel stream on the
//                            connected channel; a WebSocket endpoint goes to the WebSocket
//                            road's opener when one is given.
//   DataPlaneLinkService     the OpenChannel handler of a node's data-plane server: each call
//                            becomes a link the processor accepts, carrying the identity the
//                            server's authentication verified (client certificate or token).
//   setup_dataplane_server   a fabric gRPC server from settings serving that handler.
//   setup_dataplane_websocket_server
//                            a fabric WebSocket server from settings whose WebSockets become
//                            links the processor accepts (through the stream adapter).
//
// The channel of a dialled link lives as long as the link's inbound stream: the link's task
// ending (its token cancelled, the peer gone, shutdown) closes the connection.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/dataplane_service.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/transport/client.h"
#include "fabric/transport/server.h"
#include "fabric/transport/ws_server.h"
#include "rt/drain.h"
#include "rt/owner.h"

namespace parlanx::fabric::datapath {

/// The WebSocket road: turns an upgraded WebSocket connection into a link.
using WebSocketLinkOpener = std::function<boost::asio::awaitable<DataPathResult<LinkEnds>>(
    std::shared_ptr<transport::WebSocketChannel>, rt::CancellationToken)>;

/// websocket_link_opener is the WebSocket road over the stream adapter: the upgraded
/// WebSocket, taken out of its channel, bridged under the link's token with `limits`, its two
/// tasks run by `owner`.
WebSocketLinkOpener websocket_link_opener(LinkLimits limits, rt::Owner owner);

struct TransportDialerOptions {
  /// The connect's clock, deadline, jitter and WebSocket attempt (see transport::connect).
  /// Without an attempt, WebSocket endpoints use transport::websocket_attempt_with the limit
  /// below; the gRPC channel's message limit is that limit too.
  transport::ConnectOptions connect;
  /// The WebSocket road; without one, websocket_link_opener(limits, owner).
  WebSocketLinkOpener websocket;
  /// The per-message limit (and the inbound byte budget) of dialled links: give the
  /// processor's settings().limits.
  LinkLimits limits;
};

/// TransportLinkDialer: links over the fabric transport. dial fails with ConfigurationError
/// when the transport could not be brought up (the connect's error and its causes), or when
/// `link_token` was cancelled while connecting; with GrpcError when the call could not start.
/// The tasks of the links it dials belong to `owner` (the processor's tasks), which joins them.
class TransportLinkDialer final : public LinkDialer {
 public:
  explicit TransportLinkDialer(rt::Owner owner, TransportDialerOptions options = {});
  boost::asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig& config,
                                                        rt::CancellationToken link_token) override;

 private:
  rt::Owner owner_;
  TransportDialerOptions options_;
};

/// budgeted_inbound: the inbound end of a link over a gRPC message stream, read through a queue
/// with `limits`'s byte budget. A task of `owner` moves the stream's items into the queue and
/// stops reading the stream while the queue is full, so that a link whose reader is stalled
/// holds at most its budget and its sender is slowed, not dropped.
std::unique_ptr<LinkInbound> budgeted_inbound(rt::Receiver<ResponseItem> stream,
                                              const LinkLimits& limits, rt::Owner owner);

/// grpc_link_ends opens the OpenChannel stream on a connected channel and gives the link's
/// ends; the inbound end, read with `limits`'s byte budget, keeps the channel and closes it
/// when dropped. The call's pumps are tasks of `pumps`.
boost::asio::awaitable<DataPathResult<LinkEnds>> grpc_link_ends(
    transport::GrpcClientChannel channel, rt::Owner pumps, LinkLimits limits = {});

/// verified_identity_of: the identity a data-plane server verified for a call: the common
/// name of the client certificate the TLS layer verified, else the subject ("sub") of the
/// claims the JWT layer verified; nullopt when neither was verified.
std::optional<std::string> verified_identity_of(const std::optional<net::TlsPeerInfo>& tls,
                                                const net::RequestContext* context);

/// DataPlaneLinkService: the processor's OpenChannel implementation.
class DataPlaneLinkService final : public DataPlaneService {
 public:
  explicit DataPlaneLinkService(std::shared_ptr<MessageProcessor> processor);
  boost::asio::awaitable<std::expected<rt::Receiver<ChannelItem>, net::grpc::Status>> open_channel(
      OpenChannelRequest request) override;
  /// inbound_queue: the link's queue with the processor's limits, filled by the server's pump.
  std::optional<std::pair<InboundWriter, std::unique_ptr<LinkInbound>>> inbound_queue() override;

 private:
  std::shared_ptr<MessageProcessor> processor_;
};

/// dataplane_routes: the route table of a data-plane server (OpenChannel to `processor`).
std::shared_ptr<const net::grpc::Router> dataplane_routes(
    std::shared_ptr<MessageProcessor> processor);

/// setup_dataplane_server: transport::setup_grpc_server of `config` serving `processor`'s
/// OpenChannel, behind the authentication layer `config` names, with the processor's
/// per-message limit. The server's main loop is one of the processor's tasks: the processor's
/// shutdown, which starts the drain the loop ends on, joins it. A connection none of whose links
/// has negotiated is closed 2 s after its last stream ended, unless `options.unvouched_idle`
/// says otherwise.
boost::asio::awaitable<std::expected<transport::ServerHandle, transport::ConfigError>>
setup_dataplane_server(std::shared_ptr<MessageProcessor> processor,
                       const transport::ServerConfig& config, rt::DrainSignal drain,
                       transport::ServerSetupOptions options = {});

/// websocket_dataplane_handler: the accept handler that gives each accepted WebSocket to
/// `processor` as a link it accepts (kind Remote), under a new token of the link's own.
transport::WebSocketAcceptHandler websocket_dataplane_handler(
    std::shared_ptr<MessageProcessor> processor);

/// setup_dataplane_websocket_server: transport::start_websocket_server of `config` (a ws or wss
/// endpoint) with websocket_dataplane_handler, the processor's per-message limit in place of
/// `options.max_message_size`. Stops on `drain` or on the handle's token; links already
/// accepted belong to the processor, and so does the accept loop.
boost::asio::awaitable<std::expected<transport::WebSocketServerHandle, transport::ConfigError>>
setup_dataplane_websocket_server(std::shared_ptr<MessageProcessor> processor,
                                 const transport::ServerConfig& config, rt::DrainSignal drain,
                                 transport::WebSocketServerOptions options = {});

}  // namespace parlanx::fabric::datapath
