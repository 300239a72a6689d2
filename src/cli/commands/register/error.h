#pragma once
// RegisterError: why `register` failed: its adapter, a listener's start-up, or a listener that
// ended badly. A case that wraps a lower layer's error keeps it; the display texts are the
// command's own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "adapters/error.h"
#include "korvo_a2a/fabric/error.h"
#include "korvo_directory/error.h"
#include "korvo_identity/error.h"
#include "net/error.h"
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
  /// "cannot register '{tool}': {cause}": the agent's program or work folder is missing, so
  /// every task would fail; `cause` says which (adapters::ProfileAdapter::check_runnable).
  struct AgentUnavailable {
    std::string tool;
    adapters::AdapterError cause;
  };
  /// "--command is required for tool type 'generic-stdio'"
  struct CommandRequired {};
  /// Publishing to the directory failed: "QDX publish failed: {cause}", or "AgentCard JSON
  /// conversion failed" when the card could not be made into a record (no cause).
  struct Publish {
    std::optional<korvo_directory::DirectoryPublishError> cause;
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
  /// A listener off loopback without its TLS files: "non-loopback --a2a-listen {address}
  /// requires TLS 1.3. Set A2A_TLS_CERT and A2A_TLS_KEY (PEM files), ...".
  struct TlsRequired {
    std::string address;
  };
  /// "A2A TLS key {key}: {cause}": a folder holding the key is not this user's alone.
  struct TlsKeyFolder {
    std::filesystem::path key;
    platform::PlatformError cause;
  };
  /// "{what} {path}: {cause}" ("read failed" when the read broke off without a system error):
  /// `what` is "read A2A_TLS_CERT" or "read A2A_TLS_KEY" for the gRPC listener, "cannot read"
  /// for the HTTP one.
  struct TlsFileUnreadable {
    std::string what;
    std::filesystem::path path;
    std::optional<std::error_code> cause;
  };
  /// A TLS file holds nothing usable: the reason ("A2A_TLS_KEY {path} has no private key",
  /// "failed to parse PEM", ...).
  struct TlsFileUnusable {
    std::string reason;
  };
  /// The TLS library refused the certificate and key: "A2A gRPC TLS identity: {cause}" for the
  /// gRPC listener (`grpc`), the cause alone for the HTTP one.
  struct TlsIdentity {
    bool grpc = false;
    net::NetError cause;
  };
  /// "A2A HTTP TLS from {cert} / {key}: {reason}": the HTTP listener's TLS material, `reason`
  /// being one of the TLS cases above (never null).
  struct HttpTls {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::shared_ptr<const RegisterError> reason;
  };
  /// "bind {listener} {address}: {cause}": `listener` is "A2A gRPC" or "A2A HTTP".
  struct Bind {
    std::string listener;
    std::string address;
    std::error_code cause;
  };
  /// "{server} error: {cause}": the official listener's server ended with a failure; `server`
  /// is "A2A gRPC server", "A2A HTTPS server" or "A2A HTTP server".
  struct Serve {
    std::string server;
    std::error_code cause;
  };
  /// "KOVA_TLS_CERT and KOVA_TLS_KEY must both be set"
  struct FabricTlsPairIncomplete {};
  /// "no KOVA client certificate found; set KOVA_TLS_CERT and KOVA_TLS_KEY"
  struct NoFabricCertificate {};
  /// The fabric client's key or its folder was refused: the check's text.
  struct FabricTls {
    korvo_a2a::fabric::KovaMaterialError cause;
  };
  /// "KOVA service creation failed: {cause}", the cause as the bindings layer shows it.
  struct ServiceCreation {
    korvo_a2a::fabric::FabricStepError cause;
  };
  /// "KOVA connect failed: {cause}", the cause as the bindings layer shows it.
  struct Connect {
    korvo_a2a::fabric::FabricStepError cause;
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
    korvo_a2a::fabric::FabricStepError cause;
  };
  /// "KOVA subscribe failed: {cause}", the cause as the bindings layer shows it.
  struct Subscribe {
    korvo_a2a::fabric::FabricStepError cause;
  };

  // ---- a listener that ended badly ----
  /// "A2A KOVARPC server error: {cause}", or "... the server task ended early" without one.
  struct RpcServer {
    korvo_a2a::fabric::FabricServeError cause;
  };
  /// "ctrl_c error: {cause}": the wait for Ctrl-C could not be set up.
  struct CtrlC {
    platform::PlatformError cause;
  };
  /// "fabric A2A listener failed: the listener was cancelled"
  struct ListenerCancelled {};

  using Kind = std::variant<Adapter, UnknownToolType, AgentUnavailable, CommandRequired, Publish,
                            Sandbox, InvalidListen, DenyByDefault, ListenerIdentity, TlsRequired,
                            TlsKeyFolder, TlsFileUnreadable, TlsFileUnusable, TlsIdentity, HttpTls,
                            Bind, Serve, FabricTlsPairIncomplete, NoFabricCertificate, FabricTls,
                            ServiceCreation, Connect, InvalidName, FabricIdentity, CreateApp,
                            Subscribe, RpcServer, CtrlC, ListenerCancelled>;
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
  /// cause_chain is the wrapped error's causes (an adapter's, an identity's, the fabric's, a
  /// folder check's, the TLS library's).
  std::vector<std::string> cause_chain() const;
};

}  // namespace parlanx::cli
