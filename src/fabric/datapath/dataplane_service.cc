// The two streaming bindings share one shape; the pumps below are written once over the
// message type.
#include "fabric/datapath/dataplane_service.h"

#include <cassert>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "fabric/proto/codec.h"
#include "rt/join_set.h"
#include "rt/receive_into.h"
#include "rt/select.h"
#include "rt/spawn.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;
namespace control = proto::control;
using net::grpc::Code;
using net::grpc::Status;
using proto::decode;
using proto::Message;

namespace {

// A message's encoding, written straight into a call's send buffer: measured once, for the
// room it takes and for the write. A stream's names are written from the encodings it keeps
// of them (`names`, used by one body at a time).
template <class M>
class EncodedBody final : public net::grpc::MessageBody {
 public:
  EncodedBody(const M& m, proto::NameEncodings& names) : encoding_(m, names) {}
  std::size_t size() const override { return encoding_.size(); }
  void write_to(std::span<std::uint8_t> out) const override {
    [[maybe_unused]] auto n = encoding_.write_to(out);
    assert(n && *n == out.size() && "the call gives the room the encoding takes");
  }

 private:
  proto::SizedEncoding<M> encoding_;
};

template <class M>
StreamItem<M> decoded(const std::string& bytes) {
  auto m = decode<M>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!m) return std::unexpected(Status::with(Code::Internal, m.error().text()));
  return *std::move(m);
}

// A received message decoded straight into the box it travels in (no message is moved on its
// way to the link's queue); an undecodable one becomes the status Internal, as decoded() says.
// The stream's names are decoded once: `names` keeps them for its next messages.
BoxedInbound decoded_boxed(const std::string& bytes, proto::NameMemo& names) {
  auto box = std::make_unique<InboundItem>(std::in_place);
  auto merged = proto::merge(**box,
                             std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                             names);
  if (!merged)
    *box = std::unexpected(
        LinkStatus{Status::with(Code::Internal, merged.error().text()), std::nullopt});
  return box;
}

// Where a server's request pump puts what it reads: the implementation's incoming channel, one
// item at a time...
template <class M>
struct ChannelSink {
  using Item = StreamItem<M>;
  rt::Sender<Item> to;
  Item decode(const std::string& bytes) { return decoded<M>(bytes); }
  static Item failed(Status status) { return std::unexpected(std::move(status)); }
  static const Status* failure_of(const Item& item) { return item ? nullptr : &item.error(); }
  asio::awaitable<bool> put(Item item, std::size_t) {
    auto sending = to.send(std::move(item));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  }
  bool try_put(Item&, std::size_t) { return false; }  // one at a time: always the waiting put
  // end ends the incoming stream now: its sender goes.
  void end() { [[maybe_unused]] rt::Sender<Item> gone = std::move(to); }
};

// ... or a link's budgeted inbound queue, each message at its size on the wire, decoded straight
// into the box it is queued in.
struct QueueSink {
  using Item = BoxedInbound;
  InboundWriter to;
  proto::NameMemo names;
  Item decode(const std::string& bytes) { return decoded_boxed(bytes, names); }
  static Item failed(Status status) {
    return std::make_unique<InboundItem>(
        std::unexpected(LinkStatus{std::move(status), std::nullopt}));
  }
  static const Status* failure_of(const Item& item) {
    return item->has_value() ? nullptr : &item->error().status;
  }
  asio::awaitable<bool> put(Item item, std::size_t wire_len) {
    return to.send_boxed(std::move(item), wire_len);
  }
  // try_put queues the item at once when the queue has room; `item` is left as it was when not.
  bool try_put(Item& item, std::size_t wire_len) { return to.try_send_boxed(item, wire_len); }
  // end ends the queue's input now: the writer goes (the names it remembers with the frame).
  void end() { [[maybe_unused]] InboundWriter gone = std::move(to); }
};

