#pragma once
// RpcApp: what the RPC layer needs of the fabric application that owns its sessions. The
// application (the fabric service's App) implements it; tests drop in their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/rpc/lib.h"
#include "fabric/session/session_controller.h"
#include "fabric/session/session_layer.h"
#include "rt/clock.h"
#include "rt/watch.h"

namespace parlanx::fabric::rpc {

/// AppError: a failed application operation, as the application renders it (a ServiceError's
/// display text, with its causes).
struct AppError {
  std::string message;
  std::vector<std::string> causes;
  std::string text() const { return message; }
  std::vector<std::string> cause_chain() const { return causes; }
};

class RpcApp {
 public:
  virtual ~RpcApp() = default;
  /// name: the application's own name (with its string form).
  virtual const proto::Name& name() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual rt::Clock& clock() const = 0;
  /// session_layer: where sessions are removed.
  virtual std::shared_ptr<session::SessionLayer> session_layer() const = 0;
  /// subscribe: the name on the fabric (on `connection` when given), waited for up to 10 s,
  /// then added to the local names of the session layer.
  virtual boost::asio::awaitable<std::expected<void, AppError>> subscribe(
      const proto::Name& name, std::optional<std::uint64_t> connection) = 0;
  /// set_route: messages for `name` over `connection`, acknowledged within 10 s.
  virtual boost::asio::awaitable<std::expected<void, AppError>> set_route(
      const proto::Name& name, std::uint64_t connection) = 0;
  /// create_persistent_session: sets the route to `remote` (when a connection is given; a
  /// failure is only logged), creates a session of `type` towards it (10 retries, 1 s apart,
  /// initiator) and waits for its handshake. Unavailable "Failed to create session: {}" or
  /// "Session handshake failed: {}" on failure.
  virtual boost::asio::awaitable<RpcResult<session::AppSessionHandle>> create_persistent_session(
      std::optional<std::uint64_t> connection, proto::Name remote, proto::SessionType type) = 0;
  /// invite_participant: invites `member` into a group session the application initiated.
  virtual boost::asio::awaitable<session::SessionResult<void>> invite_participant(
      std::shared_ptr<session::SessionController> session, const proto::Name& member) = 0;
  /// link_state: whether the link to the node under `connection` is up, when the application
  /// knows; nullopt when it does not. The calls of a channel over that connection fail with
  /// Unavailable as soon as the link is lost.
  virtual std::optional<rt::WatchReceiver<bool>> link_state(std::uint64_t connection) const {
    (void)connection;
    return std::nullopt;
  }
};

/// create_persistent_session_on: the persistent-session bring-up over an application's session
/// layer, for RpcApp implementations: route (logged on failure), create the session with MLS
/// (its settings at their defaults), wait for the handshake. `invitation_retries`, when given,
/// bounds how often the peer is invited again (SessionConfig::discovery_retries).
boost::asio::awaitable<RpcResult<session::AppSessionHandle>> create_persistent_session_on(
    RpcApp& app, std::optional<std::uint64_t> connection, proto::Name remote,
    proto::SessionType type, std::optional<std::uint32_t> invitation_retries = std::nullopt);

/// invite_participant_on: invites `member` into a group session the local side initiated (a
/// discovery request handed to the session's loop), waiting for the invitation's outcome.
/// CannotInviteToP2P, SessionTypeUnknown or NotInitiator before anything is sent.
/// It keeps its own copies of `session` and `member`, so a caller may return it unawaited.
boost::asio::awaitable<session::SessionResult<void>> invite_participant_on(
    std::shared_ptr<session::SessionController> session, proto::Name member);

}  // namespace parlanx::fabric::rpc
