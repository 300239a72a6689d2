/*
 * Checks the collected inputs, then wires one session together and starts its processing loop.
 * ready must have succeeded before build, which dereferences the optional inputs without testing
 * them. build makes one command channel: the sending end goes to the Session, the settings and the
 * controller, the receiving end to the loop. The Session moves into the role and the role into the
 * loop, while the controller is given the task handle and the same cancellation token as the loop.
 */
#include "fabric/session/session_builder.h"

#include "fabric/session/internal.h"
#include "fabric/session/persisted.h"
#include "log/log.h"
#include "rt/span.h"

namespace parlanx::fabric::session {

namespace {
constexpr std::string_view kBuilderTarget = "kova_session::session_builder";

// The null id counts as no id; the two tests before it keep id() for names that have one.
bool has_id(const proto::Name& n) {
  return n.name && n.name->name_id && n.id() != proto::kNullId;
}
}  // namespace

SessionResult<SessionBuilder> SessionBuilder::ready() && {
  const auto incomplete = std::unexpected(SessionError::SessionBuilderIncomplete{});
  if (!session_id_ || !source_ || !destination_ || !config_ || !provider_ || !verifier_ ||
      !tx_kova_ || !tx_app_ || !tx_layer_)
    return incomplete;
  const auto type = config_->session_type;
  if (type == proto::SessionType::Unspecified) return incomplete;
  if (type == proto::SessionType::Multicast && !control_) return incomplete;
  if (type == proto::SessionType::Multicast) {
    if (!has_id(*destination_) || !has_id(*control_) || destination_->id() == control_->id() ||
        !destination_->components_equal(*control_))
      return incomplete;
  } else {
    // A control name given earlier is replaced, and build can rely on control_ being set in either
    // branch.
    control_ = *destination_;
  }
  if (!roles_.moderator || !roles_.participant || !env_.clock) return incomplete;
  return std::move(*this);
}

SessionResult<std::shared_ptr<SessionController>> SessionBuilder::build() && {
  // The processing loop needs an owner to run in.
  auto owner = env_.tasks.lock();
  // Checked before anything is made; the locked owner is held until the spawn at the end.
  if (!spawner_ && !owner) return std::unexpected(SessionError::SessionBuilderIncomplete{});
  const std::uint32_t id = *session_id_;
  log::debug(kBuilderTarget, "Building SessionController",
             {{"role", config_->initiator ? "Moderator" : "Participant"}});
  auto [tx_session, rx_session] = rt::bounded_channel<SessionMessage>(kSessionChannelCapacity);
  std::uint64_t replay = kDefaultReplayMemorySize;
  // A configured size of 0 counts as not set and leaves the default.
  if (config_->mls && config_->mls->max_seen_control_message_ids_size &&
      *config_->mls->max_seen_control_message_ids_size != 0)
    replay = *config_->mls->max_seen_control_message_ids_size;
  Session session(id, *config_, *source_, tx_session, direction_, env_);
  // Must come before the role factory takes the session by move.
  if (persistence_) session.attach_sequence_store(*persistence_, sequence_key(id));
  SubscriptionManager manager =
      subscription_manager_ ? *subscription_manager_ : SubscriptionManager::from_kova_tx(*tx_kova_);
  auto routes = std::make_shared<SessionRoutes>(*source_, manager, *env_.clock);

  SessionSettings settings{
      group_storage_, *source_, *destination_, *control_, *config_,        provider_,  verifier_,
      service_id_,    grace_,   *tx_kova_,     tx_app_,   tx_session,      *tx_layer_, manager,
      routes,         replay,   persistence_,  id,        mls_suite_flag_, direction_, env_};
  std::unique_ptr<RoleHandler> role = config_->initiator
                                          ? roles_.moderator(settings, std::move(session))
                                          : roles_.participant(settings, std::move(session));
  rt::CancellationToken token;
  auto [done, handle] = TaskHandle::make();
  // The last field is the control timer's duration times one more than its retries, to count the
  // first try: 1 s with 3 retries gives 4 s.
  LoopContext ctx{
      verifier_,
      config_->mls.has_value(),
      replay,
      grace_,
      *tx_kova_,
      tx_app_,
      *tx_layer_,
      id,
      env_.clock,
      control_timer_config(*config_).duration * (*control_timer_config(*config_).max_retries + 1)};
  auto controller = std::make_shared<SessionController>(ControllerParts{
      *source_, *destination_, *control_, *config_, id, tx_session, token, tx_app_, routes});
  // Set before the task is spawned, so the controller has its handle by the time the loop can run.
  controller->set_task(std::move(handle));
  // The loop runs inside its debug-level span, made only when the filter lets it through.
  std::shared_ptr<const log::Span> span;
  // Decided once, at build; with the level off, a null span is passed on.
  if (log::enabled(log::Level::Debug, internal::kControllerTarget))
    span = std::make_shared<const log::Span>(
        log::Level::Debug, internal::kControllerTarget, "session_controller_processing_loop",
        log::Fields{{"session_id", id},
                    {"service_id", service_id_},
                    {"source", source_->to_string()},
                    {"destination", destination_->to_string()},
                    {"session_type", proto::display_name(config_->session_type)}});
  auto task = rt::in_span(std::move(span), processing_loop(std::move(role), std::move(rx_session),
                                                           token, std::move(ctx), std::move(done)));
  if (spawner_)
    spawner_(std::move(task));
  else
    owner->spawn(std::move(task), "session_controller_processing_loop");
  return controller;
}

}  // namespace parlanx::fabric::session
