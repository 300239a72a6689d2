/*
 * Lets ordinary threads use the coroutine-based fabric by running each operation on one installed
 * runtime and blocking until it ends. A BindingsRuntime must exist first; the first call that
 * needs the runtime then builds the global state, with one default service started on it.
 * BindingsService and BindingsApp calls find the runtime through that state, refuse to block one
 * of its threads, and turn service errors into BindingsError. The mutex global_state_mu guards the
 * state's creation and removal, and the BindingsRuntime destructor takes the state out and shuts
 * its services down.
 */
#include "fabric/service/bindings.h"

#include "common/error.h"
#include "log/log.h"
#include "net/tls/crypto_provider.h"

namespace parlanx::fabric::service {

namespace asio = boost::asio;

namespace {

// Creates and runs the services one after another, in the order of `configs`. Both parameters are
// taken by value because the body starts only when awaited, and the frame must own them by then.
asio::awaitable<BindingsResult<std::vector<std::shared_ptr<Service>>>> init_global_services(
    asio::any_io_executor ex, std::vector<ServiceConfiguration> configs) {
  using Out = std::vector<std::shared_ptr<Service>>;
  if (configs.empty())
    co_return std::unexpected(BindingsError::make(BindingsError::Kind::ServiceError,
                                                  "No service configuration provided"));
  Out services;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    log::debug(kBindingsTarget,
               "Creating global service " + std::to_string(i) + " with configuration");
    // group_name becomes the service's name, so a configuration passed in here needs a valid one;
    // global_bindings_state fills it from node_id for that reason.
    const std::string name = configs[i].group_name;
    auto created = Service::create(ex, name, configs[i]);
    if (!created) co_return std::unexpected(BindingsError::from_service_error(created.error()));
    log::debug(kBindingsTarget, "Starting global service " + std::to_string(i));
    auto running = (*created)->run();
    auto ran = co_await std::move(running);
    if (ran) {
      log::info(kBindingsTarget, "Global service " + std::to_string(i) + " started successfully");
    } else if (ran.error().no_server_or_client()) {
      log::debug(kBindingsTarget, "No servers or clients configured for service " +
                                      std::to_string(i) +
                                      ", service initialized without network layer");
    } else {
      // The failing service is not in `services` yet, so it is shut down by itself before the
      // earlier ones. If service 2 of three fails to run, the order is 2, 0, 1, and the caller
      // gets "Failed to start service 2: " with the run's error. Shutdown results are dropped so
      // that they do not hide that error.
      auto stopping = (*created)->shutdown();
      (void)co_await std::move(stopping);
      for (auto& s : services) {
        auto ending = s->shutdown();
        (void)co_await std::move(ending);
      }
      co_return std::unexpected(BindingsError::make(
          BindingsError::Kind::ServiceError,
          "Failed to start service " + std::to_string(i) + ": " + ran.error().text()));
    }
    services.push_back(std::move(*created));
  }
  log::debug(kBindingsTarget,
             "All " + std::to_string(services.size()) + " global services initialized and started");
  co_return services;
}

}  // namespace

// Sets the process up in a fixed order: TLS provider, logging, then services, so that the services
// start with both in place. The state is filled with the services only once all of them have
// started; on failure the caller gets the error and no state.
BindingsResult<std::unique_ptr<GlobalBindingsState>> init_bindings_runtime(
    rt::Runtime& runtime, TracingConfiguration tracing,
    const std::vector<ServiceConfiguration>& services) {
  net::install_tls_crypto_provider();
  auto state = std::make_unique<GlobalBindingsState>();
  state->runtime = &runtime;
  auto guard = setup_tracing(tracing, runtime);
  if (guard) {
    log::debug(kBindingsTarget, "Tracing configuration loaded",
               {{"tracing_conf", tracing.debug_text()}});
    log::debug(kBindingsTarget, "KOVA bindings initialized");
    // Kept only when this call installed the tracing itself. With a subscriber set up elsewhere
    // the optional stays empty, and shut_down_state then has nothing to flush.
    state->tracing_guard = *guard;
  } else if (guard.error().kind == TracingSetupError::Kind::SubscriberSetup) {
    // The program installed its logging first and it stays: that is no failure.
    log::debug(kBindingsTarget, "Tracing subscriber already set or failed to initialize: " +
                                    guard.error().text() + ". Using existing subscriber.");
  } else {
    log::warn(kBindingsTarget, "Tracing subscriber already set or failed to initialize: " +
                                   guard.error().text() + ". Using existing subscriber.");
  }
  // Blocks the calling thread until the last service has started, which is why a runtime thread
  // must not come here: it could be waiting for work that it has to do itself.
  auto started = runtime.block_on(init_global_services(runtime.executor(), services));
  if (!started) return std::unexpected(std::move(started.error()));
  // front() below needs at least one service.
  if (started->empty())
    return std::unexpected(
        BindingsError::make(BindingsError::Kind::ServiceError, "No services were initialized"));
  // `tracing` is moved only now, after setup_tracing and the log line above have read it.
  state->tracing_config = std::move(tracing);
  state->service_configs = services;
  state->services = std::move(*started);
  state->default_service = state->services.front();
  return state;
}

