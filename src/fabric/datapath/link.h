#pragma once
// The face a transport shows the datapath: one link is an inbound stream of items (a message,
// or the status that ends the stream) and an outbound channel of messages. The gRPC OpenChannel
// stream (either side) and the WebSocket stream implement it; so do local applications and the
// in-memory links of tests.
//
//   inbound:  LinkInbound          next() gives the next item, nullopt at the end; close() stops
//                                  the producer (its sends fail) and drops what is queued.
//   outbound: ConnectionChannel    ClientChannel (plain messages: links this node dialled, and
//                                  WebSocket links either way) or ServerChannel (a message or an
//                                  ending status: gRPC links a remote opened, local applications).
//   the link's rt::CancellationToken stops the transport's own tasks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "net/grpc/connection_vouch.h"
#include "net/grpc/status.h"
#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/drain.h"
#include "rt/flag_wait.h"
#include "rt/receive_until.h"

namespace parlanx::fabric::datapath {

/// Why an inbound stream ended with an error: the status, and the I/O error under it when the
/// transport saw one (a broken pipe is a peer that went away, not an error of the link).
struct LinkStatus {
  net::grpc::Status status;
  std::optional<std::error_code> io_error;
};

/// One item of a link's inbound stream.
using InboundItem = std::expected<proto::Message, LinkStatus>;
/// One item of a server-form outbound channel: a message, or the status that ends the stream.
using ResponseItem = std::expected<proto::Message, net::grpc::Status>;
/// An inbound item in a box of its own: the datapath's inbound queues and its receive loop hand
/// it on as a pointer (moving a message moves every string of its header). Null marks the end of
/// a stream where one is expected.
using BoxedInbound = std::unique_ptr<InboundItem>;
/// What ended a wait of LinkInbound::next_boxed_until: the stream (an item, or its end), the
/// drain, or the token.
using InboundWait = std::variant<rt::Taken, rt::Draining, rt::Cancelled>;

/// The receive side of a link. Only the link's own task reads it.
class LinkInbound {
 public:
  virtual ~LinkInbound() = default;
  /// next yields the next item, or nullopt once the stream has ended. A cancelled next() takes
  /// nothing (it is used inside rt::select).
  virtual boost::asio::awaitable<std::optional<InboundItem>> next() = 0;
  /// try_next is next() without waiting: true with `out` set (an item, or nullopt once the
  /// stream has ended) when that much is known at once; false when nothing is queued yet.
  /// Streams that cannot tell answer false.
  virtual bool try_next(std::optional<InboundItem>& out) {
    (void)out;
    return false;
  }
  /// next_boxed is next() with the item boxed: null once the stream has ended. A stream that
  /// queues boxed items hands them over as they are; others box what next() yields.
  virtual boost::asio::awaitable<BoxedInbound> next_boxed();
  /// try_next_boxed is try_next() with the item boxed (`out` null once the stream has ended).
  virtual bool try_next_boxed(BoxedInbound& out);
  /// next_boxed_until is next_boxed() that also ends when the drain starts or the token is
  /// cancelled, whichever of the three comes first: Taken{true} with the next item in `out`,
  /// Taken{false} once the stream has ended, or Draining or Cancelled, having taken nothing.
  /// `out` is null unless an item was taken, and must outlive the await. A flag already set wins
  /// before anything is taken, the drain before the token; otherwise an item already queued is
  /// taken at once. A queue-backed stream parks one wait in its queue and in both flags; others
  /// wait for next_boxed() in an rt::select with the flags.
  virtual boost::asio::awaitable<InboundWait> next_boxed_until(BoxedInbound& out,
                                                               rt::FlagWait<rt::Draining> drain,
                                                               rt::FlagWait<rt::Cancelled> cancel);
  /// close refuses further items (the producer's sends fail) and drops what is queued.
  virtual void close() = 0;
};

/// The outbound channel of a link this node dialled, or of a WebSocket link: plain messages.
struct ClientChannel {
  rt::Sender<proto::Message> sender;
};
/// The outbound channel of a gRPC link a remote opened, or of a local application: messages
/// and error statuses. `vouch` speaks for the gRPC connection of a link a remote opened, once
/// the link is negotiated.
struct ServerChannel {
  rt::Sender<ResponseItem> sender;
  net::grpc::ConnectionVouch vouch = {};
};
using ConnectionChannel = std::variant<ServerChannel, ClientChannel>;

/// A socket address as a transport reports it ("127.0.0.1:4000", "[::1]:4000").
using SocketAddress = std::string;

/// What the datapath may ask of a link's transport beside its two streams. Both callable from any
/// thread, more than once; empty where the transport cannot (an in-memory link).
struct LinkControl {
  /// abort ends the transport at once, as a failure: its connection is dropped, and the inbound
  /// stream ends with the error or the end that follows.
  std::function<void()> abort;
  /// acknowledged: how many bytes of the link's connection the far end's TCP has acknowledged
  /// so far; a number that moves while the far end reads, however much the kernel holds for it
  /// here. Nullopt when it cannot tell.
  std::function<std::optional<std::uint64_t>()> acknowledged;
};

/// What a transport hands over for one link.
struct LinkEnds {
  std::unique_ptr<LinkInbound> inbound;
  ConnectionChannel outbound;
  std::optional<SocketAddress> local_addr;
  std::optional<SocketAddress> remote_addr;
  /// On a link a remote opened to a server that verifies client certificates or bearer tokens:
  /// the identity it verified (the certificate's or the token's subject). A link that asks to
  /// become a peer must come from the node this names.
  std::optional<std::string> verified_identity;
  LinkControl control;
};

/// The per-message size limit and the byte budgets of a link's queues. The same limit applies
/// to gRPC and WebSocket links: a transport refuses a larger message before it is queued.
struct LinkLimits {
  std::size_t max_message_size = 64 * 1024 * 1024;
  /// The bytes an inbound queue may hold at once (a single item larger than this is admitted
  /// only into an empty queue): each item at its size on the wire, a message that came over no
  /// wire at its outbound_weight.
  std::size_t inbound_byte_budget = 16 * 1024 * 1024;
  /// The bytes an outbound queue (of a link, gRPC or WebSocket, or of a local application) may
  /// hold at once, counted at outbound_weight, under the same rule. The inbound budget's size:
  /// eight 2 MiB messages, or a burst of well over a hundred thousand small ones, yet what a
  /// consumer that stopped reading can make the node hold stays a few MiB per link. A
  /// publication that finds the queue full waits for room (see OutboundFlow).
  std::size_t outbound_byte_budget = 16 * 1024 * 1024;
};

/// make_outbound_channel makes a link's outbound channel of `capacity` messages within
/// `limits`'s outbound byte budget (T: proto::Message, or ResponseItem on a server channel).
template <class T>
std::pair<rt::Sender<T>, rt::Receiver<T>> make_outbound_channel(std::size_t capacity,
                                                                const LinkLimits& limits) {
  return rt::budgeted_channel<T>(capacity, limits.outbound_byte_budget);
}

/// outbound_weight: the bytes a message counts for against an outbound budget: its payload,
/// identity and metadata, and a fixed allowance for the rest of it (names, ids, MACs). Cheap
/// enough for every send: it does not measure the encoding. A content that the copies of a
/// fan-out share (proto::SharedContent) counts in full in each queue that holds one, so that
/// what a queue may hold does not depend on which other queues hold the same publication.
std::size_t outbound_weight(const proto::Message& m);

/// The sending half of an inbound queue made by make_inbound_queue: the transport's reader (or
/// a local application) pushes what it received.
class InboundWriter {
 public:
  struct State;
  explicit InboundWriter(std::shared_ptr<State> state);
  InboundWriter(const InboundWriter&);
  InboundWriter(InboundWriter&&) noexcept;
  InboundWriter& operator=(InboundWriter) noexcept;
  ~InboundWriter();