// Reads the request stream into `sink`. Read and decode errors become the stream's last item,
// and are kept in `failure`: the call ends with that status, not with OK, however the
// implementation ends its responses. After the end it waits for the call to be cancelled: only
// a cancelled call ends the serving early, never a client that has finished sending.
template <class M, class Sink>
asio::awaitable<Status> pump_requests(net::grpc::ServerCall& call, Sink sink,
                                      std::optional<Status>& failure) {
  // The request read last: its storage goes back to the call for a later one.
  std::string bytes;
  for (;;) {
    // A request already received is taken without the coroutine of a waiting read.
    if (!call.try_read_into(bytes)) {
      auto reading = call.read();
      std::expected<std::optional<std::string>, Status> next = co_await std::move(reading);
      if (!next) {
        failure = next.error();
        typename Sink::Item item = Sink::failed(next.error());
        auto failing = sink.put(std::move(item), 0);
        (void)co_await std::move(failing);
        break;
      }
      if (!*next) break;  // the client ended its stream
      bytes = **std::move(next);
    }
    std::size_t wire_len = bytes.size();
    typename Sink::Item item = sink.decode(bytes);
    const Status* decode_failure = Sink::failure_of(item);
    const bool failed = decode_failure != nullptr;
    if (failed) {
      failure = *decode_failure;
      wire_len = 0;  // a failure is the stream's last item, not a message
    } else if (sink.try_put(item, wire_len)) {
      continue;
    }
    auto putting = sink.put(std::move(item), wire_len);
    if (!co_await std::move(putting)) break;  // the implementation stopped reading
    if (failed) break;
  }
  // Ended in a plain call: a moved copy of the sink here would take its room in the frame, which
  // lives as long as the call.
  sink.end();
  co_await call.until_cancelled();
  co_return Status::with(Code::Cancelled);
}

// The request pump of a call: into the implementation's queue when it gave one, else through
// its incoming channel.
template <class M>
asio::awaitable<Status> read_requests(net::grpc::ServerCall& call,
                                      rt::Sender<StreamItem<M>> to_service,
                                      std::optional<InboundWriter> to_queue,
                                      std::optional<Status>& failure) {
  if constexpr (std::is_same_v<M, Message>) {
    if (to_queue) return pump_requests<M>(call, QueueSink{*std::move(to_queue)}, failure);
  }
  return pump_requests<M>(call, ChannelSink<M>{std::move(to_service)}, failure);
}

// Writes the implementation's response stream; its status item or its end ends the call (the
// end with the request stream's failure when it had one).
template <class M>
asio::awaitable<Status> pump_responses(net::grpc::ServerCall& call,
                                       rt::Receiver<StreamItem<M>> from_service,
                                       const std::optional<Status>& request_failure) {
  // Messages already queued are written without waiting: they go out together in the write
  // loop's next flush, and a lone message goes out at once. Each is encoded and written where it
  // sits in the channel's queue, and destroyed there.
  proto::NameEncodings names;
  // An item that ends the call, or whose write must wait, and one waited for: moved out of the
  // channel into this place, so that the frame, which lives as long as the call, holds one item.
  std::optional<StreamItem<M>> item;
  for (;;) {
    const std::optional<rt::TryRecvError> none =
        rt::try_lend(from_service, [&](StreamItem<M>& queued) {
          if (queued.has_value()) {
            const EncodedBody<M> body(*queued, names);
            if (call.try_write(body)) return true;
          }
          item.emplace(std::move(queued));
          return false;
        });
    if (none) {
      if (*none == rt::TryRecvError::Closed)
        co_return request_failure.value_or(Status::with(Code::Ok));
      // A receive whose frame holds no item of its own.
      auto receiving = from_service.recv_into(item);
      (void)co_await std::move(receiving);  // false: the stream has ended, `item` left empty
      if (!item) co_return request_failure.value_or(Status::with(Code::Ok));
    }
    if (!item) continue;
    if (!item->has_value()) co_return item->error();
    {
      const EncodedBody<M> body(**item, names);
      if (!call.try_write(body)) {
        auto writing = call.write(body);
        if (!co_await std::move(writing)) co_return Status::with(Code::Cancelled);
      }
    }
    item.reset();  // written: it goes now, not when the next one comes
  }
}

