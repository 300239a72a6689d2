#include "fabric/rpc/channel.h"

#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "crypto/uuid/uuid.h"
#include "fabric/rpc/rpc_session.h"
#include "log/log.h"
#include "rt/join_set.h"
#include "rt/mutex.h"
#include "rt/race.h"
#include "rt/select.h"
#include "rt/semaphore.h"

namespace parlanx::fabric::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChannelTarget = "kova_rpc::channel";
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

// member_key: a name as members are told apart: encoded form only, id reset.
proto::Name member_key(proto::Name n) {
  if (n.name) n.reset_id();
  n.str_name.reset();
  return n;
}

// Decodes UTF-8, replacing every ill-formed sequence with U+FFFD.
std::string lossy_utf8(const proto::Bytes& b) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = b.size();
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      bad();
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t d = b[i + j];
      if (j == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
    }
    if (j < len) {
      out += "\xEF\xBF\xBD";
      i += j;  // the maximal valid prefix counts as one error
      continue;
    }
    out.append(reinterpret_cast<const char*>(&b[i]), len);
    i += len;
  }
  return out;
}

}  // namespace

// ---- pending responses ---------------------------------------------------------------------

PendingResponseTable::Registration PendingResponseTable::register_pending_response(
    const std::string& id) {
  auto [tx, rx] = rt::bounded_channel<ReceivedMessage>(kCallQueueCapacity);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // A session that is over takes no new calls: the queue ends at once (its sender goes here).
  if (!closed_) entries_.insert_or_assign(id, Entry{std::move(tx), flag});
  return Registration{std::move(rx), std::move(flag)};
}

void PendingResponseTable::remove_pending_response(const std::string& id) {
  std::optional<Entry> gone;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    gone.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

bool PendingResponseTable::deliver_pending_response(std::string_view id,
                                                    ReceivedMessage&& message) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // Built in the queue, so that a refused message stays the caller's.
  auto sent = it->second.tx.try_emplace(std::move(message));
  if (sent) return true;
  if (sent.error() == rt::TrySendError<ReceivedMessage>::Kind::Full) {
    // The call does not keep up: it ends, the others are not held up.
    it->second.overflowed->store(true);
    entries_.erase(it);
  }
  return false;
}

void PendingResponseTable::clear_pending_responses() {
  decltype(entries_) gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  gone.swap(entries_);
}

void PendingResponseTable::fail_pending_responses(RpcError error) {
  decltype(entries_) gone;
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = std::move(error);
  closed_ = true;
  gone.swap(entries_);
}

std::optional<RpcError> PendingResponseTable::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::size_t PendingResponseTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- channel -------------------------------------------------------------------------------

namespace {
struct ActiveSession {
  std::shared_ptr<session::SessionController> session;
  std::shared_ptr<PendingResponseTable> pending;
  std::shared_ptr<std::atomic<bool>> dispatcher_done;
};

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
        log::trace(kChannelTarget, "Received message for unknown rpc-id, dropping", {{"rpc_id", id}});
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
      log::debug(kChannelTarget, "Response dispatcher: peer gone, closing session", {{"name", peer}});
      auto ending = end_session(
          wrapper, *pending, *app, done,
          RpcError::rpc(RpcCode::Unavailable, fmt::format("Peer {} is unavailable", peer)));
      co_await std::move(ending);
      co_return;
    }
    log::debug(kChannelTarget, "Response dispatcher: session closed", {{"error", got.error().text()}});
    pending->clear_pending_responses();
    (void)done;
    co_return;
  }
}
}  // namespace

struct RpcChannel::State {
  explicit State(asio::any_io_executor ex) : tasks(std::move(ex)) {}
  // The channel's tasks: session creation, the response dispatcher of its persistent session,
  // and the request senders of its calls. They go with the channel and its last call.
  rt::JoinSet tasks;
  std::shared_ptr<RpcApp> app;
  std::optional<std::uint64_t> connection_id;
  proto::Name remote;
  std::vector<proto::Name> members;  // duplicates collapsed
  // What a call counts end-of-stream markers against, made once from `members`: each distinct
  // member key (member_key of the member with its id reset) with the name shown for it, in
  // order, and the place of each key.
  std::vector<std::pair<proto::Name, proto::Name>> member_keys;
  std::unordered_map<proto::Name, std::size_t, session::NameHash> member_index;
  bool is_group = false;
  rt::Mutex slot_mu;
  std::optional<ActiveSession> slot;  // under slot_mu
  // The call slots, and the number of calls waiting for one.
  rt::Semaphore call_slots{kMaxConcurrentCalls};
  std::atomic<std::size_t> num_queued{0};
};

