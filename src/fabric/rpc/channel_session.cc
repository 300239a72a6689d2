// The channel's persistent session: made by the first call that finds none, served by its
// response dispatcher, and ended by the dispatcher once nothing more can arrive on it.
#include "fabric/rpc/channel_state.h"

#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/log.h"
#include "rt/oneshot.h"
#include "rt/select.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;
using namespace channel_internal;

namespace {

// How long the channel waits for a session that lost its peer to end.
constexpr rt::Duration kSessionCloseLimit = std::chrono::seconds(10);

// The select branch of a link that went down.
struct LinkLost {};

// link_lost_error: what a call ends with when the link to the node under `conn` is lost.
RpcError link_lost_error(std::uint64_t conn) {
  return RpcError::rpc(
      RpcCode::Unavailable,
      fmt::format("The link to the KOVA node is lost (connection {}), unable to reconnect in "
                  "time for this call",
                  conn));
}

// link_down completes once `link` reads down (at once when it already does); a watch that has
// ended never reads down, and the wait then lasts until it is cancelled.
asio::awaitable<void> link_down(rt::Clock& clock, rt::WatchReceiver<bool>& link) {
  while (link.get()) {
    auto changing = link.changed();
    if (co_await std::move(changing)) continue;
    auto forever = clock.sleep_for(rt::Duration::max());
    co_await std::move(forever);
  }
}

// Sets the flag, and cancels `ended`, when the dispatcher ends, however it ends, or earlier by
// set().
class DoneFlag {
 public:
  DoneFlag(std::shared_ptr<std::atomic<bool>> flag, rt::CancellationToken ended)
      : flag_(std::move(flag)), ended_(std::move(ended)) {}
  DoneFlag(DoneFlag&& o) noexcept = default;
  DoneFlag(const DoneFlag&) = delete;
  ~DoneFlag() { set(); }
  void set() {
    if (!flag_) return;  // moved from
    flag_->store(true);
    ended_.cancel();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  rt::CancellationToken ended_;
};

// watch_link cancels `lost` once `link` reads down; it ends with the dispatcher (`ended`).
asio::awaitable<void> watch_link(std::shared_ptr<RpcApp> app, rt::WatchReceiver<bool> link,
                                 rt::CancellationToken lost, rt::CancellationToken ended) {
  auto racing = rt::select(rt::named<LinkLost>(link_down(app->clock(), link)), ended.cancelled());
  auto ev = co_await std::move(racing);
  if (std::holds_alternative<LinkLost>(ev)) lost.cancel();
}

// end_session: the channel stops using the session at once, every waiting call fails with
// `error`, and the session is closed (a bounded wait).
asio::awaitable<void> end_session(SessionWrapper& wrapper, PendingResponseTable& pending,
                                  RpcApp& app, DoneFlag& done, RpcError error) {
  done.set();
  pending.fail_pending_responses(std::move(error));
  auto closing = wrapper.close(app);
  auto limit = app.clock().sleep(kSessionCloseLimit);
  auto racing = rt::select(std::move(closing), std::move(limit));
  (void)co_await std::move(racing);
}

// response_dispatcher_task routes the session's deliveries to their calls until the session
// ends, its one peer is gone, or the link under `conn` is lost (`link_lost`, cancelled by the
// session's link watch when the application knows the link's state): nothing more will arrive
// then.
asio::awaitable<void> response_dispatcher_task(SessionWrapper wrapper,
                                               std::shared_ptr<PendingResponseTable> pending,
                                               std::shared_ptr<RpcApp> app, DoneFlag done,
                                               std::optional<std::uint64_t> conn,
                                               rt::CancellationToken link_lost) {
  for (;;) {
    // A delivery already queued is taken without the wait's coroutine, unless the link is lost.
    std::optional<session::SessionResult<ReceivedMessage>> next;
    if (!link_lost.is_cancelled()) next = wrapper.try_recv();
    if (!next) {
      auto receiving = wrapper.recv_unless(app->clock(), link_lost);
      next = co_await std::move(receiving);
    }
    if (!next) {
      log::debug(kChannelTarget, "Response dispatcher: link to the node lost, closing session",
                 {{"conn_id", *conn}});
      auto ending = end_session(wrapper, *pending, *app, done, link_lost_error(*conn));
      co_await std::move(ending);
      co_return;
    }
    auto& got = *next;
    if (got) {
      // A refused delivery leaves the message, and so the id read in place, as they were.
      const std::string_view id = metadata_value(got->metadata, kRpcIdKey).value_or("");
      if (!pending->deliver_pending_response(id, std::move(*got)))
        log::trace(kChannelTarget, "Received message for unknown rpc-id, dropping",
                   {{"rpc_id", id}});
      continue;
    }
    if (auto* left = got.error().get<session::SessionError::ParticipantDisconnected>()) {
      if (wrapper.session()->session_type() == proto::SessionType::Multicast) {
        log::debug(kChannelTarget, "Response dispatcher: group member disconnected, continuing",
                   {{"name", left->name.to_string()}});
        continue;
      }
      // The one peer is gone: nothing more will arrive on this session.
      const std::string peer = left->name.to_string();
      log::debug(kChannelTarget, "Response dispatcher: peer gone, closing session",
                 {{"name", peer}});
      auto ending = end_session(
          wrapper, *pending, *app, done,
          RpcError::rpc(RpcCode::Unavailable, fmt::format("Peer {} is unavailable", peer)));
      co_await std::move(ending);
      co_return;
    }
    log::debug(kChannelTarget, "Response dispatcher: session closed",
               {{"error", got.error().text()}});
    pending->clear_pending_responses();
    (void)done;
    co_return;
  }
}

asio::awaitable<RpcResult<void>> ensure_session(RpcChannel::State& s,
                                                const std::shared_ptr<RpcApp>& app) {
  if (s.slot && !s.slot->dispatcher_done->load()) co_return RpcResult<void>{};
  const auto type = s.is_group ? proto::SessionType::Multicast : proto::SessionType::PointToPoint;
  log::debug(kChannelTarget, "no persistent session — recreating",
             {{"session_type", proto::protobuf_name(type)}});
  // The creation runs as a task of its own: a caller that gives up (its deadline) leaves it
  // running, and its result is then dropped.
  auto [tx, rx] = rt::oneshot<RpcResult<session::AppSessionHandle>>();
  s.tasks.spawn(
      [](std::shared_ptr<RpcApp> a, std::optional<std::uint64_t> conn, proto::Name remote,
         proto::SessionType t,
         rt::OneshotSender<RpcResult<session::AppSessionHandle>> out) -> asio::awaitable<void> {
        auto creating = a->create_persistent_session(conn, std::move(remote), t);
        auto created = co_await std::move(creating);
        (void)out.send(std::move(created));
      }(app, s.connection_id, s.remote, type, std::move(tx)),
      "persistent session");
  auto waiting = rx.recv();
  auto created = co_await std::move(waiting);
  if (!created)
    co_return std::unexpected(
        RpcError::rpc(RpcCode::Internal, "Session creation task failed: task was cancelled"));
  if (!*created) co_return std::unexpected(std::move(created->error()));
  auto wrapper = SessionWrapper::create(std::move(**created));
  if (!wrapper)
    co_return std::unexpected(RpcError::rpc(
        RpcCode::Unavailable, "Failed to create session: Session controller should be available"));
  ActiveSession active{wrapper->session(), std::make_shared<PendingResponseTable>(),
                       std::make_shared<std::atomic<bool>>(false)};
  rt::CancellationToken link_lost, dispatcher_ended;
  if (s.connection_id)
    if (auto link = app->link_state(*s.connection_id))
      s.tasks.spawn(watch_link(app, std::move(*link), link_lost, dispatcher_ended), "link watch");
  s.tasks.spawn(response_dispatcher_task(std::move(*wrapper), active.pending, app,
                                         DoneFlag{active.dispatcher_done, dispatcher_ended},
                                         s.connection_id, link_lost),
                "response dispatcher");
  s.slot = active;
  if (!s.is_group) co_return RpcResult<void>{};
  for (const auto& member : s.members) {
    if (s.connection_id) {
      auto routing = app->set_route(member, *s.connection_id);
      auto routed = co_await std::move(routing);
      if (!routed)
        co_return std::unexpected(RpcError::rpc(
            RpcCode::Internal, fmt::format("Failed to set route for group member {}: {}",
                                           member.to_string(), routed.error().text())));
    }
    log::debug(kChannelTarget, "Inviting member to rpc channel.. " + member.to_string());
    auto inviting = app->invite_participant(active.session, member);
    auto invited = co_await std::move(inviting);
    if (!invited)
      co_return std::unexpected(RpcError::rpc(
          RpcCode::Internal,
          fmt::format("Failed to invite {}: {}", member.to_string(), invited.error().text())));
  }
  co_return RpcResult<void>{};
}

// acquired_from: what a call takes of the installed session (the slot's mutex held).
AcquiredSession acquired_from(const RpcChannel::State& s) {
  AcquiredSession out{s.slot->session, s.slot->pending, {}};
  for (auto m : s.members) {
    if (m.name) m.reset_id();
    out.members.push_back(std::move(m));
  }
  return out;
}

}  // namespace

namespace channel_internal {

std::optional<AcquiredSession> live_session(RpcChannel::State& s) {
  auto guard = s.slot_mu.try_lock();
  if (!guard || !s.slot || s.slot->dispatcher_done->load()) return std::nullopt;
  return AcquiredSession{s.slot->session, s.slot->pending, {}};
}

asio::awaitable<RpcResult<AcquiredSession>> unless_link_lost(
    const RpcChannel::State& s, asio::awaitable<RpcResult<AcquiredSession>> op) {
  std::optional<rt::WatchReceiver<bool>> link;
  if (s.connection_id) link = s.app->link_state(*s.connection_id);
  if (!link) co_return co_await std::move(op);
  if (!link->get()) co_return std::unexpected(link_lost_error(*s.connection_id));
  auto racing = rt::select(std::move(op), rt::named<LinkLost>(link_down(s.app->clock(), *link)));
  auto ev = co_await std::move(racing);
  if (std::holds_alternative<LinkLost>(ev))
    co_return std::unexpected(link_lost_error(*s.connection_id));
  co_return std::move(std::get<RpcResult<AcquiredSession>>(ev));
}

}  // namespace channel_internal

asio::awaitable<RpcResult<AcquiredSession>> RpcChannel::acquire_session() const {
  auto s = state_;
  auto locking = s->slot_mu.lock();
  auto guard = co_await std::move(locking);
  auto ensuring = ensure_session(*s, s->app);
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  if (!s->slot)
    co_return std::unexpected(RpcError::rpc(RpcCode::Internal, "session missing after creation"));
  co_return acquired_from(*s);
}

}  // namespace parlanx::fabric::rpc
