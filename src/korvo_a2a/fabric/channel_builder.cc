/*
 * Builds an A2A channel whose calls travel over KOVARPC to a peer known by its fabric name. build
 * wraps an RPC channel in a transport and gives it to A2AChannel together with the context and the
 * policy. For each call the transport converts the parameters, awaits the client and turns a
 * failure into an A2aError, so callers meet a single error type.
 */
#include "korvo_a2a/fabric/channel_builder.h"

#include <google/protobuf/message.h>

#include "fabric/a2a_rpc/client.h"
#include "fabric/rpc/channel.h"
#include "fabric/service/app.h"
#include "fabric/service/rpc_app.h"

namespace parlanx::korvo_a2a::fabric {

namespace asio = boost::asio;
namespace gp = google::protobuf;
namespace a2a_rpc = ::parlanx::fabric::a2a_rpc;
namespace rpc = ::parlanx::fabric::rpc;
namespace service = ::parlanx::fabric::service;

namespace {

// Whatever its kind, the error becomes a Protocol case. The initialiser is positional (code,
// message, details, unanswered), so reordering those fields in the struct would break it.
A2aError to_a2a_error(a2a::A2aServerError e) {
  return A2aError{A2aError::Protocol{a2a::jsonrpc_code(e.kind), std::move(e.message), std::nullopt,
                                     e.unanswered}};
}

// The call parameters as KOVARPC service parameters: a name given twice keeps both values.
a2a_rpc::ServiceParams to_service_params(const CallParams& params) {
  a2a_rpc::ServiceParams out;
  // The entries ("k", "a") and ("k", "b") end as one key "k" holding a, then b; plain assignment
  // would keep only b.
  for (const auto& [name, value] : params) out[name].push_back(value);
  return out;
}

// The A2A client over KOVARPC as the channel's transport: the method names the call, the
// request and the response are the method's own classes.
class KovaTransport final : public A2aTransport {
 public:
  KovaTransport(rpc::RpcChannel channel, std::optional<rt::Duration> timeout)
      : client_(std::move(channel), timeout) {}

  asio::awaitable<A2aResult<void>> call(a2a::A2aMethod method, const gp::Message& request,
                                        gp::Message& response, const CallParams& params) override {
    // The request goes by reference and the response by address, so the caller must keep both
    // alive until the call completes.
    auto calling = client_.call(method, request, &response, to_service_params(params));
    auto result = co_await std::move(calling);
    if (!result) co_return std::unexpected(to_a2a_error(std::move(result.error())));
    co_return A2aResult<void>{};
  }

  asio::awaitable<A2aResult<void>> close() override {
    // A plain call with nothing to await; this is a coroutine only to fit the transport interface.
    auto released = client_.release();
    if (!released) co_return std::unexpected(to_a2a_error(std::move(released.error())));
    co_return A2aResult<void>{};
  }

 private:
  a2a_rpc::KovaRpcTransport client_;
};

}  // namespace

A2AChannel A2AChannelBuilder::build() && {
  auto channel = rpc::RpcChannel::create(std::make_shared<service::AppRpc>(app, kKovaInvitationRetries),
                                         ::parlanx::fabric::proto::Name(remote), connection_id);
  auto transport = std::make_unique<KovaTransport>(std::move(channel), call_timeout);
  // The builder still holds its own reference after the line above, and gives it up here. The
  // context and policy are moved out next, so a builder serves for one build.
  app.reset();
  return A2AChannel(std::move(context), std::move(transport), std::move(policy));
}

}  // namespace parlanx::korvo_a2a::fabric
