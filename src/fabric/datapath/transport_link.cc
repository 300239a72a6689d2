#include "fabric/datapath/transport_link.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <variant>

#include <boost/asio/this_coro.hpp>

#include "fabric/auth/jwt_middleware.h"
#include "fabric/datapath/websocket_link.h"
#include "fabric/proto/codec.h"
#include "fabric/transport/ws_client.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTransportLinkTarget = "parlanx::fabric::datapath::transport_link";

DataPathError configuration_error(const transport::ConfigError& e) {
  return DataPathError{DataPathError::ConfigurationError{e}};
}

// The inbound end of a dialled gRPC link: the response stream, and the channel it came over,
// closed when the link lets go of its stream.
class DialledInbound final : public LinkInbound {
 public:
  DialledInbound(std::unique_ptr<LinkInbound> responses, transport::GrpcClientChannel channel)
      : responses_(std::move(responses)), channel_(std::move(channel)) {}
  ~DialledInbound() override { channel_.close(); }
  asio::awaitable<std::optional<InboundItem>> next() override { return responses_->next(); }
  bool try_next(std::optional<InboundItem>& out) override { return responses_->try_next(out); }
  asio::awaitable<BoxedInbound> next_boxed() override { return responses_->next_boxed(); }
  bool try_next_boxed(BoxedInbound& out) override { return responses_->try_next_boxed(out); }
  asio::awaitable<InboundWait> next_boxed_until(BoxedInbound& out, rt::FlagWait<rt::Draining> drain,
                                                rt::FlagWait<rt::Cancelled> cancel) override {
    return responses_->next_boxed_until(out, std::move(drain), std::move(cancel));
  }
  void close() override {
    responses_->close();
    channel_.close();
  }

 private:
  std::unique_ptr<LinkInbound> responses_;
  transport::GrpcClientChannel channel_;
};

// Moves a gRPC stream's items into a link's inbound queue, waiting while the queue holds its
// byte budget: the stream stops being read, and the connection's flow control stops the
// sender. It ends with the stream, or once the link has closed its inbound end.
asio::awaitable<void> relay_into_budget(rt::Receiver<ResponseItem> stream, InboundWriter to_link) {
  for (;;) {
    std::optional<ResponseItem> item;
    auto receiving = stream.recv_into(item);
    const bool got = co_await std::move(receiving);
    if (!got) break;
    const std::size_t wire_len = *item ? proto::encoded_len(**item) : 0;
    // The message moves once, into the box the queue keeps.
    auto inbound = *item ? std::make_unique<InboundItem>(std::in_place, std::move(**item))
                         : std::make_unique<InboundItem>(
                               std::unexpect, LinkStatus{std::move(item->error()), std::nullopt});
    auto sending = to_link.send_boxed(std::move(inbound), wire_len);
    if (!co_await std::move(sending)) break;
  }
  stream.close();  // the producer's sends fail from now on
}

// The common name of a DER certificate's subject; nullopt when it has none or does not parse.
std::optional<std::string> certificate_common_name(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  std::optional<std::string> out;
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len > 0) out.emplace(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return out;
}

}  // namespace

std::unique_ptr<LinkInbound> budgeted_inbound(rt::Receiver<ResponseItem> stream,
                                              const LinkLimits& limits, rt::Owner owner) {
  auto [writer, inbound] = make_inbound_queue(kLinkChannelCapacity, limits);
  owner.spawn(relay_into_budget(std::move(stream), std::move(writer)), "link inbound relay");
  return std::move(inbound);
}

TransportLinkDialer::TransportLinkDialer(rt::Owner owner, TransportDialerOptions options)
    : owner_(owner), options_(std::move(options)) {
  options_.connect.max_message_size = options_.limits.max_message_size;
  if (!options_.connect.websocket_attempt)
    options_.connect.websocket_attempt =
        transport::websocket_attempt_with(options_.limits.max_message_size);
  if (!options_.websocket) options_.websocket = websocket_link_opener(options_.limits, owner_);
}

