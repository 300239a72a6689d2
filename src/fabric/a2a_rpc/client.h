#pragma once
// KovaRpcTransport: the A2A client over KOVARPC. Every operation is one call of service
// "lf.a2a.v1.A2AService" on one RpcChannel to the remote agent, named by the method table
// (a2a/methods.h), with the protobuf request as payload and the service parameters as
// metadata; failures come back as A2A errors. The streaming methods give an event stream whose
// call starts at its first next().
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "a2a/methods.h"
#include "fabric/proto/messages.h"
#include "fabric/rpc/channel.h"
#include "rt/clock.h"

namespace google::protobuf {
class Message;
}

namespace parlanx::fabric::a2a_rpc {

/// Service parameters: a name and its values.
using ServiceParams = std::map<std::string, std::vector<std::string>>;

/// service_params_to_metadata: values joined with ", "; nullopt when there are none.
std::optional<proto::MetadataMap> service_params_to_metadata(const ServiceParams& params);

class KovaRpcTransport {
 public:
  /// `timeout`, when set, is the deadline of each call (set-up, sending and the replies);
  /// unset, the channel's own default applies.
  explicit KovaRpcTransport(rpc::RpcChannel channel,
                            std::optional<rt::Duration> timeout = std::nullopt)
      : channel_(std::move(channel)), timeout_(timeout) {}

  /// call<M> runs the unary method M. The request and the parameters are encoded before it
  /// returns, so they need not outlive the await. A reply that does not decode as the
  /// method's response is -32603 "invalid {response} payload: failed to decode Protobuf
  /// message"; a SendMessageResponse holding neither a task nor a message is -32603 "empty
  /// SendMessageResponse payload"; nothing of the reply is read for a method without a
  /// response (DeleteTaskPushNotificationConfig).
  template <a2a::A2aMethod M>
  boost::asio::awaitable<a2a::A2aServerResult<a2a::ResponseOf<M>>> call(
      const ServiceParams& params, const a2a::RequestOf<M>& request) const {
    static_assert(!a2a::method_info(M).streaming, "a streaming method is opened, not called");
    return typed_reply<M>(send(M, request, params));
  }

  /// call runs the unary method `method` with `request`, of the method's request class, and
  /// reads the answer into `reply`, of its response class (null: the reply is not read). As
  /// call<M>, but `reply` must outlive the await.
  boost::asio::awaitable<a2a::A2aServerResult<void>> call(a2a::A2aMethod method,
                                                          const google::protobuf::Message& request,
                                                          google::protobuf::Message* reply,
                                                          const ServiceParams& params) const;

  /// open<M> gives the events of the streaming method M; each event that holds no payload is
  /// -32603 "empty StreamResponse payload".
  template <a2a::A2aMethod M>
  std::unique_ptr<a2a::A2aEventStream> open(const ServiceParams& params,
                                            const a2a::RequestOf<M>& request) const {
    static_assert(a2a::method_info(M).streaming, "a unary method is called, not opened");
    return open_stream(M, request, params);
  }

  /// release sends nothing.
  a2a::A2aServerResult<void> release() const { return {}; }

 private:
  using Sent = boost::asio::awaitable<a2a::A2aServerResult<proto::Bytes>>;

  /// send starts one unary call; its reply's bytes, or the call's error as an A2A error.
  Sent send(a2a::A2aMethod method, const google::protobuf::Message& request,
            const ServiceParams& params) const;
  /// decode_reply reads `bytes` into `reply`, as call<M> says.
  static a2a::A2aServerResult<void> decode_reply(const proto::Bytes& bytes,
                                                 google::protobuf::Message& reply);
  std::unique_ptr<a2a::A2aEventStream> open_stream(a2a::A2aMethod method,
                                                   const google::protobuf::Message& request,
                                                   const ServiceParams& params) const;

  template <a2a::A2aMethod M>
  static boost::asio::awaitable<a2a::A2aServerResult<a2a::ResponseOf<M>>> typed_reply(Sent sent) {
    auto bytes = co_await std::move(sent);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if constexpr (std::is_void_v<a2a::ResponseOf<M>>) {
      co_return a2a::A2aServerResult<void>{};
    } else {
      a2a::ResponseOf<M> reply;
      if (auto read = decode_reply(*bytes, reply); !read) co_return std::unexpected(read.error());
      co_return reply;
    }
  }

  rpc::RpcChannel channel_;
  std::optional<rt::Duration> timeout_;
};

}  // namespace parlanx::fabric::a2a_rpc