// How a call's serving ends: its request pump, its response pump, or the implementation's
// abort (StreamRequest::abort), each with the status the call ends with (the abort's is fixed).
struct RequestsEnded {
  Status value;
};
struct ResponsesEnded {
  Status value;
};
struct Aborted {};

// What serving a call needs once the implementation has opened it: the response stream, where
// the request pump puts what it reads, and the implementation's abort.
template <class M>
struct OpenedCall {
  rt::Receiver<StreamItem<M>> responses;
  rt::Sender<StreamItem<M>> to_service;
  std::optional<InboundWriter> to_queue;
  rt::CancellationToken abort;
};

// Builds the call's request and asks the implementation to open it. A coroutine of its own, so
// that the request and what opening it took go with its frame, not with the frame that serves
// the call for as long as it lasts.
template <class M, class Impl, class Open>
asio::awaitable<std::expected<OpenedCall<M>, Status>> open_call(Impl& impl, const Open& open,
                                                                net::grpc::ServerCall& call) {
  auto [to_service, incoming] = rt::bounded_channel<StreamItem<M>>(kChannelSlots);
  StreamRequest<M> request{call.head().metadata, call.head().remote_address, std::move(incoming),
                           call.head().tls, &call.context()};
  request.vouch = call.connection_vouch();
  request.progress = call.connection_progress();
  request.reset = call.connection_reset();
  const rt::CancellationToken abort = request.abort;
  // A queue the implementation gives is filled by the request pump itself.
  std::optional<InboundWriter> to_queue;
  if constexpr (std::is_same_v<M, Message>) {
    if (auto queue = impl.inbound_queue()) {
      to_queue.emplace(std::move(queue->first));
      request.queued = std::move(queue->second);
      rt::Sender<StreamItem<M>> unused = std::move(to_service);  // `incoming` ends now
    }
  }
  // Operands of co_await are kept in named locals: g++ 12 mishandles class-type temporaries
  // that live across a suspension.
  auto opening = open(impl, std::move(request));
  auto responses = co_await std::move(opening);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return OpenedCall<M>{std::move(*responses), std::move(to_service), std::move(to_queue), abort};
}

// The handler of one streaming method: `open` asks the implementation for the response stream.
template <class M, class Impl, class Open>
net::grpc::MethodHandler stream_handler(std::shared_ptr<Impl> service, Open open) {
  return [service, open](net::grpc::ServerCall& call) -> asio::awaitable<Status> {
    // A new reference per call: the implementation outlives every call in progress.
    std::shared_ptr<Impl> impl = service;
    auto opening = open_call<M>(*impl, open, call);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened.error());
    // Whichever ends first ends the call; the others are cancelled before the call is finished,
    // so nothing touches the call after the handler returns. The abort is waited for as a flag,
    // with no coroutine of its own.
    std::optional<Status> request_failure;  // both pumps run on the call's strand
    auto reading = rt::named<RequestsEnded>(read_requests<M>(
        call, std::move(opened->to_service), std::move(opened->to_queue), request_failure));
    auto writing = rt::named<ResponsesEnded>(
        pump_responses<M>(call, std::move(opened->responses), request_failure));
    auto aborting = rt::named<Aborted>(opened->abort.cancelled());
    auto ended = co_await rt::select(std::move(reading), std::move(writing), std::move(aborting));
    if (std::holds_alternative<Aborted>(ended))
      co_return Status::with(Code::Unavailable, "stream closed by the data plane");
    if (auto* r = std::get_if<RequestsEnded>(&ended)) co_return std::move(r->value);
    co_return std::move(std::get<ResponsesEnded>(ended).value);
  };
}

void add_service(net::grpc::Router& router, std::string_view service_name, std::string_view path,
                 net::grpc::MethodHandler handler) {
  router.add(std::string(path), std::move(handler));
  router.add_prefix("/" + std::string(service_name) + "/",
                    [](net::grpc::ServerCall&) -> asio::awaitable<Status> {
                      co_return Status::with(Code::Unimplemented);
                    });
}

