#include "fabric/service/bindings.h"

#include <exception>

#include "common/error.h"
#include "log/log.h"
#include "net/tls/crypto_provider.h"

namespace parlanx::fabric::service {

namespace asio = boost::asio;

GlobalBindingsState::~GlobalBindingsState() {
  default_service.reset();
  services.clear();
  runtime.reset();
}

namespace {

asio::awaitable<BindingsResult<std::vector<std::shared_ptr<Service>>>> init_global_services(
    asio::any_io_executor ex, std::vector<ServiceConfiguration> configs) {
  using Out = std::vector<std::shared_ptr<Service>>;
  if (configs.empty())
    co_return std::unexpected(BindingsError::make(BindingsError::Kind::ServiceError,
                                                  "No service configuration provided"));
  Out services;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    log::debug(kBindingsTarget, "Creating global service " + std::to_string(i) + " with configuration");
    const std::string name = configs[i].group_name;
    auto created = Service::create(ex, name, configs[i]);
    if (!created) co_return std::unexpected(BindingsError::from_service_error(created.error()));
    log::debug(kBindingsTarget, "Starting global service " + std::to_string(i));
    auto running = (*created)->run();
    auto ran = co_await std::move(running);
    if (ran) {
      log::info(kBindingsTarget, "Global service " + std::to_string(i) + " started successfully");
    } else if (ran.error().text().find("no server or client configured") != std::string::npos) {
      log::debug(kBindingsTarget, "No servers or clients configured for service " +
                                      std::to_string(i) +
                                      ", service initialized without network layer");
    } else {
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

BindingsResult<std::unique_ptr<GlobalBindingsState>> init_bindings_runtime(
    RuntimeConfiguration runtime, TracingConfiguration tracing,
    const std::vector<ServiceConfiguration>& services) {
  net::install_tls_crypto_provider();
  auto state = std::make_unique<GlobalBindingsState>();
  state->runtime = std::make_unique<FabricRuntime>(runtime);
  auto guard = setup_tracing(tracing);
  if (guard) {
    log::debug(kBindingsTarget, "Tracing configuration loaded", {{"tracing_conf", tracing.debug_text()}});
    log::debug(kBindingsTarget, "KOVA bindings initialized");
    state->tracing_guard = *guard;
  } else {
    log::warn(kBindingsTarget, "Tracing subscriber already set or failed to initialize: " +
                                   guard.error().text() + ". Using existing subscriber.");
  }
  auto started = state->runtime->block_on(init_global_services(state->runtime->handle(), services));
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->empty())
    return std::unexpected(
        BindingsError::make(BindingsError::Kind::ServiceError, "No services were initialized"));
  state->tracing_config = std::move(tracing);
  state->runtime_config = std::move(runtime);
  state->service_configs = services;
  state->services = std::move(*started);
  state->default_service = state->services.front();
  return state;
}

namespace {
// Set once and never released: the runtime and its services live until the process ends. A
// failed initialisation leaves the slot empty, so that a later call tries again.
std::mutex global_state_mu;
GlobalBindingsState* global_state = nullptr;  // guarded by global_state_mu
}  // namespace

void stop_global_runtime() {
  std::lock_guard lock(global_state_mu);
  if (global_state && global_state->runtime) global_state->runtime->stop();
}

BindingsResult<GlobalBindingsState*> global_bindings_state() {
  auto& state = global_state;
  std::lock_guard lock(global_state_mu);
  if (state) return state;
  ServiceConfiguration config = ServiceConfiguration::default_config();
  // The default service's name is its node identifier, which is of the name's alphabet.
  config.group_name = config.node_id;
  auto made = init_bindings_runtime(RuntimeConfiguration{}, TracingConfiguration{}, {config});
  if (!made)
    return std::unexpected(BindingsError::make(
        BindingsError::Kind::InternalError,
        "Failed to initialize with defaults: " + made.error().debug_text()));
  state = made->release();
  return state;
}

BindingsResult<FabricRuntime*> global_runtime() {
  auto state = global_bindings_state();
  if (!state) return std::unexpected(std::move(state.error()));
  return (*state)->runtime.get();
}

// ---- BindingsService ----------------------------------------------------------------------

BindingsResult<std::shared_ptr<BindingsService>> BindingsService::create(std::string name) {
  auto runtime = global_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto created = Service::create((*runtime)->handle(), name, ServiceConfiguration::default_config());
  if (!created) return std::unexpected(BindingsError::from_service_error(created.error()));
  return std::make_shared<BindingsService>(std::move(*created));
}

BindingsResult<std::shared_ptr<BindingsService>> create_bindings_service(std::string name) {
  return BindingsService::create(std::move(name));
}

namespace {

/// blocking runs `op` on the global runtime and converts its service error. A task that ends by
/// an exception (a call from one of the runtime's own threads, which would wait on itself) is
/// InternalError with `what` before the exception's text.
template <class T>
BindingsResult<T> blocking(asio::awaitable<ServiceResult<T>> op, std::string_view what) {
  auto runtime = global_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  try {
    auto done = (*runtime)->block_on(std::move(op));
    if (!done) return std::unexpected(BindingsError::from_service_error(done.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*done);
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        BindingsError::make(BindingsError::Kind::InternalError, std::string(what) + e.what()));
  }
}

}  // namespace

BindingsResult<std::uint64_t> BindingsService::connect(
    const config::BindingsClientConfig& config) const {
  return blocking(
      [](std::shared_ptr<Service> s, config::ClientConfig c) -> asio::awaitable<ServiceResult<std::uint64_t>> {
        auto connecting = s->connect(c);
        co_return co_await std::move(connecting);
      }(service_, config::to_client_config(config)),
      "Failed to join connect task: ");
}

BindingsResult<void> BindingsService::disconnect(std::uint64_t conn_id) const {
  return blocking(
      [](std::shared_ptr<Service> s, std::uint64_t id) -> asio::awaitable<ServiceResult<void>> {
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

std::pair<std::unique_lock<std::mutex>, rt::Receiver<session::AppNotice>*> BindingsApp::notices() {
  return {std::unique_lock(notices_mu_), &notices_};
}

BindingsResult<std::shared_ptr<BindingsApp>> BindingsApp::create(
    std::shared_ptr<BindingsService> service, const proto::Name& name,
    auth::IdentityProviderConfig provider, auth::IdentityVerifierConfig verifier) {
  auto runtime = global_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // co_spawn needs a default-constructible result: an optional carries it.
  using Made = std::optional<std::expected<App::Created, BindingsError>>;
  Made made;
  try {
    made = (*runtime)->block_on(
        [](std::shared_ptr<Service> s, proto::Name n, auth::IdentityProviderConfig p,
           auth::IdentityVerifierConfig v) -> asio::awaitable<Made> {
          auto preparing = auth::prepare_app_auth(s->executor(), std::move(p), std::move(v));
          auto prepared = co_await std::move(preparing);
          if (!prepared) {
            const auto kind = prepared.error().kind == auth::BindingsProviderError::Kind::InvalidArgument
                                  ? BindingsError::Kind::InvalidArgument
                                  : BindingsError::Kind::AuthError;
            co_return std::unexpected(BindingsError::make(kind, prepared.error().message));
          }
          auto created = s->create_app(n, std::move(prepared->provider), std::move(prepared->verifier),
                                       session::SessionDirection::Bidirectional);
          if (!created) co_return std::unexpected(BindingsError::from_service_error(created.error()));
          co_return std::move(*created);
        }(service->service(), name, std::move(provider), std::move(verifier)));
  } catch (const std::exception& e) {
    return std::unexpected(BindingsError::make(BindingsError::Kind::InternalError,
                                               std::string("Failed to create app: ") + e.what()));
  }
  if (!made) return std::unexpected(BindingsError::make(BindingsError::Kind::InternalError, "Failed to create app"));
  if (!*made) return std::unexpected(std::move(made->error()));
  return std::make_shared<BindingsApp>(std::move((*made)->app), std::move((*made)->notices),
                                       std::move(service));
}

BindingsResult<void> BindingsApp::subscribe(const proto::Name& name,
                                            std::optional<std::uint64_t> conn) const {
  return blocking(
      [](std::shared_ptr<App> a, proto::Name n, std::optional<std::uint64_t> c)
          -> asio::awaitable<ServiceResult<void>> {
        auto subscribing = a->subscribe(n, c);
        co_return co_await std::move(subscribing);
      }(app_, name, conn),
      "Failed to run subscribe: ");
}

BindingsResult<void> BindingsApp::unsubscribe(const proto::Name& name,
                                              std::optional<std::uint64_t> conn) const {
  return blocking(
      [](std::shared_ptr<App> a, proto::Name n, std::optional<std::uint64_t> c)
          -> asio::awaitable<ServiceResult<void>> {
        auto unsubscribing = a->unsubscribe(n, c);
        co_return co_await std::move(unsubscribing);
      }(app_, name, conn),
      "Failed to run unsubscribe: ");
}

}  // namespace parlanx::fabric::service
