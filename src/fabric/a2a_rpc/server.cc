/*
 * Serves the rows of the A2A method table through an RpcServer. At registration the streaming flag
 * of a row picks one of two handler templates, and both follow the same path: parse the payload,
 * build the call information from the metadata, await the operation, then encode its answer or map
 * its error to a status. A streaming operation answers with an event stream, which is wrapped so
 * that events are converted one at a time as the RPC side pulls them.
 */
#include "fabric/a2a_rpc/server.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "a2a/methods.h"
#include "a2a/proto/a2a.pb.h"
#include "common/text.h"
#include "fabric/a2a_rpc/error_map.h"

namespace parlanx::fabric::a2a_rpc {

namespace asio = boost::asio;
using a2a::A2aMethod;

namespace {

constexpr std::string_view kDecodeFailure = "failed to decode Protobuf message";

// decode_request_payload: the payload as `Req`, or InvalidArgument "invalid {label} payload: {}"
// where the label is the request's message name.
template <class Req>
rpc::RpcResult<Req> decode_request_payload(const proto::Bytes& payload) {
  Req request;
  // For a message without required fields an empty payload parses successfully and leaves the
  // fields at their defaults, so it is not rejected here.
  if (!request.ParseFromArray(payload.data(), int(payload.size())))
    return std::unexpected(rpc::RpcError::rpc(rpc::RpcCode::InvalidArgument,
                                              "invalid " + std::string(Req::descriptor()->name()) +
                                                  " payload: " + std::string(kDecodeFailure)));
  return request;
}

template <class Msg>
proto::Bytes encode_message(const Msg& m) {
  proto::Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), int(out.size()));
  return out;
}

// The call information a method hands its operation: the agent card is asked without the
// call's metadata.
a2a::A2aCallInfo call_info_for(A2aMethod method, const proto::MetadataMap& metadata) {
  // An empty map still yields the fabric binding name, so the handler can tell the transport even
  // though it sees no parameters.
  if (method == A2aMethod::GetExtendedAgentCard) return call_info_from_metadata({});
  return call_info_from_metadata(metadata);
}

// a2a_unary_handler: decode, call the operation with the call information, encode (one byte
// 0x00 for an operation without an answer) or map the error.
template <class Row>
rpc::UnaryHandler a2a_unary_handler(std::shared_ptr<a2a::A2aRequestHandler> handler) {
  return [handler = std::move(handler)](
             proto::Bytes payload,
             rpc::RpcContext context) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
    // A coroutine lambda reaches its captures through the closure object, not through its own
    // frame. Copying the pointer into the frame keeps the handler alive if the closure goes away
    // while the call is suspended; the closure must still exist when the body first runs.
    auto keep = handler;  // the call's own reference
    auto decoded = decode_request_payload<typename Row::Request>(payload);
    // The parsed request holds its own data, so the raw bytes are no longer needed during the
    // await that follows.
    payload = {};
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto call = call_info_for(Row::kMethod, context.metadata);
    auto calling = a2a::call_handler<Row>(*keep, std::move(*decoded), std::move(call));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(a2a_error_to_status(answer.error()));
    // The branch has to be chosen at compile time, because a void Response leaves no message to
    // encode. The transport in client.h does not read the reply of such a method.
    if constexpr (std::is_void_v<typename Row::Response>) {
      co_return proto::Bytes{0x00};
    } else {
      co_return encode_message(*answer);
    }
  };
}

// Relays an operation's event stream item by item, mapped for the response sender.
class MappedStream final : public rpc::ResponseStream {
 public:
  explicit MappedStream(std::unique_ptr<a2a::A2aEventStream> events) : events_(std::move(events)) {}
  asio::awaitable<std::optional<rpc::RpcResult<proto::Bytes>>> next() override {
    auto taking = events_->next();
    auto item = co_await std::move(taking);
    // The outer optional tells the end of the stream from a failed item: nullopt ends it, while an
    // error travels on as a status. Nothing here stops after an error, so a further next() asks
    // the source again.
    if (!item) co_return std::nullopt;
    co_return stream_item_to_payload(std::move(*item));
  }

 private:
  std::unique_ptr<a2a::A2aEventStream> events_;
};

// a2a_stream_handler: decode, open the operation's event stream, relay it.
template <class Row>
rpc::StreamHandler a2a_stream_handler(std::shared_ptr<a2a::A2aRequestHandler> handler) {
  return [handler = std::move(handler)](proto::Bytes payload, rpc::RpcContext context)
             -> asio::awaitable<rpc::RpcResult<std::unique_ptr<rpc::ResponseStream>>> {
    auto keep = handler;
    auto decoded = decode_request_payload<typename Row::Request>(payload);
    payload = {};
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto call = call_info_for(Row::kMethod, context.metadata);
    auto opening = a2a::call_handler<Row>(*keep, std::move(*decoded), std::move(call));
    auto events = co_await std::move(opening);
    // A failure to open ends the call before any stream exists; failures after this point arrive
    // as items of the stream. The local reference to the handler ends with this coroutine, so the
    // event stream must itself hold whatever it needs.
    if (!events) co_return std::unexpected(a2a_error_to_status(events.error()));
    co_return std::unique_ptr<rpc::ResponseStream>(
        std::make_unique<MappedStream>(std::move(*events)));
  };
}

}  // namespace

a2a::A2aCallInfo call_info_from_metadata(const proto::MetadataMap& metadata) {
  a2a::A2aCallInfo call;
  call.binding = std::string(kFabricBindingName);
  call.params.reserve(metadata.size());
  for (const auto& [name, value] : metadata)
    call.params.emplace_back(common::text::to_ascii_lower(name), value);
  // Sorting has to follow the lower-casing, which can change the order: "B" sorts before "a", but
  // "b" after it. Names that differ only in letter case stay as separate entries.
  std::sort(call.params.begin(), call.params.end());
  return call;
}

void register_a2a_service(std::shared_ptr<a2a::A2aRequestHandler> handler, rpc::RpcServer& server) {
  const std::string service(a2a::kA2aServiceName);
  // The row is passed for its type alone, so the handler template is instantiated with that row's
  // request and response classes. The handler pointer is copied rather than moved, since later
  // rows need it too.
  a2a::for_each_method([&](auto row) {
    using Row = decltype(row);
    if constexpr (Row::kStreaming) {
      server.register_unary_stream(service, std::string(Row::kName),
                                   a2a_stream_handler<Row>(handler));
    } else {
      server.register_unary(service, std::string(Row::kName), a2a_unary_handler<Row>(handler));
    }
  });
}

}  // namespace parlanx::fabric::a2a_rpc
