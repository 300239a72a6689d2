/*
 * Brings an agent onto the fabric in stages and takes it off again. open() hands out an object
 * only once the service is connected, so service_ and connection_ are set from the start, while
 * join() fills app_, notices_ and name_ one by one. close() reads which of these are set to decide
 * what it has to undo, which lets it follow a join() that failed halfway. serve() takes the
 * notices that join() stored, so it must come after it. Each failing stage returns a
 * FabricStepError that names the step.
 */
#include "korvo_a2a/fabric/presence.h"

#include <cassert>
#include <utility>

#include "common/error.h"
#include "fabric/config/bindings.h"
#include "fabric/service/service.h"
#include "fabric/session/session_layer.h"
#include "korvo_a2a/fabric/fabric_app.h"

namespace parlanx::korvo_a2a::fabric {

namespace asio = boost::asio;
namespace service = ::parlanx::fabric::service;
using Step = FabricStepError::Step;

// Turns a ServiceError into a BindingsError first, so both kinds of cause are worded by the same
// text().
std::string FabricStepError::text() const {
  if (const auto* failed = std::get_if<service::ServiceError>(&cause))
    return service::BindingsError::from_service_error(*failed).text();
  return std::get<service::BindingsError>(cause).text();
}

// Visits the cause as stored, without the conversion text() makes, so a ServiceError reports its
// own chain.
std::vector<std::string> FabricStepError::cause_chain() const {
  return std::visit([](const auto& e) { return common::chain_of(e); }, cause);
}

asio::awaitable<std::expected<KovaClientFiles, ClientMaterialError>> FabricPresence::read_material(
    rt::Runtime& runtime, std::optional<std::string> certificate_id, ClientFileCheck check) {
  // The closure owns the id, so the job does not depend on this coroutine's parameters.
  auto reading = runtime.run_blocking(
      [id = std::move(certificate_id), check] { return read_client_material(id, check); });
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<std::unique_ptr<FabricPresence>, FabricStepError>>
FabricPresence::open(rt::Runtime& runtime, PresenceOptions options, KovaClientFiles files) {
  service::ServiceOptions service_options;
  service_options.clock = &runtime.clock();
  auto created =
      service::Service::create(runtime.executor(), options.service_name,
                               service::ServiceConfiguration::default_config(), service_options);
  if (!created) co_return std::unexpected(FabricStepError{Step::CreateService, created.error()});
  std::shared_ptr<service::Service> made = std::move(*created);
  // Kept in the frame: the connect borrows it.
  const auto client = ::parlanx::fabric::config::to_client_config(
      kova_client_config(options.endpoint, files.cert, files.key, files.ca, options.connect_retry));
  auto connecting = made->connect(client);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // No FabricPresence exists yet, so no close() could stop this service. The shutdown's own
    // result is dropped so that the caller sees the connect error.
    auto stopping = made->shutdown();
    (void)co_await std::move(stopping);
    co_return std::unexpected(FabricStepError{Step::Connect, connected.error()});
  }
  // The constructor is private, which std::make_unique could not call.
  co_return std::unique_ptr<FabricPresence>(
      new FabricPresence(std::move(made), *connected, std::move(options)));
}

FabricPresence::FabricPresence(std::shared_ptr<service::Service> service, std::uint64_t connection,
                               PresenceOptions options)
    : service_(std::move(service)), connection_(connection), options_(std::move(options)) {}

FabricPresence::~FabricPresence() = default;

asio::awaitable<std::expected<void, FabricStepError>> FabricPresence::join(
    ::parlanx::fabric::proto::Name name, const korvo_identity::AgentIdentity& identity) {
  auto creating = create_fabric_app(service_, name, identity);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(FabricStepError{Step::CreateApp, created.error()});
  // Stored before subscribing: if the subscription fails, close() still finds the app and can
  // close its sessions.
  app_ = std::move(created->app);
  notices_.emplace(std::move(created->notices));
  auto subscribing = app_->subscribe(name, connection_);
  if (auto subscribed = co_await std::move(subscribing); !subscribed)
    co_return std::unexpected(FabricStepError{Step::Subscribe, subscribed.error()});
  // Set last, as the mark for close() that there is a subscription to withdraw.
  name_ = std::move(name);
  co_return std::expected<void, FabricStepError>{};
}

void FabricPresence::on_link_state(std::function<void(bool up)> observer) {
  service_->set_link_state_observer(
      [conn = connection_, observer = std::move(observer)](std::uint64_t link, bool up) {
        // The service reports links by id; those other than this presence's connection are
        // ignored.
        if (link == conn) observer(up);
      });
}

std::unique_ptr<FabricA2aServer> FabricPresence::serve(
    asio::any_io_executor ex, std::shared_ptr<a2a::A2aRequestHandler> handler) {
  assert(app_ && notices_ && "serve follows a join");
  auto notices = std::move(*notices_);
  // A moved-from optional still counts as holding a value, so only the reset lets the assert above
  // catch a second call.
  notices_.reset();
  return FabricA2aServer::start(std::move(ex), app_, connection_, std::move(notices),
                                std::move(handler));
}

asio::awaitable<void> FabricPresence::close(Leave leave) {
  if (app_ && options_.session_close_grace) {
    auto closing = app_->session_layer()->shutdown(*options_.session_close_grace);
    co_await std::move(closing);
  }
  if (leave == Leave::Politely && name_) {
    // name_ is set only after app_, so app_ needs no check of its own here.
    auto unsubscribing = app_->unsubscribe(*name_, connection_);
    (void)co_await std::move(unsubscribing);
  }
  (void)service_->disconnect(connection_);
  // Both ways of leaving disconnect and shut down; `leave` decides only about the unsubscribe.
  auto stopping = service_->shutdown();
  (void)co_await std::move(stopping);
}

}  // namespace parlanx::korvo_a2a::fabric
