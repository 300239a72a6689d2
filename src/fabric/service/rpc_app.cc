/*
 * Passes the RPC layer's calls on to an App and turns its answers into the types that layer
 * expects. The getters forward directly, while subscribe and set_route await the App's coroutine
 * and send its result through app_result, where a ServiceError becomes an rpc::AppError. The two
 * session calls go to free functions of the rpc namespace instead, one of which works back through
 * this object.
 */
#include "fabric/service/rpc_app.h"

#include <utility>

namespace parlanx::fabric::service {

namespace asio = boost::asio;

namespace {

std::expected<void, rpc::AppError> app_result(const ServiceResult<void>& r) {
  if (r) return {};
  return std::unexpected(to_app_error(r.error()));
}

}  // namespace

// Only strings cross over: the variant case is lost here, so RPC code cannot branch on the kind of
// service error.
rpc::AppError to_app_error(const ServiceError& error) {
  return rpc::AppError{error.text(), error.cause_chain()};
}

AppRpc::AppRpc(std::shared_ptr<App> app, std::optional<std::uint32_t> invitation_retries)
    : app_(std::move(app)), invitation_retries_(invitation_retries) {}

const proto::Name& AppRpc::name() const {
  return app_->name();
}
asio::any_io_executor AppRpc::executor() const {
  return app_->executor();
}
rt::Clock& AppRpc::clock() const {
  return app_->clock();
}
std::shared_ptr<session::SessionLayer> AppRpc::session_layer() const {
  return app_->session_layer();
}

asio::awaitable<std::expected<void, rpc::AppError>> AppRpc::subscribe(
    const proto::Name& name, std::optional<std::uint64_t> connection) {
  auto subscribing = app_->subscribe(name, connection);
  auto subscribed = co_await std::move(subscribing);
  co_return app_result(subscribed);
}

asio::awaitable<std::expected<void, rpc::AppError>> AppRpc::set_route(const proto::Name& name,
                                                                      std::uint64_t connection) {
  auto routing = app_->set_route(name, connection);
  auto routed = co_await std::move(routing);
  co_return app_result(routed);
}

asio::awaitable<rpc::RpcResult<session::AppSessionHandle>> AppRpc::create_persistent_session(
    std::optional<std::uint64_t> connection, proto::Name remote, proto::SessionType type) {
  // *this goes in by reference, so the AppRpc has to stay alive until the awaited call is done. An
  // unset invitation_retries_ is passed on unset.
  auto creating = rpc::create_persistent_session_on(*this, connection, std::move(remote), type,
                                                    invitation_retries_);
  co_return co_await std::move(creating);
}

asio::awaitable<session::SessionResult<void>> AppRpc::invite_participant(
    std::shared_ptr<session::SessionController> session, const proto::Name& member) {
  auto inviting = rpc::invite_participant_on(session, member);
  co_return co_await std::move(inviting);
}

std::optional<rt::WatchReceiver<bool>> AppRpc::link_state(std::uint64_t connection) const {
  return app_->link_state(connection);
}

}  // namespace parlanx::fabric::service