namespace {
// The runtime a BindingsRuntime installed, and the state made on it on first use; both go
// when the BindingsRuntime goes. A failed initialisation leaves the state empty, so that a
// later call tries again.
std::mutex global_state_mu;
rt::Runtime* installed_runtime = nullptr;           // guarded by global_state_mu
std::unique_ptr<GlobalBindingsState> global_state;  // guarded by global_state_mu

// shut_down_state: the services, then the export of what they traced.
asio::awaitable<void> shut_down_state(std::vector<std::shared_ptr<Service>> services,
                                      std::optional<TracingGuard> tracing) {
  // One at a time, in start order. A failed shutdown is ignored so that the remaining services
  // still get theirs, and tracing is flushed last so that it can include what the shutdowns
  // traced.
  for (auto& s : services) {
    auto stopping = s->shutdown();
    (void)co_await std::move(stopping);
  }
  if (!tracing) co_return;
  auto flushing = tracing->shutdown();
  co_await std::move(flushing);
}
}  // namespace

// Only records the address: no service starts until the first call that asks for the state. The
// runtime must outlive this object, whose destructor still runs the shutdown on it.
BindingsRuntime::BindingsRuntime(rt::Runtime& runtime) {
  std::lock_guard lock(global_state_mu);
  installed_runtime = &runtime;
}

BindingsRuntime::~BindingsRuntime() {
  std::unique_ptr<GlobalBindingsState> state;
  {
    std::lock_guard lock(global_state_mu);
    // The state is taken out under the lock, but the shutdown below runs without it. A call
    // arriving meanwhile finds neither state nor runtime and fails at once with "Global runtime
    // not initialized" instead of waiting for the shutdown.
    state = std::move(global_state);
    installed_runtime = nullptr;
  }
  if (!state) return;
  // Drops the second reference to the first service, so that the state's hold on it ends with the
  // list handed to shut_down_state.
  state->default_service.reset();
  state->runtime->block_on(
      shut_down_state(std::move(state->services), std::move(state->tracing_guard)));
}

BindingsResult<GlobalBindingsState*> global_bindings_state() {
  // Held during the whole initialisation, so that two first callers cannot both start a default
  // service. std::mutex is not recursive: nothing that the initialisation waits for may call this
  // function. The returned pointer is good until the BindingsRuntime is destroyed.
  std::lock_guard lock(global_state_mu);
  if (global_state) return global_state.get();
  if (!installed_runtime)
    return std::unexpected(
        BindingsError::make(BindingsError::Kind::InternalError, "Global runtime not initialized"));
  ServiceConfiguration config = ServiceConfiguration::default_config();
  // The default service's name is its node identifier, which is of the name's alphabet.
  config.group_name = config.node_id;
  auto made = init_bindings_runtime(*installed_runtime, TracingConfiguration{}, {config});
  if (!made)
    return std::unexpected(
        BindingsError::make(BindingsError::Kind::InternalError,
                            "Failed to initialize with defaults: " + made.error().debug_text()));
  global_state = std::move(*made);
  return global_state.get();
}