RpcChannel RpcChannel::create(std::shared_ptr<RpcApp> app, proto::Name remote,
                              std::optional<std::uint64_t> connection_id) {
  std::vector<proto::Name> one{std::move(remote)};
  return *new_with_members(std::move(app), std::move(one), false, connection_id);
}

RpcResult<RpcChannel> RpcChannel::new_with_members(std::shared_ptr<RpcApp> app,
                                                   std::vector<proto::Name> members, bool is_group,
                                                   std::optional<std::uint64_t> connection_id) {
  if (members.empty())
    return std::unexpected(RpcError::rpc(RpcCode::InvalidArgument, "members must not be empty"));
  if (!is_group && members.size() != 1)
    return std::unexpected(
        RpcError::rpc(RpcCode::InvalidArgument, "P2P channel requires exactly one member"));
  auto s = std::make_shared<State>(app->executor());
  for (auto& m : members) {
    bool seen = false;
    for (const auto& k : s->members) seen = seen || k == m;
    if (!seen) s->members.push_back(std::move(m));
  }
  for (auto shown : s->members) {
    if (shown.name) shown.reset_id();
    auto key = member_key(shown);
    if (s->member_index.emplace(key, s->member_keys.size()).second)
      s->member_keys.emplace_back(std::move(key), std::move(shown));
  }
  if (is_group) {
    auto own = app->name().string_components();
    s->remote = proto::Name::from_strings(own[0], own[1], crypto::uuid::v4_string());
  } else {
    s->remote = s->members.front();
  }
  s->app = std::move(app);
  s->connection_id = connection_id;
  s->is_group = is_group;
  return RpcChannel(std::move(s));
}

const proto::Name& RpcChannel::remote() const { return state_->remote; }
bool RpcChannel::is_group() const { return state_->is_group; }
std::size_t RpcChannel::num_tasks() const { return state_->tasks.size(); }

namespace {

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

}  // namespace

namespace {
// acquired_from: what a call takes of the installed session (the slot's mutex held).
AcquiredSession acquired_from(const RpcChannel::State& s) {
  AcquiredSession out{s.slot->session, s.slot->pending, {}};
  for (auto m : s.members) {
    if (m.name) m.reset_id();
    out.members.push_back(std::move(m));
  }
  return out;
}

// live_session: the installed session when it is alive and the slot is free at once; nullopt
// when the call has to wait for the slot or a session has to be made. A call counts its members
// from the channel's member_keys, so the members are not copied here.
std::optional<AcquiredSession> live_session(RpcChannel::State& s) {
  auto guard = s.slot_mu.try_lock();
  if (!guard || !s.slot || s.slot->dispatcher_done->load()) return std::nullopt;
  return AcquiredSession{s.slot->session, s.slot->pending, {}};
}
}  // namespace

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

// ---- calls ---------------------------------------------------------------------------------

namespace {

// SendOutcome: what a call learns of its request sender: nothing while the sender runs or once
// it has sent everything, else the failure that ended it.
class SendOutcome {
 public:
  void fail(RpcError error) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(error);
  }
  std::optional<RpcError> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<RpcError> failure_;
};

// SendReport: the sender's one report to its call. A failure is recorded, then the call's reply
// queue is ended, which wakes the call's wait for replies: the call needs no second wait for its
// sender. A sender that goes without reporting (its task was stopped) reports that.
class SendReport {
 public:
  SendReport(std::shared_ptr<SendOutcome> outcome, std::shared_ptr<PendingResponseTable> pending,
             std::string rpc_id)
      : outcome_(std::move(outcome)), pending_(std::move(pending)), rpc_id_(std::move(rpc_id)) {}
  SendReport(SendReport&& o) noexcept = default;
  SendReport(const SendReport&) = delete;
  ~SendReport() {
    if (outcome_)
      report(std::unexpected(RpcError::rpc(RpcCode::Internal, "Send task panicked: task was cancelled")));
  }
  void report(RpcResult<void> result) {
    auto outcome = std::move(outcome_);
    if (!outcome || result) return;
    outcome->fail(std::move(result.error()));
    pending_->remove_pending_response(rpc_id_);
  }