template <class M>
asio::awaitable<void> send_requests(std::shared_ptr<net::grpc::ClientCall> call,
                                    rt::Receiver<M> outgoing) {
  proto::NameEncodings names;
  // A message whose write must wait, or one waited for: moved out of the channel. The others are
  // encoded and written where they sit in the channel's queue, and destroyed there.
  std::optional<M> held;
  for (;;) {
    const std::optional<rt::TryRecvError> none = rt::try_lend(outgoing, [&](M& queued) {
      {
        const EncodedBody<M> body(queued, names);
        if (call->try_write(body)) return true;
      }
      held.emplace(std::move(queued));
      return false;
    });
    if (none) {
      if (*none == rt::TryRecvError::Closed) break;
      auto receiving = outgoing.recv_into(held);
      if (!co_await std::move(receiving)) break;
    }
    if (!held) continue;
    {
      const EncodedBody<M> body(*held, names);
      if (!call->try_write(body)) {
        auto writing = call->write(body);
        if (!co_await std::move(writing)) co_return;  // the call is over
      }
    }
    held.reset();
  }
  co_await call->writes_done();
}

template <class M>
asio::awaitable<void> receive_responses(std::shared_ptr<net::grpc::ClientCall> call,
                                        rt::Sender<StreamItem<M>> to_caller) {
  for (;;) {
    std::optional<std::string> next = co_await call->read();
    if (!next) break;
    StreamItem<M> item = decoded<M>(*next);
    if (!item) {
      // An undecodable message ends the stream with Internal and the call with it.
      (void)co_await to_caller.send(std::move(item));
      co_await call->cancel();
      co_return;
    }
    if (!co_await to_caller.send(std::move(item))) {
      co_await call->cancel();  // nobody reads any more
      co_return;
    }
  }
  Status status = co_await call->finish();
  if (!status.ok()) {
    StreamItem<M> failure = std::unexpected(std::move(status));
    (void)co_await to_caller.send(std::move(failure));
  }
}

// Reads a link's response stream straight into its budgeted inbound queue: each message at its
// size on the wire, then the call's failure as the queue's last item. While the queue holds its
// budget the call is not read, so its flow-control window stays shut; once the link has closed
// the queue, the call is cancelled.
asio::awaitable<void> receive_into_link(std::shared_ptr<net::grpc::ClientCall> call,
                                        InboundWriter to_link) {
  proto::NameMemo names;
  // The response read last: its storage goes back to the call for a later one.
  std::string bytes;
  for (;;) {
    // A response already received is taken without the coroutine of a waiting read.
    if (!call->try_read_into(bytes)) {
      auto reading = call->read();
      std::optional<std::string> next = co_await std::move(reading);
      if (!next) break;
      bytes = *std::move(next);
    }
    const std::size_t wire_len = bytes.size();
    BoxedInbound item = decoded_boxed(bytes, names);
    if (!item->has_value()) {
      // An undecodable message ends the stream with Internal and the call with it.
      auto failing = to_link.send_boxed(std::move(item), 0);
      (void)co_await std::move(failing);
      co_await call->cancel();
      co_return;
    }
    if (to_link.try_send_boxed(item, wire_len)) continue;  // room at once: no wait to set up
    auto sending = to_link.send_boxed(std::move(item), wire_len);
    if (!co_await std::move(sending)) {
      co_await call->cancel();  // nobody reads any more
      co_return;
    }
  }
  Status status = co_await call->finish();
  if (!status.ok()) {
    auto failing = to_link.send(std::unexpected(LinkStatus{std::move(status), std::nullopt}), 0);
    (void)co_await std::move(failing);
  }
}

// Starts the request pump of a started call: the request stream from `outgoing`. The pumps of
// a call end with it: the caller closing its request stream or dropping the response stream
// ends it, and so does the end of its connection. Their owner joins them; they run on the
// strand of the call's connection, so that each read and write of the call is made in place.
template <class M>
std::shared_ptr<net::grpc::ClientCall> start_request_pump(net::grpc::ClientCall started,
                                                          rt::Receiver<M> outgoing,
                                                          rt::Owner pumps) {
  auto call = std::make_shared<net::grpc::ClientCall>(std::move(started));
  pumps.spawn(rt::run_on(call->executor(), send_requests<M>(call, std::move(outgoing))),
              "stream request pump");
  return call;
}