// Not a plain getter: the first call starts the default service and blocks until it runs.
BindingsResult<rt::Runtime*> global_runtime() {
  auto state = global_bindings_state();
  if (!state) return std::unexpected(std::move(state.error()));
  return (*state)->runtime;
}

// ---- BindingsService ----------------------------------------------------------------------

BindingsResult<std::shared_ptr<BindingsService>> BindingsService::create(std::string name) {
  // Used for its runtime alone; the new service is separate from the state's default service and
  // has its own random node identifier. It is not entered in the state's list, so whoever holds it
  // ends it with shutdown().
  auto runtime = global_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto created =
      Service::create((*runtime)->executor(), name, ServiceConfiguration::default_config());
  if (!created) return std::unexpected(BindingsError::from_service_error(created.error()));
  return std::make_shared<BindingsService>(std::move(*created));
}

BindingsResult<std::shared_ptr<BindingsService>> create_bindings_service(std::string name) {
  return BindingsService::create(std::move(name));
}

namespace {

// Appended to the caller's `what`, for example "Failed to create app: a blocking fabric call was
// made from a thread of the fabric runtime".
constexpr std::string_view kOnRuntimeThread =
    "a blocking fabric call was made from a thread of the fabric runtime";

/// runtime_for_blocking: the global runtime, unless the calling thread is one of its own (a
/// blocking call there would wait on itself): InternalError with `what` before the reason.
BindingsResult<rt::Runtime*> runtime_for_blocking(std::string_view what) {
  auto runtime = global_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  if ((*runtime)->running_here())
    return std::unexpected(BindingsError::make(BindingsError::Kind::InternalError,
                                               std::string(what) + std::string(kOnRuntimeThread)));
  return *runtime;
}

/// blocking runs `op` on the global runtime and converts its service error.
template <class T>
BindingsResult<T> blocking(asio::awaitable<ServiceResult<T>> op, std::string_view what) {
  // `op` has not begun at this point, since an asio awaitable is lazy. If the runtime is refused,
  // it is destroyed unstarted and the operation has no effect. `what` appears only in the refusal
  // on a runtime thread; an error of the operation itself is converted without it.
  auto runtime = runtime_for_blocking(what);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto done = (*runtime)->block_on(std::move(op));
  if (!done) return std::unexpected(BindingsError::from_service_error(done.error()));
  // A void result has no value to move out, so success is an empty result.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

}  // namespace

BindingsResult<std::uint64_t> BindingsService::connect(
    const config::BindingsClientConfig& config) const {
  // The lambda captures nothing: the service pointer and the converted configuration are coroutine
  // parameters, so the frame owns them across suspensions. connect can therefore be given `c`
  // directly. The other blocking calls here follow the same pattern.
  return blocking(
      [](std::shared_ptr<Service> s,
         config::ClientConfig c) -> asio::awaitable<ServiceResult<std::uint64_t>> {
        auto connecting = s->connect(c);
        co_return co_await std::move(connecting);
      }(service_, config::to_client_config(config)),
      "Failed to join connect task: ");
}

BindingsResult<void> BindingsService::disconnect(std::uint64_t conn_id) const {
  return blocking(
      [](std::shared_ptr<Service> s, std::uint64_t id) -> asio::awaitable<ServiceResult<void>> {
        // Service::disconnect returns its result directly; the coroutine around it is there to run
        // it on the runtime like the other calls.
        co_return s->disconnect(id);
      }(service_, conn_id),
      "Failed to run disconnect: ");
}

BindingsResult<void> BindingsService::shutdown() const {
  return blocking(
      [](std::shared_ptr<Service> s) -> asio::awaitable<ServiceResult<void>> {
        auto stopping = s->shutdown();
        co_return co_await std::move(stopping);
      }(service_),
      "Failed to run shutdown: ");
}

// ---- BindingsApp --------------------------------------------------------------------------

BindingsApp::BindingsApp(std::shared_ptr<App> app, rt::Receiver<session::AppNotice> notices,
                         std::shared_ptr<BindingsService> service)
    : app_(std::move(app)), notices_(std::move(notices)), service_(std::move(service)) {}

BindingsApp::~BindingsApp() = default;

// The lock is returned already held, and the receiver may be used only while the caller keeps it.
// A second caller waits here until the first lets go; a thread that still holds the lock must not
// call again. The pointer refers to a member, so it must not outlive this BindingsApp.
std::pair<std::unique_lock<std::mutex>, rt::Receiver<session::AppNotice>*> BindingsApp::notices() {
  return {std::unique_lock(notices_mu_), &notices_};
}

asio::awaitable<BindingsResult<App::Created>> create_app_with_auth(
    std::shared_ptr<Service> service, proto::Name name, auth::IdentityProviderConfig provider,
    auth::IdentityVerifierConfig verifier) {
  auto preparing =
      auth::prepare_app_auth(service->executor(), std::move(provider), std::move(verifier));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    // InvalidArgument keeps its kind, so that a caller can tell a bad configuration from failed
    // authentication; every other kind becomes AuthError.
    const auto kind = prepared.error().kind == auth::BindingsProviderError::Kind::InvalidArgument
                          ? BindingsError::Kind::InvalidArgument
                          : BindingsError::Kind::AuthError;
    co_return std::unexpected(BindingsError::make(kind, prepared.error().message));
  }
  auto created =
      service->create_app(name, std::move(prepared->provider), std::move(prepared->verifier),
                          session::SessionDirection::Bidirectional);
  if (!created) co_return std::unexpected(BindingsError::from_service_error(created.error()));
  co_return std::move(*created);
}