 private:
  std::shared_ptr<SendOutcome> outcome_;
  std::shared_ptr<PendingResponseTable> pending_;
  std::string rpc_id_;
};

// The messages of a call's request side, in the order they go: the request, then the request
// end-of-stream marker.
constexpr std::size_t kRequestMessages = 2;

// publish_failed: what a call ends with when the session refuses its message `index`.
RpcError publish_failed(std::size_t index, const session::SessionError& e) {
  const std::string chain = session::format_error_chain(e);
  return RpcError::rpc(RpcCode::Internal, index == 0 ? chain : "Failed to send EOS: " + chain);
}

// RequestEnd: the request side of one call once both its messages are with the session. Their
// completions hand their results over as they come, on the thread that reports them, with no
// task waiting for them: the last one in has the closing marker sent, from the channel's
// executor, or reports the first failure in sending order to the call. A closing marker that has
// to wait for room in the session's channel is sent by a task of the channel. Once the channel
// has gone, no marker is sent: its tasks would have gone with it.
class RequestEnd : public std::enable_shared_from_this<RequestEnd> {
 public:
  RequestEnd(std::shared_ptr<session::SessionController> session, proto::Name destination,
             std::string service, std::string method, std::string rpc_id,
             std::weak_ptr<RpcChannel::State> channel, SendReport report)
      : session_(std::move(session)),
        destination_(std::move(destination)),
        service_(std::move(service)),
        method_(std::move(method)),
        rpc_id_(std::move(rpc_id)),
        channel_(std::move(channel)),
        report_(std::move(report)) {}

  // watch hands `handles` (the request's, then the marker's) their callbacks.
  static void watch(const std::shared_ptr<RequestEnd>& self,
                    std::array<session::CompletionHandle, kRequestMessages>&& handles) {
    for (std::size_t i = 0; i < kRequestMessages; ++i)
      std::move(handles[i]).on_done([self, i](session::SessionResult<void> done) {
        self->completed(i, std::move(done));
      });
  }

  // send_rest: the messages of a call that did not go at once (`unsent`, from message `first`
  // on), sent in order as room comes, then watched as the others are.
  static asio::awaitable<void> send_rest(std::shared_ptr<RequestEnd> self, std::size_t first,
                                         std::vector<session::OutgoingMessage> unsent,
                                         std::vector<session::CompletionHandle> sent) {
    for (std::size_t i = 0; i < unsent.size(); ++i) {
      auto queueing = self->session_->queue(std::move(unsent[i]));
      auto queued = co_await std::move(queueing);
      if (!queued) {
        self->report_.report(std::unexpected(publish_failed(first + i, queued.error())));
        co_return;
      }
      sent.push_back(std::move(*queued));
    }
    watch(self, {std::move(sent[0]), std::move(sent[1])});
  }