// Runs the two pumps of a started call: the request stream from `outgoing`, the responses to
// the stream returned.
template <class M>
asio::awaitable<StreamResponse<M>> pump_call(net::grpc::ClientCall started,
                                             rt::Receiver<M> outgoing, rt::Owner pumps) {
  auto call = start_request_pump<M>(std::move(started), std::move(outgoing), pumps);
  const auto ex = call->executor();
  // The response head is not awaited here: a server may send it only with its first message,
  // which may wait for ours. A call the server refuses ends the incoming stream with its status.
  auto [to_caller, incoming] = rt::bounded_channel<StreamItem<M>>(kChannelSlots);
  pumps.spawn(rt::run_on(ex, receive_responses<M>(call, std::move(to_caller))),
              "stream response pump");
  co_return StreamResponse<M>{std::move(incoming)};
}

template <class M>
asio::awaitable<std::expected<StreamResponse<M>, Status>> open_stream(net::grpc::Channel& channel,
                                                                      std::string_view path,
                                                                      rt::Receiver<M> outgoing,
                                                                      rt::Owner pumps) {
  if (!channel.ready()) {
    auto failure = channel.failure();
    co_return std::unexpected(Status::with(
        Code::Unknown,
        "Service was not ready: " + (failure ? failure->text() : std::string("not connected"))));
  }
  std::string method_path(path);
  auto started = co_await channel.start(method_path);
  if (!started) co_return std::unexpected(started.error());
  auto pumping = pump_call<M>(std::move(*started), std::move(outgoing), pumps);
  co_return co_await std::move(pumping);
}

}  // namespace

DataPlaneServiceServer::DataPlaneServiceServer(std::shared_ptr<DataPlaneService> service)
    : service_(std::move(service)) {}

void DataPlaneServiceServer::add_to(net::grpc::Router& router) const {
  add_service(router, kDataPlaneServiceName, kOpenChannelPath,
              stream_handler<Message>(service_, [](DataPlaneService& s, OpenChannelRequest&& r) {
                return s.open_channel(std::move(r));
              }));
}

ControllerServiceServer::ControllerServiceServer(std::shared_ptr<ControllerService> service)
    : service_(std::move(service)) {}

void ControllerServiceServer::add_to(net::grpc::Router& router) const {
  add_service(router, kControllerServiceName, kOpenControlChannelPath,
              stream_handler<control::ControlMessage>(
                  service_, [](ControllerService& s, OpenControlChannelRequest&& r) {
                    return s.open_control_channel(std::move(r));
                  }));
}

DataPlaneServiceClient::DataPlaneServiceClient(net::grpc::Channel channel)
    : channel_(std::move(channel)) {}

asio::awaitable<std::expected<OpenChannelResponse, Status>> DataPlaneServiceClient::open_channel(
    rt::Receiver<Message> outgoing, rt::Owner pumps) {
  return open_stream<Message>(channel_, kOpenChannelPath, std::move(outgoing), pumps);
}

void DataPlaneServiceClient::open_channel_on(net::grpc::ClientCall call,
                                             rt::Receiver<Message> outgoing, InboundWriter to_link,
                                             rt::Owner pumps) {
  auto shared = start_request_pump<Message>(std::move(call), std::move(outgoing), pumps);
  const auto ex = shared->executor();
  // The response head is not awaited: a server may send it only with its first message.
  pumps.spawn(rt::run_on(ex, receive_into_link(std::move(shared), std::move(to_link))),
              "stream response pump");
}

ControllerServiceClient::ControllerServiceClient(net::grpc::Channel channel)
    : channel_(std::move(channel)) {}

asio::awaitable<std::expected<OpenControlChannelResponse, Status>>
ControllerServiceClient::open_control_channel(rt::Receiver<control::ControlMessage> outgoing,
                                              rt::Owner pumps) {
  return open_stream<control::ControlMessage>(channel_, kOpenControlChannelPath,
                                              std::move(outgoing), pumps);
}

}  // namespace parlanx::fabric::datapath
