#pragma once
// What the service tests share: an io_context on its own thread, a throw-away PKI, application
// identities over one shared secret, and a point-to-point session role whose peer is known from
// the start (the sessions' own roles are not what these tests are about).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fabric/auth/auth_provider.h"
#include "fabric/proto/messages.h"
#include "fabric/service/service.h"
#include "fabric/session/controller_sender.h"
#include "fabric/session/processing_loop.h"
#include "fabric/session/session.h"
#include "net_test_util.h"
#include "transport_test_util.h"

namespace parlanx::fabric::service::testing {

inline proto::Name agent(std::string_view name) {
  return proto::Name::with_id(proto::Name::from_strings("org", "ns", name), 1);
}

/// eventually polls `ready` every 10 ms for up to 10 s.
inline bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

/// KnownPeerRole: a point-to-point role that adds its destination as the one participant and
/// hands every command to the session core.
class KnownPeerRole final : public session::RoleHandler {
 public:
  KnownPeerRole(const session::SessionSettings& s, session::Session core)
      : sender_(session::make_controller_sender(s)), core_(std::move(core)), peer_(s.destination) {}
  boost::asio::awaitable<session::SessionResult<void>> init() override {
    auto r = core_.add_participant(
        proto::Participant{peer_, proto::ParticipantSettings{true, true}, {}});
    if (!r) co_return std::unexpected(r.error());
    co_return session::SessionResult<void>{};
  }
  bool is_draining() const override { return core_.draining(); }
  boost::asio::awaitable<session::SessionResult<session::SessionOutputBatch>> on_message(
      session::SessionMessage&& command) override {
    co_return core_.on_message(std::move(command));
  }
  std::vector<proto::Participant> participants() const override { return {}; }
  bool drain_completed() const override { return core_.halves_drained(); }
  boost::asio::awaitable<session::SessionResult<void>> on_shutdown() override {
    core_.close();
    co_return session::SessionResult<void>{};
  }
  session::ControllerSender& controller_sender() override { return sender_; }

 private:
  session::ControllerSender sender_;
  session::Session core_;
  proto::Name peer_;
};

inline session::LayerOptions known_peer_roles() {
  session::LayerOptions options;
  auto role = [](session::SessionSettings s,
                 session::Session core) -> std::unique_ptr<session::RoleHandler> {
    return std::make_unique<KnownPeerRole>(s, std::move(core));
  };
  options.roles = session::RoleFactories{role, role};
  return options;
}

/// app_auth: a provider and verifier over one shared secret, as `id`.
inline auth::AppAuth app_auth(net::testing::IoThread& io, const std::string& id) {
  const std::string secret = "a shared secret of the test applications, long enough";
  auto prepared =
      io.run(auth::prepare_app_auth(io.executor(), auth::identity::SharedSecret{id, secret},
                                    auth::identity::SharedSecret{id, secret}));
  if (!prepared) {
    ADD_FAILURE() << prepared.error().text();
    std::abort();
  }
  return *prepared;
}

/// create_app: an application of `service` named `name`.
inline App::Created create_app(net::testing::IoThread& io, Service& service,
                               const proto::Name& name, session::LayerOptions options = {}) {
  auth::AppAuth a = app_auth(io, name.to_string());
  auto created = io.run([&]() -> boost::asio::awaitable<std::optional<App::Created>> {
    auto c =
        service.create_app(name, a.provider, a.verifier, session::SessionDirection::Bidirectional,
                           std::nullopt, std::move(options));
    if (!c) {
      ADD_FAILURE() << render_with_causes(c.error());
      co_return std::nullopt;
    }
    co_return std::move(*c);
  }());
  if (!created) std::abort();
  return std::move(*created);
}

/// Service runs and checks: each op awaited on `io`.
inline ServiceResult<void> run_op(net::testing::IoThread& io,
                                  boost::asio::awaitable<ServiceResult<void>> op) {
  return io.run(std::move(op));
}

}  // namespace parlanx::fabric::service::testing