 private:
  void completed(std::size_t i, session::SessionResult<void> done) {
    if (!done) failures_[i] = std::move(done.error());
    // The last result in sees every other one.
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) finish();
  }

  void finish() {
    for (auto& failure : failures_) {
      if (!failure) continue;
      // A request that did not arrive because the peer is gone: the call may be tried again.
      const RpcCode code = failure->is<session::SessionError::ParticipantDisconnected>()
                               ? RpcCode::Unavailable
                               : RpcCode::Internal;
      report_.report(std::unexpected(RpcError::rpc(
          code, fmt::format("Failed to complete sending {}-{}: {}", service_, method_,
                            session::format_error_chain(*failure)))));
      return;
    }
    // The closing marker goes out from the channel's executor in a turn of its own, as the
    // resumed sender task did: sent from here, in the midst of the session's handling of the
    // acknowledgement, it would leave the session's writes to the link less well batched.
    auto channel = channel_.lock();
    if (!channel) return;  // the channel's tasks, and so this marker, went with it
    asio::post(channel->app->executor(),
               [self = shared_from_this()] { self->send_closing_marker(); });
  }

  void send_closing_marker() {
    // The closing marker: "kovarpc-code" "0" and the call's id.
    auto marker = session_->prepare_publish(destination_, {}, std::string(kPayloadType),
                                            rpc_status_metadata(RpcCode::Ok, rpc_id_));
    if (auto queued = session_->try_queue(marker)) {
      if (!*queued) report_.report(std::unexpected(publish_failed(1, queued->error())));
      else report_.report(RpcResult<void>{});
      return;
    }
    if (auto channel = channel_.lock())
      channel->tasks.spawn(send_closing(shared_from_this(), std::move(marker)),
                           "rpc closing marker");
  }

  static asio::awaitable<void> send_closing(std::shared_ptr<RequestEnd> self,
                                            session::OutgoingMessage marker) {
    auto queueing = self->session_->queue(std::move(marker));
    auto queued = co_await std::move(queueing);
    if (!queued) self->report_.report(std::unexpected(publish_failed(1, queued.error())));
    else self->report_.report(RpcResult<void>{});
  }

  std::shared_ptr<session::SessionController> session_;
  proto::Name destination_;
  std::string service_;
  std::string method_;
  std::string rpc_id_;
  std::weak_ptr<RpcChannel::State> channel_;
  SendReport report_;
  std::array<std::optional<session::SessionError>, kRequestMessages> failures_;
  std::atomic<std::size_t> remaining_{kRequestMessages};
};

// send_request publishes a call's request and its request end-of-stream marker, at once where
// the session's channel has room for them (the common case: no task), else through a task of
// the channel that waits for room; their completions then lead to the closing marker
// (RequestEnd). The error: the session refused a message at once.
RpcResult<void> send_request(const std::shared_ptr<RpcChannel::State>& channel,
                             std::shared_ptr<session::SessionController> session,
                             proto::MetadataMap call,
                             const std::string& service, const std::string& method,
                             const std::string& rpc_id, proto::Bytes request, SendReport report) {
  std::vector<session::OutgoingMessage> unsent;
  unsent.push_back(session->prepare_publish(channel->remote, std::move(request),
                                            std::string(kPayloadType),
                                            request_metadata(std::move(call), service, method,
                                                             rpc_id)));
  proto::MetadataMap request_end = rpc_status_metadata(RpcCode::Ok, rpc_id);
  request_end.insert_or_assign(std::string(kDirKey), std::string(kDirRequest));
  unsent.push_back(session->prepare_publish(channel->remote, {}, std::string(kPayloadType),
                                            std::move(request_end)));
  std::vector<session::CompletionHandle> sent;
  std::size_t next = 0;
  for (; next < unsent.size(); ++next) {
    auto queued = session->try_queue(unsent[next]);
    if (!queued) break;
    if (!*queued) return std::unexpected(publish_failed(next, queued->error()));
    sent.push_back(std::move(**queued));
  }
  auto end = std::make_shared<RequestEnd>(session, channel->remote, service, method, rpc_id,
                                          channel, std::move(report));
  if (next == unsent.size()) {
    RequestEnd::watch(end, {std::move(sent[0]), std::move(sent[1])});
    return RpcResult<void>{};
  }
  unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(next));
  channel->tasks.spawn(
      RequestEnd::send_rest(std::move(end), next, std::move(unsent), std::move(sent)),
      "rpc request sender");
  return RpcResult<void>{};
}

// send_cancel tells the server that the caller dropped call `rpc_id`.
asio::awaitable<void> send_cancel(std::shared_ptr<session::SessionController> session,
                                  proto::Name destination, std::string rpc_id) {
  auto publishing = publish_on(session, destination, {}, cancel_metadata(rpc_id));
  auto published = co_await std::move(publishing);
  if (!published)
    log::debug(kChannelTarget, "Could not send cancel",
               {{"rpc_id", rpc_id}, {"error", published.error().text()}});
}

// How long a unary call waits, after its answer, for the server's closing marker.
constexpr rt::Duration kEndMarkerWait = std::chrono::seconds(2);

