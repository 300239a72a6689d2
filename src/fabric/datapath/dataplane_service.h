#pragma once
// The gRPC bindings of the fabric's two streaming methods, each gRPC message carrying one
// encoded message and no compression:
// - dataplane.proto.v1.DataPlaneService/OpenChannel, streams of Message: DataPlaneServiceServer
//   routes calls to the node's DataPlaneService (the message processor), DataPlaneServiceClient
//   opens them on a client channel;
// - controller.proto.v1.ControllerService/OpenControlChannel, streams of ControlMessage:
//   ControllerServiceServer and ControllerServiceClient, the same way.
//
// It lives beside the links rather than with the messages, so that users of the message model
// do not pull in the gRPC layer.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/link.h"
#include "fabric/proto/control_plane.h"
#include "fabric/proto/messages.h"
#include "net/grpc/client.h"
#include "net/grpc/server.h"
#include "net/request_context.h"
#include "net/stream.h"
#include "rt/channel.h"
#include "rt/join_set.h"
#include "rt/owner.h"

namespace parlanx::fabric::datapath {

inline constexpr std::string_view kDataPlaneServiceName = "dataplane.proto.v1.DataPlaneService";
inline constexpr std::string_view kOpenChannelPath =
    "/dataplane.proto.v1.DataPlaneService/OpenChannel";
inline constexpr std::string_view kControllerServiceName = "controller.proto.v1.ControllerService";
inline constexpr std::string_view kOpenControlChannelPath =
    "/controller.proto.v1.ControllerService/OpenControlChannel";

/// The slots of the stream that carries one call's messages to the other side's reader: one
/// message handed over at a time. What the reader keeps waiting is its own to bound (a link
/// reads through a queue with a byte budget), and while it does not take the next message the
/// call is not read further, so the connection's flow control slows the sender.
inline constexpr std::size_t kChannelSlots = 1;

/// One item of a message stream: a message, or the status that ends the stream (a message that
/// did not decode, one above the size limit, the peer's error).
template <class M>
using StreamItem = std::expected<M, net::grpc::Status>;

/// What a server hands its implementation for one call.
template <class M>
struct StreamRequest {
  net::grpc::Metadata metadata;
  std::string peer;                      // the remote address, "ip:port"
  rt::Receiver<StreamItem<M>> incoming;  // ends when the client ends its stream or the call ends
  std::optional<net::TlsPeerInfo> tls;   // the connection's TLS session; nullopt on clear text
  /// What the server's layers attached to the call (verified claims, ...). Valid only while
  /// the implementation's open method runs; null when the request was made by hand.
  const net::RequestContext* context = nullptr;
  /// The queue the server's request pump fills straight, when the implementation gave one
  /// (DataPlaneService::inbound_queue); `incoming` has then ended at once.
  std::unique_ptr<LinkInbound> queued;
  /// Vouches for the call's connection (see net::grpc::ConnectionVouch).
  net::grpc::ConnectionVouch vouch = {};
  /// Cancelled by the implementation to end the call at once, as a failed stream: the call
  /// then ends with Unavailable, whatever is still queued.
  rt::CancellationToken abort;
  /// Tells how many bytes the caller's TCP has acknowledged of the call's connection
  /// (net::grpc::ServerCall::connection_progress); empty when the request was made by hand.
  std::function<std::optional<std::uint64_t>()> progress;
  /// Resets the call's connection (net::grpc::ServerCall::connection_reset); empty when the
  /// request was made by hand.
  std::function<void()> reset;
};

/// The response stream as a client sees it: the server's messages, then the status that ended
/// the call when it is not OK (a refused call gives that status alone).
template <class M>
struct StreamResponse {
  rt::Receiver<StreamItem<M>> incoming;
};

using ChannelItem = StreamItem<proto::Message>;
using OpenChannelRequest = StreamRequest<proto::Message>;
using OpenChannelResponse = StreamResponse<proto::Message>;
using ControlItem = StreamItem<proto::control::ControlMessage>;
using OpenControlChannelRequest = StreamRequest<proto::control::ControlMessage>;
using OpenControlChannelResponse = StreamResponse<proto::control::ControlMessage>;

/// The implementation of the data-plane service: the node's message processor.
class DataPlaneService {
 public:
  virtual ~DataPlaneService() = default;
  /// open_channel takes one call's request and returns the stream of messages to send back
  /// (a status item ends the call with that status, the end of the stream ends it with OK), or
  /// the status that ends the call at once.
  virtual boost::asio::awaitable<std::expected<rt::Receiver<ChannelItem>, net::grpc::Status>>
  open_channel(OpenChannelRequest request) = 0;
  /// inbound_queue gives, for one call, a link's budgeted inbound queue: the server's request
  /// pump then puts each request into it, counted at its size on the wire, and the request
  /// carries it as `queued`. A failed request stream ends it with the status. Nullopt (the
  /// default): the requests come one at a time through `incoming`.
  virtual std::optional<std::pair<InboundWriter, std::unique_ptr<LinkInbound>>> inbound_queue() {
    return std::nullopt;
  }
};

/// The implementation of the control-channel service (the node's controller server).
class ControllerService {
 public:
  virtual ~ControllerService() = default;
  /// open_control_channel is as DataPlaneService::open_channel, with control messages.
  virtual boost::asio::awaitable<std::expected<rt::Receiver<ControlItem>, net::grpc::Status>>
  open_control_channel(OpenControlChannelRequest request) = 0;
};

/// DataPlaneServiceServer serves OpenChannel for a shared implementation. The size of received
/// messages is bounded by the gRPC server (ServerOptions::max_receive_message, 4 MiB).
class DataPlaneServiceServer {
 public:
  explicit DataPlaneServiceServer(std::shared_ptr<DataPlaneService> service);