WebSocketLinkOpener websocket_link_opener(LinkLimits limits, rt::Owner owner) {
  return [limits, owner](std::shared_ptr<transport::WebSocketChannel> channel,
                         rt::CancellationToken token) -> asio::awaitable<DataPathResult<LinkEnds>> {
    auto socket = channel->take();
    if (!socket) {
      co_return std::unexpected(
          DataPathError{DataPathError::ConfigurationError{"WebSocket connection already taken"}});
    }
    auto ex = co_await asio::this_coro::executor;
    LinkEnds ends = bridge_websocket_stream(ex, owner, std::move(socket), std::move(token), limits);
    ends.local_addr = channel->local_address();
    ends.remote_addr = channel->remote_address();
    co_return ends;
  };
}

asio::awaitable<DataPathResult<LinkEnds>> grpc_link_ends(transport::GrpcClientChannel channel,
                                                         rt::Owner pumps, LinkLimits limits) {
  const std::string path(kOpenChannelPath);
  auto starting = channel.start(path, net::grpc::CallOptions{});
  auto started = co_await std::move(starting);
  if (!started) {
    channel.close();
    co_return std::unexpected(DataPathError{DataPathError::GrpcError{started.error()}});
  }
  auto [tx, rx] = make_outbound_channel<proto::Message>(kLinkChannelCapacity, limits);
  // The response pump fills the link's budgeted queue itself: no relay between them.
  auto [writer, inbound] = make_inbound_queue(kLinkChannelCapacity, limits);
  DataPlaneServiceClient::open_channel_on(*std::move(started), std::move(rx), std::move(writer),
                                          pumps);
  // Aborting the channel resets its connection: the response stream ends with the failure, and
  // the server learns of it at once.
  LinkControl control{[channel]() mutable { channel.channel().abort(); },
                      [channel]() mutable { return channel.channel().bytes_acknowledged(); }};
  co_return LinkEnds{std::make_unique<DialledInbound>(std::move(inbound), std::move(channel)),
                     ClientChannel{std::move(tx)},
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::move(control)};
}

asio::awaitable<DataPathResult<LinkEnds>> TransportLinkDialer::dial(
    const config::ClientConfig& config, rt::CancellationToken link_token) {
  // The transport's retry loop may run for ever: the link's token stops it.
  auto connecting = transport::connect(config, options_.connect);
  auto ev = co_await rt::select(link_token.cancelled(), std::move(connecting));
  if (std::holds_alternative<rt::Cancelled>(ev)) {
    co_return std::unexpected(
        DataPathError{DataPathError::ConfigurationError{"connection cancelled while connecting"}});
  }
  auto connected =
      std::move(std::get<std::expected<transport::ClientChannel, transport::ConfigError>>(ev));
  if (!connected) {
    log::debug(
        kTransportLinkTarget, "data-plane connect failed",
        {{"endpoint", config.endpoint}, {"error", transport::error_field(connected.error())}});
    co_return std::unexpected(configuration_error(connected.error()));
  }
  if (auto* grpc = std::get_if<transport::GrpcClientChannel>(&*connected)) {
    auto opening = grpc_link_ends(std::move(*grpc), owner_, options_.limits);
    co_return co_await std::move(opening);
  }
  auto ws = std::get<std::shared_ptr<transport::WebSocketChannel>>(std::move(*connected));
  if (!options_.websocket) {
    co_return std::unexpected(
        DataPathError{DataPathError::ConfigurationError{"WebSocket links are not supported"}});
  }
  auto opening = options_.websocket(std::move(ws), std::move(link_token));
  co_return co_await std::move(opening);
}

std::optional<std::string> verified_identity_of(const std::optional<net::TlsPeerInfo>& tls,
                                                const net::RequestContext* context) {
  // A client certificate is present only when the server required and verified one.
  if (tls && !tls->peer_certificate_der.empty()) {
    if (auto cn = certificate_common_name(tls->peer_certificate_der)) return cn;
  }
  if (context) {
    if (const auto* verified = context->get<auth::VerifiedClaims>()) {
      auto sub = verified->claims.inner.find("sub");
      if (sub != verified->claims.inner.end()) {
        if (const auto* text = std::get_if<std::string>(&sub->second.v)) return *text;
      }
    }
  }
  return std::nullopt;
}

