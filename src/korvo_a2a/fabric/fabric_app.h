#pragma once
// The fabric app of an agent identity: an application of a fabric service that signs its tokens
// with the agent's key and checks received ones against the member allow-list.
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/service/app.h"
#include "fabric/service/error.h"
#include "korvo_identity/identity.h"

namespace parlanx::fabric::service {
class Service;
}

namespace parlanx::korvo_a2a::fabric {

/// create_fabric_app creates the agent's app named `name` on `service`, with the identity's
/// token provider and verifier (korvo_identity::fabric_auth_configs); the error is the
/// bindings layer's (an unusable provider or verifier, or the service's refusal).
boost::asio::awaitable<std::expected<::parlanx::fabric::service::App::Created,
                                     ::parlanx::fabric::service::BindingsError>>
create_fabric_app(std::shared_ptr<::parlanx::fabric::service::Service> service,
                  ::parlanx::fabric::proto::Name name,
                  const korvo_identity::AgentIdentity& identity);

}  // namespace parlanx::korvo_a2a::fabric
