#pragma once
// The synchronous face of the fabric, for callers that are not coroutines: the process-wide
// bindings state on the program's runtime (installed by a BindingsRuntime), created on the first
// blocking call; BindingsService (create, connect, disconnect, shut down a fabric service) and
// BindingsApp (an application with its identity, subscribe and unsubscribe). Each call is the
// asynchronous Service or App call, awaited with the calling thread blocked; that thread must
// not be one of the runtime's own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/auth/auth_provider.h"
#include "fabric/config/bindings.h"
#include "fabric/service/error.h"
#include "fabric/service/service.h"
#include "fabric/service/tracing.h"
#include "rt/runtime.h"

namespace parlanx::fabric::service {

inline constexpr std::string_view kBindingsTarget = "kova_bindings::config";

struct GlobalBindingsState {
  TracingConfiguration tracing_config;
  std::vector<ServiceConfiguration> service_configs;
  std::optional<TracingGuard> tracing_guard;
  /// The program's runtime, on which the services run and the blocking calls wait.
  rt::Runtime* runtime = nullptr;
  std::vector<std::shared_ptr<Service>> services;
  std::shared_ptr<Service> default_service;
};

/// init_bindings_runtime: the TLS provider, the logging set-up (a warning when a subscriber is
/// installed already), then each service created and run on `runtime`. A service whose run
/// says "no server or client configured" is kept; any other failure is "Failed to start service
/// {i}: {error}" and shuts down what was started. Called from outside the runtime's threads.
BindingsResult<std::unique_ptr<GlobalBindingsState>> init_bindings_runtime(
    rt::Runtime& runtime, TracingConfiguration tracing,
    const std::vector<ServiceConfiguration>& services);

/// BindingsRuntime: while it lives, the blocking bindings calls run on `runtime`, the program's.
/// Its end shuts the services of the process's state down, then the telemetry export of the
/// state's tracing set-up, and forgets the state, so that no fabric task of the bindings runs
/// once it is gone; a later BindingsRuntime starts afresh.
/// One at a time per process, made and destroyed outside the runtime's threads.
class BindingsRuntime {
 public:
  explicit BindingsRuntime(rt::Runtime& runtime);
  ~BindingsRuntime();
  BindingsRuntime(const BindingsRuntime&) = delete;
  BindingsRuntime& operator=(const BindingsRuntime&) = delete;
};

/// global_bindings_state: the process's state, initialised with the defaults on first use
/// (concurrent callers wait). Without a BindingsRuntime it is InternalError "Global runtime not
/// initialized". A failed default initialisation is InternalError "Failed to initialize with
/// defaults: {debug form}" for the call that needed it, never a stop of the process; the next
/// call tries again.
BindingsResult<GlobalBindingsState*> global_bindings_state();
/// global_runtime: the global state's runtime.
BindingsResult<rt::Runtime*> global_runtime();

class BindingsService {
 public:
  /// create: a service of kind "kova" named `name` with the default configuration, not run.
  /// A name that is empty, longer than 1024 bytes or not of [a-z0-9-] is refused
  /// (ServiceError "id error" with its cause); no service is created for it.
  static BindingsResult<std::shared_ptr<BindingsService>> create(std::string name);

  /// connect opens a link to a node; its connection id.
  BindingsResult<std::uint64_t> connect(const config::BindingsClientConfig& config) const;
  /// disconnect closes a link opened by connect.
  BindingsResult<void> disconnect(std::uint64_t conn_id) const;
  /// shutdown: the service's shutdown; a second one fails ("datapath error").
  BindingsResult<void> shutdown() const;

  const std::shared_ptr<Service>& service() const { return service_; }
  explicit BindingsService(std::shared_ptr<Service> service) : service_(std::move(service)) {}

 private:
  std::shared_ptr<Service> service_;
};

/// create_bindings_service: BindingsService::create.
BindingsResult<std::shared_ptr<BindingsService>> create_bindings_service(std::string name);

/// create_app_with_auth: the provider and verifier built and checked (InvalidArgument "Cannot
/// create AuthProvider from None variant", "... AuthVerifier ..."; AuthError when the provider
/// cannot give a token), then a bidirectional app named `name` on `service`.
boost::asio::awaitable<BindingsResult<App::Created>> create_app_with_auth(
    std::shared_ptr<Service> service, proto::Name name, auth::IdentityProviderConfig provider,
    auth::IdentityVerifierConfig verifier);

class BindingsApp {
 public:
  /// create: create_app_with_auth on the service. Returns before the app's own name is
  /// acknowledged.
  static BindingsResult<std::shared_ptr<BindingsApp>> create(
      std::shared_ptr<BindingsService> service, const proto::Name& name,
      auth::IdentityProviderConfig provider, auth::IdentityVerifierConfig verifier);
  ~BindingsApp();

  BindingsResult<void> subscribe(const proto::Name& name, std::optional<std::uint64_t> conn) const;
  BindingsResult<void> unsubscribe(const proto::Name& name,
                                   std::optional<std::uint64_t> conn) const;

  const std::shared_ptr<App>& app() const { return app_; }
  /// notices: the application channel (new sessions, session errors), for one reader at a time.
  std::pair<std::unique_lock<std::mutex>, rt::Receiver<session::AppNotice>*> notices();

  BindingsApp(std::shared_ptr<App> app, rt::Receiver<session::AppNotice> notices,
              std::shared_ptr<BindingsService> service);

 private:
  std::shared_ptr<App> app_;
  std::mutex notices_mu_;
  rt::Receiver<session::AppNotice> notices_;
  std::shared_ptr<BindingsService> service_;
};

}  // namespace parlanx::fabric::service
