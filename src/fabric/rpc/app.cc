/*
 * Coroutines that an RpcApp implementation can use to open a session to a peer and to add a member
 * to an existing one. Each runs its steps in sequence and hands the first fatal failure back as an
 * error value. Opening yields the session handle only after the handshake succeeds, and marks the
 * local side as initiator, which inviting later requires.
 */
#include "fabric/rpc/app.h"

#include "log/log.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;

namespace {
// The persistent session is brought up on behalf of the channel and logs under its target.
constexpr std::string_view kAppTarget = "kova_rpc::channel";
}  // namespace

// The application is held by reference across several suspensions, so it must outlive the returned
// awaitable; the other arguments are copies owned by the coroutine.
asio::awaitable<RpcResult<session::AppSessionHandle>> create_persistent_session_on(
    RpcApp& app, std::optional<std::uint64_t> connection, proto::Name remote,
    proto::SessionType type, std::optional<std::uint32_t> invitation_retries) {
  using R = RpcResult<session::AppSessionHandle>;
  if (connection) {
    log::debug(kAppTarget, "Setting route before creating session",
               {{"remote", remote.to_string()}, {"connection_id", *connection}});
    auto routing = app.set_route(remote, *connection);
    auto routed = co_await std::move(routing);
    // A failed route does not end the attempt; creation and handshake below decide the outcome.
    if (!routed)
      log::warn(kAppTarget, "Failed to set route",
                {{"remote", remote.to_string()},
                 {"connection_id", *connection},
                 {"error", routed.error().text()}});
  }
  log::debug(kAppTarget, "Creating persistent session",
             {{"remote", remote.to_string()}, {"session_type", proto::protobuf_name(type)}});
  session::SessionConfig config;
  config.session_type = type;
  config.max_retries = 10;
  config.interval = std::chrono::seconds(1);
  config.discovery_retries = invitation_retries;
  // invite_participant_on refuses a session without this flag.
  config.initiator = true;
  // Group security on, with its settings at their defaults.
  config.mls = session::SessionMlsSettings{};
  // The remote name is moved away here, so any use of it has to come earlier.
  auto creating = app.session_layer()->create_session(std::move(config), app.name(),
                                                      std::move(remote), std::nullopt);
  auto created = co_await std::move(creating);
  if (!created)
    co_return R(std::unexpected(RpcError::rpc(
        RpcCode::Unavailable, "Failed to create session: " + created.error().text())));
  // Creation yields a pair: the handle, and a completion to wait on for the handshake. The handle
  // goes to the caller only if that wait succeeds.
  auto waiting = created->second.wait();
  auto handshake = co_await std::move(waiting);
  // Same code as a creation failure, but this error also carries whether the invitation went
  // unanswered, so callers can tell that case apart.
  if (!handshake)
    co_return R(std::unexpected(RpcError{
        RpcError::Rpc{RpcCode::Unavailable, "Session handshake failed: " + handshake.error().text(),
                      std::nullopt, handshake.error().invitation_unanswered()}}));
  co_return std::move(created->first);
}

asio::awaitable<session::SessionResult<void>> invite_participant_on(
    std::shared_ptr<session::SessionController> session, proto::Name member) {
  using R = session::SessionResult<void>;
  switch (session->session_type()) {
    case proto::SessionType::Multicast:
      break;
    case proto::SessionType::PointToPoint:
      co_return R(std::unexpected(session::SessionError::CannotInviteToP2P{}));
    // Any type other than the two above, including a number without a name, is rejected here.
    default:
      co_return R(std::unexpected(session::SessionError::SessionTypeUnknown{session->session_type()}));
  }
  if (!session->config().initiator) co_return R(std::unexpected(session::SessionError::NotInitiator{}));
  auto request = session::build_discovery_request(*session, member);
  if (!request) co_return R(std::unexpected(std::move(request.error())));
  auto sending = session->send_with_ack(std::move(*request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return R(std::unexpected(std::move(sent.error())));
  // The first await only reports that the request was handed over; the invitation's result comes
  // from this second wait.
  auto waiting = sent->wait();
  co_return co_await std::move(waiting);
}

}  // namespace parlanx::fabric::rpc