BindingsResult<std::shared_ptr<BindingsApp>> BindingsApp::create(
    std::shared_ptr<BindingsService> service, const proto::Name& name,
    auth::IdentityProviderConfig provider, auth::IdentityVerifierConfig verifier) {
  auto runtime = runtime_for_blocking("Failed to create app: ");
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // co_spawn needs a default-constructible result: an optional carries it.
  using Made = std::optional<BindingsResult<App::Created>>;
  // Does not go through blocking(), which expects a ServiceResult: create_app_with_auth already
  // yields a BindingsResult, so its error is returned as it is. There are two layers to unwrap
  // below, first the optional, then the result inside it.
  Made made = (*runtime)->block_on([](std::shared_ptr<Service> s, proto::Name n,
                                      auth::IdentityProviderConfig p,
                                      auth::IdentityVerifierConfig v) -> asio::awaitable<Made> {
    auto creating = create_app_with_auth(std::move(s), std::move(n), std::move(p), std::move(v));
    co_return co_await std::move(creating);
  }(service->service(), name, std::move(provider), std::move(verifier)));
  if (!made)
    return std::unexpected(
        BindingsError::make(BindingsError::Kind::InternalError, "Failed to create app"));
  if (!*made) return std::unexpected(std::move(made->error()));
  // `service` is moved only here, after its inner Service was copied into the coroutine. The
  // BindingsApp then shares ownership, so the service object stays alive as long as the app does.
  return std::make_shared<BindingsApp>(std::move((*made)->app), std::move((*made)->notices),
                                       std::move(service));
}

BindingsResult<void> BindingsApp::subscribe(const proto::Name& name,
                                            std::optional<std::uint64_t> conn) const {
  // `name` is copied into the frame, and an absent `conn` is handed to the App as absent; no
  // default connection is chosen here.
  return blocking(
      [](std::shared_ptr<App> a, proto::Name n,
         std::optional<std::uint64_t> c) -> asio::awaitable<ServiceResult<void>> {
        auto subscribing = a->subscribe(n, c);
        co_return co_await std::move(subscribing);
      }(app_, name, conn),
      "Failed to run subscribe: ");
}

BindingsResult<void> BindingsApp::unsubscribe(const proto::Name& name,
                                              std::optional<std::uint64_t> conn) const {
  return blocking(
      [](std::shared_ptr<App> a, proto::Name n,
         std::optional<std::uint64_t> c) -> asio::awaitable<ServiceResult<void>> {
        auto unsubscribing = a->unsubscribe(n, c);
        co_return co_await std::move(unsubscribing);
      }(app_, name, conn),
      "Failed to run unsubscribe: ");
}

}  // namespace parlanx::fabric::service