  /// send queues `item`, which took `wire_len` bytes on the wire, waiting while the queue holds
  /// its item capacity or its byte budget; false (the item dropped) once the queue is closed.
  boost::asio::awaitable<bool> send(InboundItem item, std::size_t wire_len);
  /// try_send queues `item` at once when the byte budget and the item capacity have room:
  /// true. False, with `item` left as it was, when send() would wait or the queue is closed.
  bool try_send(InboundItem& item, std::size_t wire_len);
  /// send_boxed and try_send_boxed are send and try_send for an item already boxed (which
  /// must not be null): the box itself is queued. try_send_boxed leaves `item` as it was when
  /// it returns false.
  boost::asio::awaitable<bool> send_boxed(BoxedInbound item, std::size_t wire_len);
  /// try_send_boxed changes only the queue the writer shares, so a caller may use a writer it
  /// holds by reference.
  bool try_send_boxed(BoxedInbound& item, std::size_t wire_len) const;
  /// send_message sends a message that came over no wire (a local application's, or the
  /// control plane's), counted at its outbound_weight.
  boost::asio::awaitable<bool> send_message(proto::Message msg);
  bool is_closed() const;

 private:
  std::shared_ptr<State> state_;
};

/// make_inbound_queue makes a bounded inbound queue of `capacity` items and `limits`'s byte
/// budget: the writer for the producer, the LinkInbound for the link's task. The stream ends
/// when every writer is gone.
std::pair<InboundWriter, std::unique_ptr<LinkInbound>> make_inbound_queue(std::size_t capacity,
                                                                          const LinkLimits& limits);

/// inbound_from_messages reads a channel of plain messages (an in-memory link's other end).
std::unique_ptr<LinkInbound> inbound_from_messages(rt::Receiver<proto::Message> rx);
/// inbound_from_responses reads a channel of server-form items (the response stream of a gRPC
/// OpenChannel call as the dialling side sees it); a status becomes the ending LinkStatus.
std::unique_ptr<LinkInbound> inbound_from_responses(rt::Receiver<ResponseItem> rx);

}  // namespace parlanx::fabric::datapath
