/*
 * Gives both ends of a link one sending interface over a channel that is either a ServerChannel,
 * whose queue carries ResponseItems (a message or a gRPC status), or a ClientChannel, whose queue
 * carries bare messages. A connection is built by its constructor, completed through the chained
 * with_ calls, and learns its peer's version once, from a link request or a link reply. Messages
 * are queued with their outbound_weight, and the senders differ in what a full queue means: send
 * waits, send_within waits up to a limit, and the try_ calls fail at once.
 */
#include "fabric/datapath/connection.h"

#include <cassert>

#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

std::string_view conn_type_name(ConnType t) {
  switch (t) {
    case ConnType::Local:
      return "Local";
    case ConnType::Remote:
      return "Remote";
    case ConnType::Peer:
      return "Peer";
    case ConnType::Edge:
      return "Edge";
  }
  return "Local";
}

// The OutboundFlow is created here and held by shared pointer, so moving the connection through
// the with_ chain keeps the same flow object.
DataplaneConnection::DataplaneConnection(ConnectionChannel channel, ConnType type,
                                         std::optional<SocketAddress> remote_addr,
                                         std::optional<SocketAddress> local_addr)
    : channel_(std::move(channel)),
      remote_addr_(std::move(remote_addr)),
      local_addr_(std::move(local_addr)),
      flow_(std::make_shared<OutboundFlow>()),
      type_(type) {}

// Like the other with_ calls, this works on an rvalue only and returns the connection by move, so
// the object it was called on must not be used afterwards.
DataplaneConnection DataplaneConnection::with_client_config(config::ClientConfig c) && {
  client_config_ = SharedClientConfig(std::move(c));
  return std::move(*this);
}
DataplaneConnection DataplaneConnection::with_cancellation_token(rt::CancellationToken t) && {
  token_ = std::move(t);
  return std::move(*this);
}
DataplaneConnection DataplaneConnection::with_link_id(std::string id) && {
  link_id_ = std::move(id);
  return std::move(*this);
}
DataplaneConnection DataplaneConnection::with_require_header_mac(bool on) && {
  require_header_mac_ = on;
  return std::move(*this);
}
DataplaneConnection DataplaneConnection::with_verified_identity(
    std::optional<std::string> identity) && {
  verified_identity_ = std::move(identity);
  return std::move(*this);
}

DataplaneConnection DataplaneConnection::with_control(LinkControl control) && {
  control_ = std::move(control);
  return std::move(*this);
}

// Whatever is not a ServerChannel is taken to be a ClientChannel; std::get would throw on a third
// alternative.
rt::ChannelFill DataplaneConnection::fill() const {
  if (auto* s = std::get_if<ServerChannel>(&channel_)) return s->sender.fill();
  return std::get<ClientChannel>(channel_).sender.fill();
}

// Returns the channel's own awaitable without copying the sender, unlike send, so nothing here
// keeps the sender alive during the wait.
asio::awaitable<bool> DataplaneConnection::wait_room(std::size_t weight) const {
  if (auto* s = std::get_if<ServerChannel>(&channel_)) return s->sender.wait_room(weight);
  return std::get<ClientChannel>(channel_).sender.wait_room(weight);
}

// True means the abort hook was called, not that the link is already down; false means the link
// has no such hook.
bool DataplaneConnection::abort_link() const {
  if (!control_.abort) return false;
  control_.abort();
  return true;
}

// nullopt marks a link that does not count acknowledgements, which is different from a count of 0.
std::optional<std::uint64_t> DataplaneConnection::acknowledged() const {
  if (!control_.acknowledged) return std::nullopt;
  return control_.acknowledged();
}

// Takes a reply only for the link id already held, and only while no remote version is known. With
// link id "a", a reply for "b" returns false and changes nothing; a second reply for "a" is
// refused too.
bool DataplaneConnection::accept_link_reply(std::string_view link_id, SemVer version) {
  if (remote_version_ || !link_id_ || *link_id_ != link_id) return false;
  remote_version_ = std::move(version);
  return true;
}

// Here the peer chooses the link id, so it replaces one set earlier. The remote version doubles as
// the mark that negotiation is done: once it is set, a later request cannot rename the link.
bool DataplaneConnection::accept_link_request(std::string_view link_id, SemVer version) {
  if (link_id.empty() || remote_version_) return false;
  link_id_ = std::string(link_id);
  remote_version_ = std::move(version);
  return true;
}

asio::awaitable<DataPathResult<void>> DataplaneConnection::send(proto::Message msg) const {
  bool ok;
  // Weighed before the message is moved into the queue.
  const std::size_t weight = outbound_weight(msg);
  if (auto* s = std::get_if<ServerChannel>(&channel_)) {
    // The copy lives in the coroutine frame, so the wait does not depend on the connection's own
    // sender.
    auto sender = s->sender;
    ok = (co_await sender.send_weighing(ResponseItem(std::move(msg)), weight)).has_value();
  } else {
    auto sender = std::get<ClientChannel>(channel_).sender;
    ok = (co_await sender.send_weighing(std::move(msg), weight)).has_value();
  }
  if (!ok) co_return std::unexpected(DataPathError{DataPathError::ConnectionSendError{}});
  co_return DataPathResult<void>{};
}

