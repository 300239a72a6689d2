/*
 * Hands messages to a session's processing loop, reports how they fared, and keeps the ids needed
 * to withdraw routes and subscriptions. A publish builds a command around the sending end of a
 * oneshot, puts it in the session's channel and returns a CompletionHandle on the receiving end:
 * success first means queued, and the outcome comes from waiting on that handle. Route and
 * subscription calls bypass the channel; they go through the SubscriptionManager and wait for its
 * ack before an id is recorded. Closing cancels the token and gives out the task's handle. Free
 * functions build discovery messages and mark participants offline.
 */
#include "fabric/session/session_controller.h"

#include "fabric/proto/builder.h"
#include "fabric/session/internal.h"
#include "log/log.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace {
// Log target of mark_participant_offline alone; the routes log under internal::kControllerTarget.
constexpr std::string_view kOfflineTarget = "kova_session::participant";
}  // namespace

// Both halves share one oneshot: the task keeps the TaskDone, and whoever waits keeps the
// TaskHandle.
std::pair<TaskDone, TaskHandle> TaskHandle::make() {
  auto [tx, rx] = rt::oneshot<bool>();
  return {TaskDone(std::move(tx)), TaskHandle(std::move(rx))};
}

asio::awaitable<SessionResult<void>> TaskHandle::wait() {
  auto got = co_await rx_.recv();
  // The bool itself is not looked at. A value arriving means a normal end, and an empty result
  // means the TaskDone went away without done().
  if (!got)
    co_return std::unexpected(SessionError::AckReception{"Join handle error: task was cancelled"});
  co_return SessionResult<void>{};
}

asio::awaitable<SessionResult<void>> CompletionHandle::wait() {
  // A handle holds either a task or an ack receiver, so once the task case has returned, the
  // std::get below cannot throw.
  if (auto* t = std::get_if<TaskHandle>(&kind_)) co_return co_await t->wait();
  auto got = co_await std::get<AckReceiver>(kind_).recv();
  if (!got) co_return std::unexpected(SessionError::AckReception{"channel closed"});
  // The session's own answer is passed on as it is, so an error here can come from processing the
  // message and not just from a lost channel.
  co_return std::move(*got);
}

// ---- routes ------------------------------------------------------------------------------------

std::optional<std::uint64_t> SessionRoutes::take(const Key& k) {
  // Looking up and erasing under one lock means that of two overlapping deletes for the same key
  // just one gets the id; the other sees nullopt.
  std::lock_guard lock(mu_);
  auto it = ids_.find(k);
  if (it == ids_.end()) return std::nullopt;
  auto id = it->second;
  ids_.erase(it);
  return id;
}

void SessionRoutes::put(Key k, std::uint64_t id) {
  std::lock_guard lock(mu_);
  // Adding the same key again replaces the id, so a later delete uses the one recorded last.
  ids_.insert_or_assign(std::move(k), id);
}

