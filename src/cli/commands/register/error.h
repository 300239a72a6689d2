#pragma once
// RegisterError: why `register` failed: its adapter, a listener's start-up, or a listener that
// ended badly. A case that wraps a lower layer's error keeps it; the display texts are the
// command's own.
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "adapters/error.h"
#include "fabric/rpc/lib.h"
#include "fabric/service/error.h"
#include "korvo_identity/error.h"
#include "platform/error.h"

namespace parlanx::cli {

struct RegisterError {
  // ---- the adapter ----
  /// The adapter's profile could not be read, or the agent could not be started: its error.
  struct Adapter {
    adapters::AdapterError cause;
  };
  /// The tool type names no profile: adapters::profile::unknown_tool_type_text.
  struct UnknownToolType {
    std::string tool;
  };
  /// "--command is required for tool type 'generic-stdio'"
  struct CommandRequired {};
  /// Publishing to the directory failed: the directory's message.
  struct Publish {
    std::string message;
  };

  // ---- a listener's start-up ----
  /// The listener runs outside the sandbox: sandbox_message(address, tool).
  struct Sandbox {
    std::string address;
    std::string tool;
  };
  /// "invalid --a2a-listen '{listen}' (expected host:port): {reason}"
  struct InvalidListen {
    std::string listen;
    std::string reason;
  };
  /// A listener off loopback with no allow-list: deny_by_default_message(address).
  struct DenyByDefault {
    std::string address;
  };
  /// "A2A {binding} auth error: {cause}": the agent's identity could not be read.
  struct ListenerIdentity {
    std::string binding;
    korvo_identity::IdentityError cause;
  };
  /// The listener's TLS material or its socket: the message as the set-up gives it.
  struct ListenerSetup {
    std::string message;
  };
  /// "{server} error: {cause}": the official listener's server ended with a failure; `server`
  /// is "A2A gRPC server", "A2A HTTPS server" or "A2A HTTP server".
  struct Serve {
    std::string server;
    std::error_code cause;
  };
  /// The fabric client's certificate, key or CA: the message as the check gives it.
  struct FabricTls {
    std::string message;
  };
  /// "KOVA service creation failed: {cause}", the cause as the bindings layer shows it.
  struct ServiceCreation {
    fabric::service::ServiceError cause;
  };
  /// "KOVA connect failed: {cause}", the cause as the bindings layer shows it.
  struct Connect {
    fabric::service::ServiceError cause;
  };
  /// "invalid KOVA name '{name}': {reason} (expected org/namespace/agent)"
  struct InvalidName {
    std::string name;
    std::string reason;
  };
  /// "KOVA auth error: {cause}": the agent's identity could not be read.
  struct FabricIdentity {
    korvo_identity::IdentityError cause;
  };
  /// "KOVA create_app failed: {cause}"
  struct CreateApp {
    fabric::service::BindingsError cause;
  };
  /// "KOVA subscribe failed: {cause}", the cause as the bindings layer shows it.
  struct Subscribe {
    fabric::service::ServiceError cause;
  };

  // ---- a listener that ended badly ----
  /// "A2A KOVARPC server error: {cause}", or "... the server task ended early" without one.
  struct RpcServer {
    std::optional<fabric::rpc::RpcError> cause;
  };
  /// "ctrl_c error: {cause}": the wait for Ctrl-C could not be set up.
  struct CtrlC {
    platform::PlatformError cause;
  };
  /// "fabric A2A listener failed: the listener was cancelled"
  struct ListenerCancelled {};

  using Kind = std::variant<Adapter, UnknownToolType, CommandRequired, Publish, Sandbox,
                            InvalidListen, DenyByDefault, ListenerIdentity, ListenerSetup, Serve,
                            FabricTls, ServiceCreation, Connect, InvalidName, FabricIdentity,
                            CreateApp, Subscribe, RpcServer, CtrlC, ListenerCancelled>;
  Kind kind;

  template <class T>
  RegisterError(T k)  // NOLINT: converting, so `return RegisterError::X{}`
      requires std::is_constructible_v<Kind, T> : kind(std::move(k)) {}
  RegisterError(const RegisterError&);
  RegisterError(RegisterError&&) noexcept;
  RegisterError& operator=(const RegisterError&);
  RegisterError& operator=(RegisterError&&) noexcept;
  ~RegisterError();

  /// text is the display text.
  std::string text() const;
  /// cause_chain is the wrapped error's causes (an adapter's, an identity's, the fabric's).
  std::vector<std::string> cause_chain() const;
};

}  // namespace parlanx::cli