DataPlaneLinkService::DataPlaneLinkService(std::shared_ptr<MessageProcessor> processor)
    : processor_(std::move(processor)) {}

asio::awaitable<std::expected<rt::Receiver<ChannelItem>, net::grpc::Status>>
DataPlaneLinkService::open_channel(OpenChannelRequest request) {
  auto identity = verified_identity_of(request.tls, request.context);
  std::optional<SocketAddress> remote;
  if (!request.peer.empty()) remote = request.peer;
  auto inbound = request.queued
                     ? std::move(request.queued)
                     : budgeted_inbound(std::move(request.incoming), processor_->settings().limits,
                                        processor_->tasks());
  // An abort ends the call and resets its connection, which carries this link alone.
  LinkControl control{[abort = request.abort, reset = std::move(request.reset)] {
                        abort.cancel();
                        if (reset) reset();
                      },
                      std::move(request.progress)};
  co_return processor_->accept_open_channel(std::move(inbound), std::move(remote), std::nullopt,
                                            std::move(identity), std::move(request.vouch),
                                            std::move(control));
}

std::optional<std::pair<InboundWriter, std::unique_ptr<LinkInbound>>>
DataPlaneLinkService::inbound_queue() {
  return make_inbound_queue(kLinkChannelCapacity, processor_->settings().limits);
}

std::shared_ptr<const net::grpc::Router> dataplane_routes(
    std::shared_ptr<MessageProcessor> processor) {
  auto router = std::make_shared<net::grpc::Router>();
  DataPlaneServiceServer(std::make_shared<DataPlaneLinkService>(std::move(processor)))
      .add_to(*router);
  return router;
}

asio::awaitable<std::expected<transport::ServerHandle, transport::ConfigError>>
setup_dataplane_server(std::shared_ptr<MessageProcessor> processor,
                       const transport::ServerConfig& config, rt::DrainSignal drain,
                       transport::ServerSetupOptions options) {
  options.max_message_size = processor->settings().limits.max_message_size;
  // A data-plane server's loop belongs to the processor whose links it accepts: the
  // processor's shutdown, which starts the drain the loop ends on, joins it. So do the relays
  // of its links.
  rt::TaskScope& tasks = processor->tasks();
  // A connection whose streams never negotiated a link serves nobody: once it holds no stream,
  // it goes soon, so that peers that open a stream and sit still cannot use up the descriptors.
  if (!options.unvouched_idle) options.unvouched_idle = std::chrono::seconds(2);
  auto routes = dataplane_routes(std::move(processor));
  auto setting_up = transport::setup_grpc_server(config, std::move(routes), std::move(drain), tasks,
                                                 std::move(options));
  co_return co_await std::move(setting_up);
}

transport::WebSocketAcceptHandler websocket_dataplane_handler(
    std::shared_ptr<MessageProcessor> processor) {
  return [processor](transport::AcceptedWebSocket accepted) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::CancellationToken token;
    auto socket = std::make_unique<net::ws::WebSocket>(std::move(accepted.socket));
    LinkEnds ends =
        bridge_websocket_stream(ex, processor->tasks(), std::move(socket), token,
                                processor->settings().limits, std::move(accepted.live_slot));
    ends.remote_addr = std::move(accepted.remote_address);
    ends.local_addr = std::move(accepted.local_address);
    processor->accept_link(std::move(ends), std::move(token));
  };
}

asio::awaitable<std::expected<transport::WebSocketServerHandle, transport::ConfigError>>
setup_dataplane_websocket_server(std::shared_ptr<MessageProcessor> processor,
                                 const transport::ServerConfig& config, rt::DrainSignal drain,
                                 transport::WebSocketServerOptions options) {
  options.max_message_size = processor->settings().limits.max_message_size;
  rt::TaskScope& tasks = processor->tasks();
  auto handler = websocket_dataplane_handler(std::move(processor));
  auto starting = transport::start_websocket_server(config, std::move(handler), std::move(drain),
                                                    tasks, std::move(options));
  co_return co_await std::move(starting);
}

}  // namespace parlanx::fabric::datapath