  /// add_to registers the service under the prefix "/dataplane.proto.v1.DataPlaneService/":
  /// the OpenChannel path reaches the implementation, any other path under the prefix is
  /// answered at once with status 12 (Unimplemented) and an empty body.
  void add_to(net::grpc::Router& router) const;

 private:
  std::shared_ptr<DataPlaneService> service_;
};

/// ControllerServiceServer serves OpenControlChannel; any other path under the service's
/// prefix is answered with status 12.
class ControllerServiceServer {
 public:
  explicit ControllerServiceServer(std::shared_ptr<ControllerService> service);
  void add_to(net::grpc::Router& router) const;

 private:
  std::shared_ptr<ControllerService> service_;
};

/// DataPlaneServiceClient opens OpenChannel calls on a client channel.
class DataPlaneServiceClient {
 public:
  explicit DataPlaneServiceClient(net::grpc::Channel channel);

  /// open_channel starts the call, sends every message of `outgoing` as the request stream
  /// (ending it when `outgoing` ends) and returns the response stream. A channel that is not
  /// ready gives status 2 "Service was not ready: {}"; a call that cannot start, its status.
  /// The call's two pumps are tasks of `pumps` (the stream's owner); they end with the call.
  boost::asio::awaitable<std::expected<OpenChannelResponse, net::grpc::Status>> open_channel(
      rt::Receiver<proto::Message> outgoing, rt::Owner pumps);

  /// open_channel_on runs the OpenChannel streams over `call`, a call already started on the
  /// OpenChannel path (by a channel that adds its own headers): every message of `outgoing` is
  /// sent, and each response goes straight into `to_link` (a link's budgeted inbound queue),
  /// counted at its size on the wire; a call that ends with an error ends it with that status.
  /// While the queue holds its budget the call is not read, so the sender is slowed by flow
  /// control; once the queue is closed the call is cancelled. The pumps are tasks of `pumps`.
  static void open_channel_on(net::grpc::ClientCall call, rt::Receiver<proto::Message> outgoing,
                              InboundWriter to_link, rt::Owner pumps);

 private:
  net::grpc::Channel channel_;
};

/// ControllerServiceClient opens OpenControlChannel calls, as DataPlaneServiceClient does.
class ControllerServiceClient {
 public:
  explicit ControllerServiceClient(net::grpc::Channel channel);
  boost::asio::awaitable<std::expected<OpenControlChannelResponse, net::grpc::Status>>
  open_control_channel(rt::Receiver<proto::control::ControlMessage> outgoing, rt::Owner pumps);

 private:
  net::grpc::Channel channel_;
};

}  // namespace parlanx::fabric::datapath