// before_deadline: what `op` yields, or nullopt when `deadline` passes first.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(rt::Clock& clock, rt::TimePoint deadline,
                                                  asio::awaitable<T> op) {
  auto timer = clock.sleep_to(deadline);
  auto racing = rt::select(std::move(op), std::move(timer));
  auto ev = co_await std::move(racing);
  if (std::holds_alternative<rt::Elapsed>(ev)) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<T>(ev)));
}

// unless_link_lost: what `op` yields, or the link's error when the link the channel goes over
// is down first (at once when it already is: `op` does not start).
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

// QueuedCall counts one call waiting for a slot while it lives.
class QueuedCall {
 public:
  explicit QueuedCall(std::atomic<std::size_t>& n) : n_(n) {}
  QueuedCall(const QueuedCall&) = delete;
  ~QueuedCall() { n_.fetch_sub(1); }

 private:
  std::atomic<std::size_t>& n_;
};

}  // namespace

struct RpcCallStream::Call {
  std::shared_ptr<RpcChannel::State> channel;
  std::string service;
  std::string method;
  proto::Bytes request;
  std::optional<rt::Duration> timeout;
  std::optional<proto::MetadataMap> metadata;

  bool started = false;
  bool ended = false;
  rt::TimePoint deadline{};
  std::shared_ptr<PendingResponseTable> pending;
  std::string rpc_id;
  std::optional<rt::Receiver<ReceivedMessage>> responses;
  std::shared_ptr<std::atomic<bool>> overflowed;
  std::shared_ptr<SendOutcome> sent;
  // Whether each of the channel's member_keys has ended the call.
  std::vector<bool> eos_seen;
  std::size_t expected = 0;
  std::size_t completed = 0;
  std::optional<rt::SemaphorePermit> slot;
  std::shared_ptr<session::SessionController> session;
  // The server has finished the call (every member answered, or the session ended): nothing to
  // cancel.
  bool answered = false;
  // The deadline of the wait for replies: one timer, armed the first time the call waits, for
  // `alarm_at`. When it rings, the call's entry is removed, which ends its reply queue and so
  // the wait, and `timed_out` tells why.
  struct Timeout {
    std::atomic<bool> fired{false};
    std::shared_ptr<PendingResponseTable> table;
    std::string rpc_id;
  };
  rt::Alarm alarm;
  rt::TimePoint alarm_at{};
  // Made once per call, for every alarm the call arms: each alarm holds only this.
  std::shared_ptr<Timeout> timed_out;

  ~Call() { release(); }
  // arm_deadline arms the alarm for `deadline`, unless it is armed for it already.
  void arm_deadline(rt::Clock& clock, const asio::any_io_executor& ex) {
    if (alarm.armed() && alarm_at == deadline) return;
    if (!timed_out) {
      timed_out = std::make_shared<Timeout>();
      timed_out->table = pending;
      timed_out->rpc_id = rpc_id;
    }
    alarm_at = deadline;
    alarm = rt::Alarm(clock, ex, deadline, [timeout = timed_out] {
      timeout->fired.store(true);
      timeout->table->remove_pending_response(timeout->rpc_id);
    });
  }
  void release() {
    alarm.cancel();
    timed_out.reset();
    if (pending) {
      pending->remove_pending_response(rpc_id);
      if (!answered && session)
        channel->tasks.spawn(send_cancel(session, channel->remote, rpc_id), "rpc cancel");
    }
    pending.reset();
    session.reset();
    responses.reset();
    sent.reset();
    slot.reset();
  }
  std::optional<RpcResult<RpcResponseItem>> finish(std::optional<RpcResult<RpcResponseItem>> last) {
    ended = true;
    release();
    return last;
  }
  // count marks `key` finished; true when every member has.
  bool count(const proto::Name& key) {
    auto it = channel->member_index.find(key);
    if (it != channel->member_index.end() && !eos_seen[it->second]) {
      eos_seen[it->second] = true;
      ++completed;
    }
    answered = completed >= expected;
    return answered;
  }
};

RpcCallStream::RpcCallStream(std::unique_ptr<Call> call) : call_(std::move(call)) {}
RpcCallStream::RpcCallStream(RpcCallStream&&) noexcept = default;
RpcCallStream& RpcCallStream::operator=(RpcCallStream&&) noexcept = default;
RpcCallStream::~RpcCallStream() = default;