std::optional<std::uint64_t> SessionRoutes::subscription_id(const proto::Name& name,
                                                            bool subscription,
                                                            std::uint64_t conn) const {
  std::lock_guard lock(mu_);
  // The bool keeps routes and subscriptions apart: for a name n on connection 7, {n, false, 7} is
  // the route and {n, true, 7} the subscription, each with its own id.
  auto it = ids_.find(Key{name, subscription, conn});
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<SessionResult<void>> SessionRoutes::wait_for_subscription_ack(AckWaiter waiter) {
  // Shared by the four add and delete operations. No lock is held across this wait, since mu_ is
  // taken just for the map access inside take, put and subscription_id.
  auto r = co_await SubscriptionManager::wait_for_ack(std::move(waiter), clock_);
  if (!r) co_return std::unexpected(SessionError::SubscriptionAckFailed{r.error()});
  co_return SessionResult<void>{};
}

asio::awaitable<SessionResult<void>> SessionRoutes::add_route(const proto::Name& name,
                                                              std::uint64_t conn) {
  // The session's own name needs no route: nothing is sent and no id is stored. delete_route has
  // the same test, so it does not warn about a missing id for that name. `name` is a reference
  // read again after the waits, so it must outlive the whole await.
  if (name == source_) co_return SessionResult<void>{};
  auto sent = co_await manager_.add_route(source_, name, conn);
  if (!sent) co_return std::unexpected(SessionError::SubscriptionAckFailed{sent.error()});
  auto [id, waiter] = std::move(*sent);
  auto acked = co_await wait_for_subscription_ack(std::move(waiter));
  if (!acked) co_return acked;
  log::debug(internal::kControllerTarget, "route added",
             {{"name", name.to_string()},
              {"conn", conn},
              {"subscription_id", id},
              {"source", source_.to_string()}});
  // Recorded only after the ack, so an add that was refused or never acknowledged leaves no id
  // behind for delete_route to find.
  put(Key{name, false, conn}, id);
  co_return SessionResult<void>{};
}

asio::awaitable<SessionResult<void>> SessionRoutes::add_subscription(const proto::Name& name,
                                                                     std::uint64_t conn) {
  // Unlike add_route there is no shortcut for the session's own name: subscribing to it is sent
  // like any other.
  auto sent = co_await manager_.add_subscription(source_, name, conn);
  if (!sent) co_return std::unexpected(SessionError::SubscriptionAckFailed{sent.error()});
  auto [id, waiter] = std::move(*sent);
  auto acked = co_await wait_for_subscription_ack(std::move(waiter));
  if (!acked) co_return acked;
  log::debug(internal::kControllerTarget, "subscription added",
             {{"name", name.to_string()}, {"conn", conn}, {"subscription_id", id}});
  put(Key{name, true, conn}, id);
  co_return SessionResult<void>{};
}

asio::awaitable<SessionResult<void>> SessionRoutes::delete_route(const proto::Name& name,
                                                                 std::uint64_t conn) {
  if (name == source_) co_return SessionResult<void>{};
  // The id leaves the table before the delete is sent. Repeating the delete for this name and
  // connection therefore ends in the branch below and reports success without sending anything.
  auto id = take(Key{name, false, conn});
  if (!id) {
    log::warn(internal::kControllerTarget, "no subscription_id found for route, skipping delete",
              {{"name", name.to_string()}, {"conn", conn}, {"io", source_.to_string()}});
    co_return SessionResult<void>{};
  }
  auto sent = co_await manager_.delete_route(source_, name, *id, conn);
  if (!sent) co_return std::unexpected(SessionError::SubscriptionAckFailed{sent.error()});
  auto acked = co_await wait_for_subscription_ack(std::move(*sent));
  if (!acked) co_return acked;
  log::debug(internal::kControllerTarget, "route deleted",
             {{"name", name.to_string()}, {"conn", conn}, {"subscription_id", *id}});
  co_return SessionResult<void>{};
}

asio::awaitable<SessionResult<void>> SessionRoutes::delete_subscription(const proto::Name& name,
                                                                        std::uint64_t conn) {
  // Same steps as delete_route but with the key's bool true, so a route on the same name and
  // connection keeps its id.
  auto id = take(Key{name, true, conn});
  if (!id) {
    log::debug(internal::kControllerTarget,
               "no subscription_id found for subscription, skipping delete",
               {{"name", name.to_string()}, {"conn", conn}});
    co_return SessionResult<void>{};
  }
  auto sent = co_await manager_.delete_subscription(source_, name, *id, conn);
  if (!sent) co_return std::unexpected(SessionError::SubscriptionAckFailed{sent.error()});
  auto acked = co_await wait_for_subscription_ack(std::move(*sent));
  if (!acked) co_return acked;
  log::debug(internal::kControllerTarget, "subscription deleted",
             {{"name", name.to_string()}, {"conn", conn}, {"subscription_id", *id}});
  co_return SessionResult<void>{};
}

// ---- controller --------------------------------------------------------------------------------

SessionController::SessionController(ControllerParts parts)
    : p_(std::move(parts)), tx_(p_.tx_session) {}

SessionController::~SessionController() {
  // The loop is stopped through the token even when close() was never called. Cancelling does not
  // wait for the loop to end.
  p_.token.cancel();
}

void SessionController::set_task(TaskHandle task) {
  // task_mu_ guards task_ against a close() running on another thread.
  std::lock_guard lock(task_mu_);
  task_.emplace(std::move(task));
}

asio::awaitable<SessionResult<CompletionHandle>> SessionController::publish(
    const proto::Name& destination, proto::Bytes payload, std::optional<std::string> payload_type,
    std::optional<proto::MetadataMap> metadata) const {
  // Neither this nor publish_with_flags is a coroutine: the message is built, and its id drawn,
  // during the call, while queueing starts when the result is awaited. `destination` therefore
  // need not outlive the call.
  return publish_with_flags(destination, proto::KovaHeaderFlags{}, std::move(payload),
                            std::move(payload_type), std::move(metadata));
}

namespace {
// build_publish makes the command that publishes application data to `destination`, as
// MessageBuilder's build_publish would make it of the same fields, built in the command that
// carries it: the names are copied once, straight into its header.
OutgoingMessage build_publish(const ControllerParts& p, const proto::Name& destination,
                              proto::KovaHeaderFlags flags, proto::Bytes payload,
                              std::optional<std::string> payload_type,
                              std::optional<proto::MetadataMap> metadata) {
  // tx travels inside the command for the session to answer on; rx goes back to the caller and
  // later becomes its CompletionHandle.
  auto [tx, rx] = rt::oneshot<AckResult>();
  auto command =
      std::make_unique<SessionMessage>(proto::Message{}, MessageDirection::South, std::move(tx));
  // The command was just constructed as an OnMessage, so the pointer is used unchecked. `m` and
  // `publish` refer into the heap object and stay valid when only the unique_ptr moves.
  proto::Message& m = command->get<SessionMessage::OnMessage>()->message;
  proto::Publish& publish =
      internal::start_publish(m, p.source, destination, flags,
                              {.session_type = p.config.session_type,
                               .session_message_type = proto::SessionMessageType::Msg,
                               .session_id = p.session_id,
                               .message_id = proto::random_message_id()});
  // "msg" stands in only for an absent type: nullopt gives "msg", while a given empty string stays
  // empty.
  publish.msg.emplace().content_type.emplace<proto::ApplicationPayload>(
      payload_type ? std::move(*payload_type) : std::string("msg"), std::move(payload));
  // The message is new and holds no metadata yet: the caller's map becomes its map whole.
  if (metadata) m.metadata = std::move(*metadata);
  return OutgoingMessage{std::move(command), std::move(rx)};
}
}  // namespace

asio::awaitable<SessionResult<CompletionHandle>> SessionController::publish_with_flags(
    const proto::Name& destination, proto::KovaHeaderFlags flags, proto::Bytes payload,
    std::optional<std::string> payload_type, std::optional<proto::MetadataMap> metadata) const {
  auto out = build_publish(p_, destination, flags, std::move(payload), std::move(payload_type),
                           std::move(metadata));
  // The message goes on to the session's channel without a coroutine frame of this function's
  // own.
  return send_command(std::move(out.command), std::move(out.ack));
}

OutgoingMessage SessionController::prepare_publish(
    const proto::Name& destination, proto::Bytes payload, std::optional<std::string> payload_type,
    std::optional<proto::MetadataMap> metadata) const {
  return build_publish(p_, destination, proto::KovaHeaderFlags{}, std::move(payload),
                       std::move(payload_type), std::move(metadata));
}

std::optional<SessionResult<CompletionHandle>> SessionController::try_queue(
    OutgoingMessage& message) const {
  // Built in the channel from the command, which stays as it was when there is no room.
  auto tried = tx_.try_emplace(std::move(*message.command));
  // The ack is moved out only on success. When the channel is full, command and ack are still a
  // matching pair that can be tried again or passed to queue; after success `message` must not be
  // queued again.
  if (tried) return SessionResult<CompletionHandle>(CompletionHandle(std::move(message.ack)));
  if (tried.error() == rt::TrySendError<SessionMessage>::Kind::Closed)
    return SessionResult<CompletionHandle>(
        std::unexpected(SessionError::SessionControllerSendFailed{}));
  // nullopt means full, the one outcome worth retrying; a closed channel was already reported
  // above as an error.
  return std::nullopt;
}

asio::awaitable<SessionResult<CompletionHandle>> SessionController::queue(
    OutgoingMessage message) const {
  return send_command(std::move(message.command), std::move(message.ack));
}

// publish_message and publish hand their arguments on without a coroutine frame of their own:
// a message is moved once less on its way to the session's channel.
asio::awaitable<SessionResult<CompletionHandle>> SessionController::publish_message(
    proto::Message message) const {
  // The path is publish_message, send_with_ack, send_boxed, send_command, and only the last is a
  // coroutine.
  return send_with_ack(std::move(message));
}

asio::awaitable<SessionResult<CompletionHandle>> SessionController::send_with_ack(
    proto::Message message) const {
  return send_boxed(std::move(message));
}

asio::awaitable<SessionResult<CompletionHandle>> SessionController::send_boxed(
    proto::Message&& message) const {
  // This must stay a plain function. `message` refers to send_with_ack's parameter, which is gone
  // once that call returns, so it has to be moved into the command before anything suspends.
  auto [tx, rx] = rt::oneshot<AckResult>();
  // The command is queued by send_command rather than through enqueue_message, which would
  // move the message into a frame of its own once more.
  auto command =
      std::make_unique<SessionMessage>(std::move(message), MessageDirection::South, std::move(tx));
  return send_command(std::move(command), std::move(rx));
}

// Nothing is queued until the result is awaited, and the controller must live until then because
// tx_ is a member. The unique_ptr keeps the command alive in the coroutine's frame.
asio::awaitable<SessionResult<CompletionHandle>> SessionController::send_command(
    std::unique_ptr<SessionMessage> command, AckReceiver rx) const {
  // With room in the channel the command goes at once, without the channel's waiting send.
  auto tried = tx_.try_send(std::move(*command));
  // Queued, not yet processed: the session's verdict arrives through the returned handle.
  if (tried) co_return CompletionHandle(std::move(rx));
  if (tried.error().is_closed())
    co_return std::unexpected(SessionError::SessionControllerSendFailed{});
  // try_send has already taken the command, so *command is spent; the full channel hands it back
  // in the error, and that item is what gets sent.
  auto sending = tx_.send(std::move(tried.error().item));
  auto sent = co_await std::move(sending);
  // The channel can also close while this waits for room.
  if (!sent) co_return std::unexpected(SessionError::SessionControllerSendFailed{});
  co_return CompletionHandle(std::move(rx));
}

asio::awaitable<SessionResult<void>> SessionController::enqueue_message(
    std::optional<AckSender> ack, proto::Message message, MessageDirection direction) const {
  // The command and the send are named: a temporary in a co_await expression can be destroyed
  // twice by this compiler when the send hands the command back.
  SessionMessage command(std::move(message), direction, std::move(ack));
  // Waits for room straight away, without send_command's first try. The caller supplies the ack
  // sender, or nullopt when no outcome is wanted.
  auto sending = tx_.send(std::move(command));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(SessionError::SessionControllerSendFailed{});
  co_return SessionResult<void>{};
}

SessionResult<void> SessionController::try_enqueue_message(proto::Message&& message,
                                                           MessageDirection direction) const {
  // The command is built in the channel: the message moves once, into it.
  auto sent = tx_.try_emplace(std::move(message), direction, std::nullopt);
  // Full and closed give the same error here; try_queue is the call that tells them apart.
  if (!sent) return std::unexpected(SessionError::SessionControllerSendFailed{});
  return {};
}

SessionResult<CompletionHandle> SessionController::close() {
  // Comes before the task check, so a repeated close still cancels the token although it returns
  // SessionAlreadyClosed. The same error results when set_task was never called.
  p_.token.cancel();
  std::lock_guard lock(task_mu_);
  if (!task_) return std::unexpected(SessionError::SessionAlreadyClosed{});
  CompletionHandle h(std::move(*task_));
  // Moving from an optional's value leaves the optional engaged, so without this reset a second
  // close would hand out an empty handle.
  task_.reset();
  return h;
}

std::uint32_t AppSessionHandle::session_id() const {
  // The handle holds a weak_ptr and does not keep the session alive; locking keeps the controller
  // in place just for this read.
  auto c = controller.lock();
  return c ? c->session_id() : 0;
}

SessionResult<proto::Message> build_discovery_request(const SessionController& controller,
                                                      const proto::Name& destination) {
  proto::MessageBuilder b;
  b.source(controller.source()).destination(destination).identity("");
  b.session_id(controller.session_id())
      .message_id(proto::random_message_id())
      .session_type(controller.session_type())
      .session_message_type(proto::SessionMessageType::DiscoveryRequest)
      .payload(proto::Content{proto::CommandPayload{proto::DiscoveryRequestPayload{}}});
  // Only builds the message; queueing it is up to the caller. A builder failure is wrapped so that
  // callers deal with SessionError alone.
  auto m = b.build_publish();
  if (!m) return std::unexpected(SessionError::MessageError{m.error()});
  return std::move(*m);
}

proto::MessageResult<proto::Message> build_discovery_reply(const proto::Message& request,
                                                           const proto::Name& local,
                                                           std::uint32_t session_id,
                                                           proto::SessionType session_type) {
  // Every field the reply is derived from is checked before building, and the first one missing
  // decides the error.
  const auto& h = request.get_kova_header();
  if (!h.source)
    return std::unexpected(proto::MessageError::of(proto::MessageError::Kind::SourceNotFound));
  if (!h.destination)
    return std::unexpected(proto::MessageError::of(proto::MessageError::Kind::DestinationNotFound));
  // One error covers both names: it is also returned when `local` is the one without a name.
  if (!h.destination->name || !local.name)
    return std::unexpected(
        proto::MessageError::of(proto::MessageError::Kind::DestinationEncodedNameNotFound));
  auto conn = request.try_get_incoming_conn();
  if (!conn)
    return std::unexpected(
        proto::MessageError::of(proto::MessageError::Kind::IncomingConnectionNotFound));
  // The reply comes from the name that was asked for, narrowed to this participant. If A asks for
  // B and local's id is 42, the source becomes B with id 42 and the destination A.
  proto::Name src = *h.destination;
  src.set_id(local.id());
  proto::MessageBuilder b;
  // forward_to pins the reply to the connection the request arrived on.
  b.source(std::move(src)).destination(*h.source).identity("").forward_to(*conn).fanout(1).ttl(8);
  b.session_type(session_type)
      .session_message_type(proto::SessionMessageType::DiscoveryReply)
      .session_id(session_id)
      .message_id(request.get_message_id())
      .payload(proto::Content{proto::CommandPayload{proto::DiscoveryReplyPayload{}}});
  return b.build_publish();
}

std::vector<proto::Name> mark_participant_offline(ParticipantTable& table,
                                                  const std::vector<proto::Name>& names,
                                                  bool reset_id) {
  std::vector<proto::Name> out;
  for (const auto& name : names) {
    log::debug(kOfflineTarget, "participant did not ack, marking offline",
               {{"participant", name.to_string()}});
    // Checked inside the loop, after the log line, so each name is logged even when the table is
    // empty.
    if (table.empty()) continue;
    // The lookup uses a copy, so a reset id does not show up in the returned names.
    proto::Name key = name;
    if (reset_id && key.name) key.reset_id();
    auto it = table.find(key);
    // Unknown names and participants not Online are skipped, which also removes repeats. With
    // reset_id, names x/1 and x/2 that share the key x change one entry, and only x/1 is returned.
    if (it == table.end() || it->second.status != proto::ParticipantStatus::Online) continue;
    it->second.status = proto::ParticipantStatus::Offline;
    out.push_back(name);
  }
  return out;
}

std::string format_error_chain(const SessionError& error) {
  return error.chain();
}

asio::awaitable<std::expected<CompletionHandle, RpcFailure>> SessionWrapper::publish(
    const proto::Name& destination, proto::Bytes payload, std::optional<std::string> payload_type,
    std::optional<proto::MetadataMap> metadata) const {
  // This is a coroutine, so `destination` is first read when the result is awaited and must still
  // exist then, unlike with SessionController::publish.
  auto r = co_await controller_->publish(destination, std::move(payload), std::move(payload_type),
                                         std::move(metadata));
  // Covers only failure to queue. Errors from processing the message reach the caller through the
  // CompletionHandle and are not turned into an RpcFailure here.
  if (!r) co_return std::unexpected(RpcFailure{13, format_error_chain(r.error())});
  co_return std::move(*r);
}

}  // namespace parlanx::fabric::session
