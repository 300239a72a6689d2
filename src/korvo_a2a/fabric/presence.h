#pragma once
// FabricPresence: one agent's presence on the fabric, for a command that sends a task and for a
// listener that serves them alike. It reads the client's TLS material on the runtime's blocking
// pool, then opens, in order, a fabric service of its own on the runtime, the connection to the
// node, the agent's app (with its DID credentials) and the subscription of the app's name, and
// closes them again in reverse order with a grace for the app's sessions.
//
//   auto material = co_await FabricPresence::read_material(runtime, id, ClientFileCheck::Key);
//   auto presence = co_await FabricPresence::open(runtime, options, *material);
//   co_await presence->join(name, identity);        // the app, and its name subscribed
//   ... presence->app(), presence->connection(), presence->serve(...) ...
//   co_await presence->close(FabricPresence::Leave::Politely);
//
// A failed step leaves nothing running of the ones before it only once close() has run: open()
// closes what it made itself when the connection fails, join() leaves that to close().
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "a2a/request_handler.h"
#include "fabric/proto/messages.h"
#include "fabric/service/app.h"
#include "korvo_a2a/fabric/a2a_server.h"
#include "korvo_a2a/fabric/error.h"
#include "korvo_a2a/fabric/fabric_client.h"
#include "korvo_identity/identity.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace parlanx::fabric::service {
class Service;
}

namespace parlanx::korvo_a2a::fabric {

/// What a presence is: the service's name, the node, how the connection dials it, and how long
/// the app's sessions may take to close.
struct PresenceOptions {
  std::string service_name;
  std::string endpoint;  // the node address as given (kova_client_config reads it)
  KovaConnectRetry connect_retry = KovaConnectRetry::Once;
  /// The longest wait for the app's sessions to close politely at close() before they are
  /// cancelled; none: the sessions are left to the service's shutdown.
  std::optional<rt::Duration> session_close_grace;
};

class FabricPresence {
 public:
  /// read_material finds and checks the client's TLS material (read_client_material) on the
  /// runtime's blocking pool.
  static boost::asio::awaitable<std::expected<KovaClientFiles, ClientMaterialError>> read_material(
      rt::Runtime& runtime, std::optional<std::string> certificate_id, ClientFileCheck check);

  /// open creates the service on the runtime (with its clock) and connects it to the node with
  /// `files`. A connection that fails shuts the service down before the error returns.
  static boost::asio::awaitable<std::expected<std::unique_ptr<FabricPresence>, FabricStepError>>
  open(rt::Runtime& runtime, PresenceOptions options, KovaClientFiles files);

  FabricPresence(const FabricPresence&) = delete;
  FabricPresence& operator=(const FabricPresence&) = delete;
  ~FabricPresence();

  /// join creates the app named `name` with the identity's credentials (create_fabric_app) and
  /// subscribes that name on the connection, waiting for the node's acknowledgement.
  boost::asio::awaitable<std::expected<void, FabricStepError>> join(
      ::parlanx::fabric::proto::Name name, const korvo_identity::AgentIdentity& identity);

  /// on_link_state tells `observer` when the node's link goes (false) and is back (true).
  void on_link_state(std::function<void(bool up)> observer);

  std::uint64_t connection() const { return connection_; }
  /// The app, once joined (null before).
  const std::shared_ptr<::parlanx::fabric::service::App>& app() const { return app_; }

  /// serve starts serving `handler` over KOVARPC under the app's name on the connection,
  /// reading the sessions the app announces (once: a second call has no sessions to read).
  std::unique_ptr<FabricA2aServer> serve(boost::asio::any_io_executor ex,
                                         std::shared_ptr<a2a::A2aRequestHandler> handler);

  /// How close takes its leave of the node.
  enum class Leave {
    Politely,  // the subscription withdrawn and the connection closed before the service stops
    Abruptly,  // the subscription left to the link's end (the node forgets a dropped link's names)
  };
  /// close lets the app's sessions close within the grace (their goodbyes go out while the
  /// connection still carries them), takes leave as `leave` says and shuts the service down.
  /// What fails here is not reported; once it returns, nothing of the presence runs.
  boost::asio::awaitable<void> close(Leave leave);

 private:
  FabricPresence(std::shared_ptr<::parlanx::fabric::service::Service> service,
                 std::uint64_t connection, PresenceOptions options);

  std::shared_ptr<::parlanx::fabric::service::Service> service_;
  std::uint64_t connection_ = 0;
  PresenceOptions options_;
  std::shared_ptr<::parlanx::fabric::service::App> app_;
  std::optional<rt::Receiver<::parlanx::fabric::session::AppNotice>> notices_;
  std::optional<::parlanx::fabric::proto::Name> name_;  // subscribed
};

}  // namespace parlanx::korvo_a2a::fabric