RpcCallStream RpcChannel::streaming_call(std::string service, std::string method,
                                         proto::Bytes request, std::optional<rt::Duration> timeout,
                                         std::optional<proto::MetadataMap> metadata) const {
  auto c = std::make_unique<RpcCallStream::Call>();
  c->channel = state_;
  c->service = std::move(service);
  c->method = std::move(method);
  c->request = std::move(request);
  c->timeout = timeout;
  c->metadata = std::move(metadata);
  return RpcCallStream(std::move(c));
}

asio::awaitable<std::optional<RpcResult<RpcResponseItem>>> RpcCallStream::next() {
  using Item = std::optional<RpcResult<RpcResponseItem>>;
  Call& c = *call_;
  if (c.ended) co_return std::nullopt;
  RpcApp& app = *c.channel->app;
  rt::Clock& clock = app.clock();
  if (!c.started) {
    c.started = true;
    // The call's context is its metadata alone here: "kovarpc-timeout" and the caller's entries.
    proto::MetadataMap call = call_metadata(clock, c.timeout, c.metadata);
    c.deadline = rt::deadline_after(clock.now(), c.timeout.value_or(kDefaultCallTimeout));
    c.slot = c.channel->call_slots.try_acquire();
    if (!c.slot) {
      if (c.channel->num_queued.fetch_add(1) >= kMaxQueuedCalls) {
        c.channel->num_queued.fetch_sub(1);
        co_return c.finish(Item(std::unexpected(
            RpcError::rpc(RpcCode::ResourceExhausted, "Too many calls waiting on the channel"))));
      }
      QueuedCall queued(c.channel->num_queued);
      auto waiting = before_deadline(clock, c.deadline, c.channel->call_slots.acquire());
      auto permit = co_await std::move(waiting);
      if (!permit)
        co_return c.finish(Item(std::unexpected(RpcError::rpc(
            RpcCode::DeadlineExceeded, "Client deadline exceeded while waiting for a call slot"))));
      c.slot.emplace(std::move(*permit));
    }
    // The channel's session is usually up: then the call takes it at once, without a race
    // against its deadline.
    std::optional<RpcResult<AcquiredSession>> set_up;
    if (clock.now() < c.deadline)
      if (auto live = live_session(*c.channel)) set_up.emplace(std::move(*live));
    if (!set_up) {
      RpcChannel channel(c.channel);
      auto setting_up = before_deadline(clock, c.deadline,
                                        unless_link_lost(*c.channel, channel.acquire_session()));
      set_up = co_await std::move(setting_up);
    }
    if (!set_up)
      co_return c.finish(Item(std::unexpected(RpcError::rpc(
          RpcCode::DeadlineExceeded, "Client deadline exceeded during session setup"))));
    auto& acquired = *set_up;
    if (!acquired) co_return c.finish(Item(std::unexpected(std::move(acquired.error()))));
    c.expected = c.channel->member_keys.size();
    c.eos_seen.assign(c.expected, false);
    c.rpc_id = new_rpc_id();
    c.session = acquired->session;
    c.pending = acquired->pending;
    auto reg = c.pending->register_pending_response(c.rpc_id);
    c.responses.emplace(std::move(reg.responses));
    c.overflowed = std::move(reg.overflowed);
    c.sent = std::make_shared<SendOutcome>();
    auto sending = send_request(c.channel, acquired->session, std::move(call),
                                c.service, c.method, c.rpc_id, std::move(c.request),
                                SendReport(c.sent, c.pending, c.rpc_id));
    if (!sending) co_return c.finish(Item(std::unexpected(std::move(sending.error()))));
  }
  auto receive_deadline = [] {
    return Item(std::unexpected(RpcError::rpc(RpcCode::DeadlineExceeded,
                                              "Client deadline exceeded while receiving response")));
  };
  for (;;) {
    // The reply lands in `reply` (a wait moves it there straight from the queue); `ended` once
    // the queue has ended.
    std::optional<ReceivedMessage> reply;
    bool ended = false;
    // A reply already queued is taken without arming the deadline (one that has passed still
    // ends the call first).
    if (clock.now() >= c.deadline) co_return c.finish(receive_deadline());
    if (auto ready = c.responses->try_recv()) {
      reply.emplace(std::move(*ready));
    } else {
      ended = ready.error() == rt::TryRecvError::Closed;
      // A failed send ends the reply queue (see SendReport), and so does the deadline's alarm:
      // this one wait also covers the request's sender and the deadline.
      if (!ended) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        c.arm_deadline(clock, ex);
        auto receiving = c.responses->recv_into(reply);
        ended = !co_await std::move(receiving);
        if (ended && c.timed_out->fired.load()) co_return c.finish(receive_deadline());
      }
    }
    if (ended) {
      if (auto lost = c.pending->failure()) {
        c.answered = true;
        co_return c.finish(Item(std::unexpected(std::move(*lost))));
      }
      if (auto unsent = c.sent->failure())
        co_return c.finish(Item(std::unexpected(std::move(*unsent))));
      if (c.overflowed && c.overflowed->load())
        co_return c.finish(Item(std::unexpected(RpcError::rpc(
            RpcCode::ResourceExhausted, "Response queue full: the call did not keep up"))));
      if (c.completed >= c.expected) co_return c.finish(std::nullopt);
      c.answered = true;  // the session ended: no server is left to tell
      if (c.channel->is_group) {
        RpcError::MulticastSessionClosed closed;
        for (std::size_t i = 0; i < c.expected; ++i)
          (c.eos_seen[i] ? closed.received : closed.missing)
              .push_back(c.channel->member_keys[i].second.to_string());
        closed.completed = closed.received.size();
        closed.total = closed.received.size() + closed.missing.size();
        co_return c.finish(Item(std::unexpected(RpcError{std::move(closed)})));
      }
      co_return c.finish(Item(std::unexpected(RpcError::rpc(
          RpcCode::Internal,
          fmt::format("Session closed after {}/{} EOS markers", c.completed, c.expected)))));
    }
    ReceivedMessage& m = *reply;
    // The reply's source moves out: nothing reads it from the message after this.
    proto::Name src = std::move(m.source);
    if (src.name) src.reset_id();
    if (is_end_of_stream(m)) {
      if (c.count(member_key(src))) co_return c.finish(std::nullopt);
      continue;
    }
    const RpcCode code = parse_status_code_view(metadata_value(m.metadata, kCodeKey));
    // A successful reply ends nothing: its member's key is not needed.
    if (code == RpcCode::Ok)
      co_return Item(RpcResponseItem{std::move(src), std::move(m.payload)});
    std::string message = lossy_utf8(m.payload);
    const bool all = c.count(member_key(src));
    RpcError e = c.channel->is_group
                     ? RpcError{RpcError::MulticastRpc{src.to_string(), code, std::move(message),
                                                       std::nullopt}}
                     : RpcError::rpc(code, std::move(message));
    if (all) c.ended = true;  // the error is the last item; release happens on the next poll
    co_return Item(std::unexpected(std::move(e)));
  }
}

