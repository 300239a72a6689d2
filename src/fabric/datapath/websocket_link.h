#pragma once
// The WebSocket stream adapter: one upgraded WebSocket becomes the two ends of a link. One
// data-plane Message is one binary WebSocket message holding its protobuf encoding and nothing
// else; text messages are not part of the protocol.
//
//   reader task   reads whole messages (the WebSocket answers pings and the peer's close) and
//                 puts each decoded Message on the inbound queue; what does not decode, a text
//                 message and a read failure become statuses there
//   writer task   sends each outbound Message as one binary message; when the link's token is
//                 cancelled or the reader has ended, it closes with 1000 and finishes the
//                 closing handshake
// Whichever task ends first ends the other; the WebSocket is let go once both have ended.
// Both tasks belong to the owner given, which joins them: the link's token stops them.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/datapath/link.h"
#include "net/ws/websocket.h"
#include "rt/cancellation.h"
#include "rt/owner.h"

namespace parlanx::fabric::datapath {

/// The capacity of the adapter's inbound and outbound queues (each also within its byte budget
/// of the link's LinkLimits).
inline constexpr std::size_t kWebSocketQueueCapacity = 128;

/// bridge_websocket_stream starts the adapter's two tasks on `ex` (which must be the executor
/// the WebSocket's stream runs on), as tasks of `owner` (the link's owner, which joins them),
/// and gives the link's ends: the inbound stream (a Message per
/// binary message; INVALID_ARGUMENT "invalid protobuf payload in websocket frame: {}" for one
/// that does not decode, reading going on; INVALID_ARGUMENT "unexpected text websocket frame;
/// binary frames only" for a text message, after which the connection is closed with 1003;
/// UNAVAILABLE "websocket read error: {}" for a read failure other than the peer closing) and
/// the outbound channel (ClientChannel). Cancelling `connection_token` stops both tasks; the
/// adapter never cancels it. `keep` is held until both tasks have ended (a server's place for
/// a live connection). Addresses are left to the caller. It does no I/O and cannot fail.
LinkEnds bridge_websocket_stream(boost::asio::any_io_executor ex, rt::Owner owner,
                                 std::unique_ptr<net::ws::WebSocket> socket,
                                 rt::CancellationToken connection_token, const LinkLimits& limits,
                                 std::shared_ptr<void> keep = {});

}  // namespace parlanx::fabric::datapath
