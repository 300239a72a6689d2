/*
 * Creates a fabric app by deriving a token provider and verifier from the agent identity and
 * passing them to the bindings layer, whose result is returned unchanged.
 */
#include "korvo_a2a/fabric/fabric_app.h"

#include "fabric/service/bindings.h"
#include "korvo_identity/fabric_auth.h"

namespace parlanx::korvo_a2a::fabric {

namespace service = ::parlanx::fabric::service;

boost::asio::awaitable<std::expected<service::App::Created, service::BindingsError>>
create_fabric_app(std::shared_ptr<service::Service> service, ::parlanx::fabric::proto::Name name,
                  const korvo_identity::AgentIdentity& identity) {
  // The coroutine body starts only when awaited, so the referenced identity must still be alive
  // then.
  auto configs = korvo_identity::fabric_auth_configs(identity);
  auto creating =
      service::create_app_with_auth(std::move(service), std::move(name),
                                    std::move(configs.provider), std::move(configs.verifier));
  co_return co_await std::move(creating);
}

}  // namespace parlanx::korvo_a2a::fabric