namespace {

// try_send first; only a full channel pays for a timed wait. `item` is lent for the await.
template <class T, class Back>
asio::awaitable<std::expected<void, std::pair<SendFailure, std::optional<proto::Message>>>>
timed_send(rt::Sender<T> sender, T&& item, std::size_t weight, rt::Clock& clock, rt::Duration limit,
           Back back) {
  using Result = std::expected<void, std::pair<SendFailure, std::optional<proto::Message>>>;
  // `item` is a reference into the caller, emptied here before any suspension; from then on the
  // message lives in the channel or in the returned error.
  auto first = sender.try_send_weighing(std::move(item), weight);
  if (first) co_return Result{};
  if (first.error().is_closed())
    co_return std::unexpected(std::pair{SendFailure::Closed, back(std::move(first.error().item))});
  // The message now belongs to the pending send. If the sleep wins, it is dropped with that send,
  // which is why TimedOut carries no message while Closed hands it back through `back`.
  auto ev = co_await rt::select(sender.send_weighing(std::move(first.error().item), weight),
                                clock.sleep(limit));
  if (std::holds_alternative<rt::Elapsed>(ev))
    co_return std::unexpected(std::pair{SendFailure::TimedOut, std::nullopt});
  auto& sent = std::get<std::expected<void, rt::SendError<T>>>(ev);
  if (sent) co_return Result{};
  co_return std::unexpected(std::pair{SendFailure::Closed, back(std::move(sent.error().item))});
}

}  // namespace

// On Closed the caller gets the message back and can route it elsewhere; on TimedOut it is lost.
asio::awaitable<std::expected<void, std::pair<SendFailure, std::optional<proto::Message>>>>
DataplaneConnection::send_within(proto::Message&& msg, rt::Clock& clock, rt::Duration limit) const {
  const std::size_t weight = outbound_weight(msg);
  if (auto* s = std::get_if<ServerChannel>(&channel_)) {
    ResponseItem item(std::move(msg));
    co_return co_await timed_send<ResponseItem>(
        s->sender, std::move(item), weight, clock, limit,
        [](ResponseItem r) -> std::optional<proto::Message> {
          // A ResponseItem holding a status has no message to return.
          if (r) return std::move(*r);
          return std::nullopt;
        });
  }
  co_return co_await timed_send<proto::Message>(
      std::get<ClientChannel>(channel_).sender, std::move(msg), weight, clock, limit,
      [](proto::Message m) -> std::optional<proto::Message> { return m; });
}

std::expected<void, SendFailure> DataplaneConnection::try_send(proto::Message& msg) const {
  // The item is built in the channel from `msg`, which is moved from only when it goes in.
  const std::size_t weight = outbound_weight(msg);
  return try_put(std::move(msg), weight);
}

std::expected<void, SendFailure> DataplaneConnection::try_send_copy(
    const proto::Message& msg) const {
  return try_put(msg, outbound_weight(msg));
}

std::expected<void, SendFailure> DataplaneConnection::try_send_copy(const proto::Message& msg,
                                                                    std::size_t weight) const {
  // Checked in debug builds only; with NDEBUG a wrong weight goes straight into the channel's
  // accounting.
  assert(weight == outbound_weight(msg) && "a copy is counted at its message's weight");
  return try_put(msg, weight);
}

// M decides between copy and move: an lvalue from try_send_copy is copied into the queue, an
// rvalue from try_send is moved. Full can pass once the queue drains, whereas Closed is final.
template <class M>
std::expected<void, SendFailure> DataplaneConnection::try_put(M&& msg, std::size_t weight) const {
  bool full;
  if (auto* s = std::get_if<ServerChannel>(&channel_)) {
    auto put = s->sender.try_emplace_weighing(weight, std::in_place, std::forward<M>(msg));
    if (put) return {};
    full = put.error() == rt::TrySendError<ResponseItem>::Kind::Full;
  } else {
    auto& sender = std::get<ClientChannel>(channel_).sender;
    auto put = sender.try_emplace_weighing(weight, std::forward<M>(msg));
    if (put) return {};
    full = put.error() == rt::TrySendError<proto::Message>::Kind::Full;
  }
  return std::unexpected(full ? SendFailure::Full : SendFailure::Closed);
}

// On a client channel this does nothing, as its queue has no place for a status.
asio::awaitable<void> DataplaneConnection::send_status(net::grpc::Status status) const {
  if (auto* s = std::get_if<ServerChannel>(&channel_)) {
    auto sender = s->sender;
    (void)co_await sender.send(ResponseItem(std::unexpected(std::move(status))));
  }
}

// False covers both a client channel and a queue that is full or closed, so the caller cannot tell
// them apart.
bool DataplaneConnection::try_send_status(net::grpc::Status status) const {
  auto* s = std::get_if<ServerChannel>(&channel_);
  if (!s) return false;
  auto sender = s->sender;
  return sender.try_send(ResponseItem(std::unexpected(std::move(status)))).has_value();
}

}  // namespace parlanx::fabric::datapath
