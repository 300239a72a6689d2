#include "korvo_a2a/fabric/channel_builder.h"

#include <map>
#include <string>
#include <vector>

#include "fabric/a2a_rpc/client.h"
#include "fabric/rpc/channel.h"
#include "fabric/service/bindings.h"
#include "fabric/service/rpc_app.h"
#include "korvo_a2a/proto/a2a.pb.h"

namespace parlanx::korvo_a2a::fabric {

namespace asio = boost::asio;
namespace gp = google::protobuf;
namespace a2a_rpc = ::parlanx::fabric::a2a_rpc;
namespace rpc = ::parlanx::fabric::rpc;
namespace service = ::parlanx::fabric::service;

namespace {

A2aError to_a2a_error(a2a_rpc::A2aRpcError e) {
  return A2aError{A2aError::Protocol{e.code, std::move(e.message), std::move(e.data)}};
}

// The call parameters as KOVARPC service parameters: a name given twice keeps both values.
a2a_rpc::ServiceParams to_service_params(const CallParams& params) {
  a2a_rpc::ServiceParams out;
  for (const auto& [name, value] : params) out[name].push_back(value);
  return out;
}

// One typed call: the request as the method's own class, the reply copied into `response`.
template <class Req, class Resp, class Call>
asio::awaitable<A2aResult<void>> typed(const gp::Message& request, gp::Message& response,
                                       Call call) {
  const auto* typed_request = dynamic_cast<const Req*>(&request);
  auto* typed_response = dynamic_cast<Resp*>(&response);
  if (!typed_request || !typed_response)
    co_return std::unexpected(A2aError::internal("A2A call with messages of the wrong type"));
  auto calling = call(*typed_request);
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(to_a2a_error(std::move(result.error())));
  typed_response->Swap(&*result);
  co_return A2aResult<void>{};
}

// The A2A client over KOVARPC as the channel's transport.
class KovaTransport final : public A2aTransport {
 public:
  explicit KovaTransport(rpc::RpcChannel channel) : client_(std::move(channel)) {}

  asio::awaitable<A2aResult<void>> call(A2aMethod method, const gp::Message& request,
                                        gp::Message& response, const CallParams& params) override {
    const auto service_params = to_service_params(params);
    const auto& c = client_;
    switch (method) {
      case A2aMethod::SendMessage: {
        auto calling = typed<pb::SendMessageRequest, pb::SendMessageResponse>(
            request, response,
            [&](const pb::SendMessageRequest& r) { return c.send_message(service_params, r); });
        co_return co_await std::move(calling);
      }
      case A2aMethod::GetTask: {
        auto calling = typed<pb::GetTaskRequest, pb::Task>(
            request, response,
            [&](const pb::GetTaskRequest& r) { return c.get_task(service_params, r); });
        co_return co_await std::move(calling);
      }
      case A2aMethod::ListTasks: {
        auto calling = typed<pb::ListTasksRequest, pb::ListTasksResponse>(
            request, response,
            [&](const pb::ListTasksRequest& r) { return c.list_tasks(service_params, r); });
        co_return co_await std::move(calling);
      }
      case A2aMethod::CancelTask: {
        auto calling = typed<pb::CancelTaskRequest, pb::Task>(
            request, response,
            [&](const pb::CancelTaskRequest& r) { return c.cancel_task(service_params, r); });
        co_return co_await std::move(calling);
      }
      case A2aMethod::GetExtendedAgentCard: {
        auto calling = typed<pb::GetExtendedAgentCardRequest, pb::AgentCard>(
            request, response, [&](const pb::GetExtendedAgentCardRequest& r) {
              return c.get_extended_agent_card(service_params, r);
            });
        co_return co_await std::move(calling);
      }
    }
    co_return std::unexpected(A2aError::internal("unknown A2A method"));
  }

  asio::awaitable<A2aResult<void>> close() override {
    auto released = client_.release();
    if (!released) co_return std::unexpected(to_a2a_error(std::move(released.error())));
    co_return A2aResult<void>{};
  }

 private:
  a2a_rpc::KovaRpcTransport client_;
};

}  // namespace

A2AChannel A2AChannelBuilder::build() && {
  auto channel = rpc::RpcChannel::create(std::make_shared<service::AppRpc>(app->app()),
                                         ::parlanx::fabric::proto::Name(remote), connection_id);
  auto transport = std::make_unique<KovaTransport>(std::move(channel));
  app.reset();
  return A2AChannel(std::move(context), std::move(transport), std::move(policy));
}

}  // namespace parlanx::korvo_a2a::fabric
