#pragma once
// SessionBuilder: turns the inputs of one new session into a running session: its command
// channel, its Session core (with the outbound sequence restored from the store), its role on
// a SessionSettings copy, one processing-loop task, and the SessionController handle.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/session/processing_loop.h"
#include "fabric/session/session_controller.h"

namespace parlanx::fabric::session {

/// Spawner starts a session's processing task in the session layer's join set (without one, the
/// join set of the builder's timer environment owns it).
using Spawner = std::function<void(boost::asio::awaitable<void> task)>;

class SessionBuilder {
 public:
  SessionBuilder() = default;

  SessionBuilder with_session_id(std::uint32_t v) && {
    session_id_ = v;
    return std::move(*this);
  }
  SessionBuilder with_source(proto::Name v) && {
    source_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_destination(proto::Name v) && {
    destination_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_control(proto::Name v) && {
    control_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_config(SessionConfig v) && {
    config_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_auth_provider(std::shared_ptr<TokenProvider> v) && {
    provider_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_verifier(std::shared_ptr<const TokenVerifier> v) && {
    verifier_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_service_id(std::string v) && {
    service_id_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_group_storage(mls::MlsGroupStore v) && {
    group_storage_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_persistence(mls::PersistenceStore v) && {
    persistence_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_subscription_manager(SubscriptionManager v) && {
    subscription_manager_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_tx_kova(KovaSender v) && {
    tx_kova_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_tx_app(std::shared_ptr<AppChannel> v) && {
    tx_app_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_tx_layer(LayerSender v) && {
    tx_layer_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_grace_period(rt::Duration v) && {
    grace_ = v;
    return std::move(*this);
  }
  SessionBuilder with_mls_suite_flag(bool v) && {
    mls_suite_flag_ = v;
    return std::move(*this);
  }
  SessionBuilder with_direction(SessionDirection v) && {
    direction_ = v;
    return std::move(*this);
  }
  SessionBuilder with_env(TimerEnv v) && {
    env_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_roles(RoleFactories v) && {
    roles_ = std::move(v);
    return std::move(*this);
  }
  SessionBuilder with_spawner(Spawner v) && {
    spawner_ = std::move(v);
    return std::move(*this);
  }

  /// ready checks the inputs: SessionBuilderIncomplete when a required one is missing, the
  /// session type is Unspecified, a multicast session has no control name, or its destination
  /// and control are not one name under two different ids. A point-to-point session's control
  /// becomes its destination.
  SessionResult<SessionBuilder> ready() &&;
  /// build spawns the processing task (through the spawner, else into the join set of the
  /// settings' owner: SessionBuilderIncomplete when there is neither) and returns the controller.
  SessionResult<std::shared_ptr<SessionController>> build() &&;

 private:
  std::optional<std::uint32_t> session_id_;
  std::optional<proto::Name> source_;
  std::optional<proto::Name> destination_;
  std::optional<proto::Name> control_;
  std::optional<SessionConfig> config_;
  std::shared_ptr<TokenProvider> provider_;
  std::shared_ptr<const TokenVerifier> verifier_;
  std::string service_id_;
  std::optional<mls::MlsGroupStore> group_storage_;
  std::optional<mls::PersistenceStore> persistence_;
  std::optional<SubscriptionManager> subscription_manager_;
  std::optional<KovaSender> tx_kova_;
  std::shared_ptr<AppChannel> tx_app_;
  std::optional<LayerSender> tx_layer_;
  std::optional<rt::Duration> grace_;
  bool mls_suite_flag_ = false;
  SessionDirection direction_ = SessionDirection::Bidirectional;
  TimerEnv env_;
  RoleFactories roles_;
  Spawner spawner_;
};

}  // namespace parlanx::fabric::session
