/*
 * Carries A2A method calls over an RPC channel with Protobuf-encoded payloads. For a single reply,
 * call goes through send, which encodes the request at once, and read_into then decodes what comes
 * back. For a streaming method, open_stream returns an event stream that decodes one
 * StreamResponse for each item it takes from the channel. Service parameters travel as call
 * metadata. Channel errors are mapped to A2A errors, and replies that are undecodable or empty
 * become Internal errors.
 */
#include "fabric/a2a_rpc/client.h"

#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "a2a/proto/a2a.pb.h"
#include "fabric/a2a_rpc/error_map.h"

namespace parlanx::fabric::a2a_rpc {

namespace asio = boost::asio;
namespace gp = google::protobuf;
using a2a::A2aErrorKind;
using a2a::A2aServerError;
using a2a::A2aServerResult;

namespace {

proto::Bytes encode_request(const gp::Message& m) {
  proto::Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), int(out.size()));
  return out;
}

// A reply whose "payload" oneof (SendMessageResponse, StreamResponse) holds nothing answers
// nothing.
bool payload_missing(const gp::Message& m) {
  // The oneof is looked up by name, so this works on any message type. A type without a "payload"
  // oneof is never reported as missing one, and an empty message of that type is a valid reply.
  const gp::OneofDescriptor* payload = m.GetDescriptor()->FindOneofByName("payload");
  return payload != nullptr && !m.GetReflection()->HasOneof(m, payload);
}

// read_reply: `payload` as `reply`, or -32603 "invalid {type} payload: ...", or "empty {type}
// payload" for a reply that answers nothing.
A2aServerResult<void> read_reply(const proto::Bytes& payload, gp::Message& reply) {
  const std::string type(reply.GetDescriptor()->name());
  // A failed parse can leave reply partly filled, so its contents count only when this function
  // returns success.
  if (!reply.ParseFromArray(payload.data(), int(payload.size())))
    return std::unexpected(A2aServerError{
        A2aErrorKind::Internal, "invalid " + type + " payload: failed to decode Protobuf message"});
  if (payload_missing(reply))
    return std::unexpected(A2aServerError{A2aErrorKind::Internal, "empty " + type + " payload"});
  return {};
}

// Taken by value: the call may first run after its caller's arguments are gone.
asio::awaitable<A2aServerResult<proto::Bytes>> unary_call(
    rpc::RpcChannel channel, std::string method, proto::Bytes payload,
    std::optional<rt::Duration> timeout, std::optional<proto::MetadataMap> metadata) {
  auto calling = channel.unary_call(std::string(a2a::kA2aServiceName), std::move(method),
                                    std::move(payload), timeout, std::move(metadata));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(rpc_error_to_a2a_error(reply.error()));
  co_return std::move(*reply);
}

// reply is a bare pointer kept across the await, so the message must outlive the returned
// awaitable. A null reply means the caller wants no body: the bytes are dropped undecoded, and
// even an empty payload is a success.
asio::awaitable<A2aServerResult<void>> read_into(
    asio::awaitable<A2aServerResult<proto::Bytes>> sent, gp::Message* reply) {
  auto bytes = co_await std::move(sent);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (reply == nullptr) co_return A2aServerResult<void>{};
  co_return read_reply(*bytes, *reply);
}

// The event stream of a streaming method: its call starts at the first next().
class CallEventStream final : public a2a::A2aEventStream {
 public:
  CallEventStream(rpc::RpcChannel channel, std::string method, proto::Bytes payload,
                  std::optional<rt::Duration> timeout, std::optional<proto::MetadataMap> metadata)
      : channel_(std::move(channel)),
        method_(std::move(method)),
        payload_(std::move(payload)),
        timeout_(timeout),
        metadata_(std::move(metadata)) {}

  asio::awaitable<std::optional<A2aServerResult<a2a::pb::StreamResponse>>> next() override {
    if (finished_) co_return std::nullopt;
    // Opening the call moves payload_ and metadata_ out of the object, so it can happen only once.
    if (!call_)
      call_.emplace(channel_.streaming_call(std::string(a2a::kA2aServiceName), method_,
                                            std::move(payload_), timeout_, std::move(metadata_)));
    auto taking = call_->next();
    auto item = co_await std::move(taking);
    if (!item) {
      // Set along with the reset below, because an empty call_ alone would make a later next()
      // open the call again with the moved-out payload.
      finished_ = true;
      call_.reset();
      co_return std::nullopt;
    }
    // An error is handed on as an item and does not end the stream: finished_ stays false, and a
    // later next() asks the same call for more. An event that cannot be read is treated likewise.
    if (!*item)
      co_return A2aServerResult<a2a::pb::StreamResponse>(
          std::unexpected(rpc_error_to_a2a_error(item->error())));
    a2a::pb::StreamResponse event;
    if (auto read = read_reply((*item)->payload, event); !read)
      co_return A2aServerResult<a2a::pb::StreamResponse>(std::unexpected(read.error()));
    co_return event;
  }

 private:
  rpc::RpcChannel channel_;
  std::string method_;
  proto::Bytes payload_;
  std::optional<rt::Duration> timeout_;
  std::optional<proto::MetadataMap> metadata_;
  // Empty both before the first next() and after the end; finished_ tells the two apart.
  std::optional<rpc::RpcCallStream> call_;
  bool finished_ = false;
};

}  // namespace

std::optional<proto::MetadataMap> service_params_to_metadata(const ServiceParams& params) {
  // No parameters means no metadata at all, not an empty map.
  if (params.empty()) return std::nullopt;
  proto::MetadataMap m;
  for (const auto& [name, values] : params) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The values "a" and "b" become "a, b"; a name with no values is still sent, with an empty
      // string.
      if (i) joined += ", ";
      joined += values[i];
    }
    m.insert_or_assign(name, std::move(joined));
  }
  return m;
}

// This is no coroutine: request and params are encoded before it returns, so neither has to
// outlive the call, even if the awaitable first runs much later.
KovaRpcTransport::Sent KovaRpcTransport::send(a2a::A2aMethod method, const gp::Message& request,
                                              const ServiceParams& params) const {
  return unary_call(channel_, std::string(a2a::method_name(method)), encode_request(request),
                    timeout_, service_params_to_metadata(params));
}

A2aServerResult<void> KovaRpcTransport::decode_reply(const proto::Bytes& bytes,
                                                     gp::Message& reply) {
  return read_reply(bytes, reply);
}

asio::awaitable<A2aServerResult<void>> KovaRpcTransport::call(a2a::A2aMethod method,
                                                              const gp::Message& request,
                                                              gp::Message* reply,
                                                              const ServiceParams& params) const {
  // Only reply is still referred to once this returns; request and params have been consumed by
  // send.
  return read_into(send(method, request, params), reply);
}

std::unique_ptr<a2a::A2aEventStream> KovaRpcTransport::open_stream(
    a2a::A2aMethod method, const gp::Message& request, const ServiceParams& params) const {
  // The stream gets its own channel object, encoded request and metadata, so it keeps no reference
  // to this transport or to the arguments.
  return std::make_unique<CallEventStream>(channel_, std::string(a2a::method_name(method)),
                                           encode_request(request), timeout_,
                                           service_params_to_metadata(params));
}

}  // namespace parlanx::fabric::a2a_rpc
