#pragma once
// AppRpc: a fabric application as the RPC layer's RpcApp, so that RpcServer and RpcChannel run
// over an App of the service. It holds the App for as long as the RPC layer holds it.
//
//   subscribe / set_route         the App's own, their ServiceError rendered as an AppError
//   create_persistent_session     route (logged on failure), MLS session, handshake awaited
//   invite_participant            a discovery request into the group session, awaited
//   link_state                    the service's own record of its client link
#include <cstdint>
#include <memory>
#include <optional>

#include "fabric/rpc/app.h"
#include "fabric/service/app.h"

namespace parlanx::fabric::service {

class AppRpc final : public rpc::RpcApp {
 public:
  /// `invitation_retries`: how often the persistent sessions invite their peer again before
  /// giving up; the session's control retries when unset.
  explicit AppRpc(std::shared_ptr<App> app,
                  std::optional<std::uint32_t> invitation_retries = std::nullopt);

  const proto::Name& name() const override;
  boost::asio::any_io_executor executor() const override;
  rt::Clock& clock() const override;
  std::shared_ptr<session::SessionLayer> session_layer() const override;
  boost::asio::awaitable<std::expected<void, rpc::AppError>> subscribe(
      const proto::Name& name, std::optional<std::uint64_t> connection) override;
  boost::asio::awaitable<std::expected<void, rpc::AppError>> set_route(
      const proto::Name& name, std::uint64_t connection) override;
  boost::asio::awaitable<rpc::RpcResult<session::AppSessionHandle>> create_persistent_session(
      std::optional<std::uint64_t> connection, proto::Name remote,
      proto::SessionType type) override;
  boost::asio::awaitable<session::SessionResult<void>> invite_participant(
      std::shared_ptr<session::SessionController> session, const proto::Name& member) override;
  std::optional<rt::WatchReceiver<bool>> link_state(std::uint64_t connection) const override;

  const std::shared_ptr<App>& app() const { return app_; }

 private:
  std::shared_ptr<App> app_;
  std::optional<std::uint32_t> invitation_retries_;
};

/// to_app_error: a service error as the RPC layer shows it (its text, with its causes).
rpc::AppError to_app_error(const ServiceError& error);

}  // namespace parlanx::fabric::service