asio::awaitable<RpcResult<proto::Bytes>> RpcChannel::unary_call(
    std::string service, std::string method, proto::Bytes request,
    std::optional<rt::Duration> timeout, std::optional<proto::MetadataMap> metadata) const {
  auto stream = streaming_call(std::move(service), std::move(method), std::move(request), timeout,
                               std::move(metadata));
  auto taking = stream.next();
  auto first = co_await std::move(taking);
  if (!first)
    co_return std::unexpected(RpcError::rpc(RpcCode::Internal, "No response received"));
  if (!*first) co_return std::unexpected(std::move(first->error()));
  // The one response is in: nothing is cancelled. The server ends the call with its closing
  // marker, which is taken (and so acknowledged) before the caller goes on: a caller that closes
  // its session at once would otherwise cut the server's wait for that acknowledgement. The wait
  // is short and bounded, since the answer is in either way.
  // The marker usually follows the answer at once and is then taken without a timer; the
  // call's own deadline, cut to the short wait, bounds the rest.
  auto& call = *stream.call_;
  call.answered = true;
  rt::Clock& clock = call.channel->app->clock();
  call.deadline = std::min(call.deadline, clock.now() + kEndMarkerWait);
  auto closing = stream.next();
  (void)co_await std::move(closing);
  co_return std::move((*first)->payload);
}

}  // namespace parlanx::fabric::rpc
