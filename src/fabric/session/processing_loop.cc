#include "fabric/session/processing_loop.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "fabric/datapath/link.h"
#include "fabric/session/internal.h"
#include "log/log.h"
#include "rt/blocking_pool.h"
#include "rt/oneshot.h"
#include "rt/receive_until.h"
#include "rt/runtime.h"
#include "rt/select.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace {

std::uint32_t msg_id_of(const proto::Message& m) {
  return m.is_publish() ? m.get_message_id() : 0;
}

std::string msg_type_of(const proto::Message& m) {
  return m.is_publish() ? std::string(proto::protobuf_name(m.get_session_message_type())) : "";
}

// eviction_key: the participant a handled GroupUpdate removes, or the source of a LeaveRequest.
std::optional<proto::Name> eviction_key(const proto::Message& m) {
  switch (m.get_session_message_type()) {
    case proto::SessionMessageType::GroupUpdate: {
      auto p = m.get_group_update_payload();
      if (!p || (*p)->op != proto::GroupUpdateOp::Remove || !(*p)->participant) return std::nullopt;
      auto n = (*p)->participant->get_name();
      if (!n) return std::nullopt;
      return std::move(*n);
    }
    case proto::SessionMessageType::LeaveRequest:
      return m.get_source();
    default:
      return std::nullopt;
  }
}

rt::Duration grace_of(const LoopContext& ctx) {
  return ctx.grace_period.value_or(kDefaultGracePeriod);
}

SessionOutputBatch replies_batch(std::vector<proto::Message> replies) {
  SessionOutputBatch b;
  for (auto& r : replies) b.emplace_back(ToKova{std::move(r)});
  return b;
}

enum class Step { Continue, Exit };
}  // namespace

TimerConfig control_timer_config(const SessionConfig& config) {
  return TimerConfig{config.interval.value_or(kDefaultControlInterval), std::nullopt,
                     config.max_retries.value_or(kDefaultControlRetries), TimerType::Constant};
}

ControllerSender make_controller_sender(const SessionSettings& s) {
  ControllerSender sender(control_timer_config(s.config), s.source, s.config.session_type,
                          s.session_id, heartbeat_interval(s.config.session_type), s.tx_session,
                          s.env);
  if (s.config.discovery_retries) sender.set_discovery_retries(*s.config.discovery_retries);
  return sender;
}

asio::awaitable<SessionResult<std::optional<mls::MlsState>>> create_mls_state(
    const SessionSettings& s) {
  using R = SessionResult<std::optional<mls::MlsState>>;
  if (!s.config.mls) co_return R(std::nullopt);
  mls::MlsClient client(s.auth_provider, s.verifier, s.group_storage);
  client.set_mls_suite_flag(s.mls_suite_flag);
  auto state = co_await mls::MlsState::init(std::move(client),
                                            s.config.mls->header_integrity_validation_percent);
  if (!state) co_return R(std::unexpected(SessionError::from_mls_state(std::move(state.error()))));
  co_return R(std::move(*state));
}

namespace {

enum class Delivery { Delivered, Closed, TimedOut };

void log_app_closed() {
  // The application closes its end when it is done with the session (a caller that has its
  // reply): what still arrives has nobody to go to, which is no fault.
  log::debug(internal::kControllerTarget, "failed to send message to application",
             {{"error", "channel closed"}});
}

asio::awaitable<Delivery> deliver_to_app(AppItem item, const LoopContext& ctx,
                                         const DeliveryLimit& limit) {
  auto outcome = [](bool sent) { return sent ? Delivery::Delivered : Delivery::Closed; };
  // With room there is nothing to wait for (and a limit already reached must not drop it).
  auto tried = ctx.app_tx->try_send(std::move(item));
  if (tried) co_return Delivery::Delivered;
  if (tried.error().is_closed()) co_return Delivery::Closed;
  auto sending = ctx.app_tx->send(std::move(tried.error().item));
  if (limit.until) {
    auto ev = co_await rt::select(ctx.clock->sleep_to(*limit.until), std::move(sending));
    if (std::holds_alternative<rt::Elapsed>(ev)) co_return Delivery::TimedOut;
    co_return outcome(std::get<bool>(ev));
  }
  if (limit.cancel) {
    auto ev = co_await rt::select(limit.cancel->cancelled(), std::move(sending));
    if (std::holds_alternative<rt::Cancelled>(ev)) co_return Delivery::TimedOut;
    co_return outcome(std::get<bool>(ev));
  }
  co_return outcome(co_await std::move(sending));
}

bool is_ack(const proto::Message& m) {
  return m.is_publish() && m.get_session_message_type() == proto::SessionMessageType::MsgAck;
}

// Progress: how far a batch's delivery got. The outputs before `app` have had their turn for
// the application; those before `kova`, for the fabric.
struct Progress {
  std::size_t app = 0;
  std::size_t kova = 0;
};

// deliver_now delivers, in send_outputs' order, what of `batch` goes without waiting: true
// when everything went. Otherwise `at` tells where delivery stopped; the output there is
// still in the batch, for a delivery that waits.
bool deliver_now(SessionOutputBatch& batch, const LoopContext& ctx, KovaSender& fabric_tx,
                 Progress& at) {
  for (; at.app < batch.size(); ++at.app) {
    auto* app = std::get_if<ToApp>(&batch[at.app]);
    if (!app) continue;
    auto tried = ctx.app_tx->try_send(std::move(app->item));
    if (tried) continue;
    if (tried.error().is_closed()) {
      log_app_closed();
      continue;
    }
    app->item = std::move(tried.error().item);
    return false;
  }
  for (; at.kova < batch.size(); ++at.kova) {
    auto* k = std::get_if<ToKova>(&batch[at.kova]);
    if (!k) continue;
    // A message of the session came over no wire: the queue counts it at its outbound weight,
    // as it counts any local application's, without measuring its encoding.
    const std::size_t len = datapath::outbound_weight(k->message);
    // The message goes into the box the queue keeps: it moves once on its way to the fabric.
    auto boxed = std::make_unique<datapath::InboundItem>(std::move(k->message));
    if (fabric_tx.try_send_boxed(boxed, len)) continue;
    k->message = std::move(**boxed);
    return false;
  }
  return true;
}

// deliver_waiting finishes what deliver_now left, waiting for room.
asio::awaitable<void> deliver_waiting(SessionOutputBatch& batch, const LoopContext& ctx,
                                      DeliveryLimit limit, Progress at) {
  bool withheld = false;
  for (; at.app < batch.size() && !withheld; ++at.app) {
    auto* app = std::get_if<ToApp>(&batch[at.app]);
    if (!app) continue;
    auto delivering = deliver_to_app(std::move(app->item), ctx, limit);
    switch (co_await std::move(delivering)) {
      case Delivery::Delivered:
        break;
      case Delivery::Closed:
        log_app_closed();
        break;
      case Delivery::TimedOut:
        log::debug(internal::kControllerTarget,
                   "the application took no more results before the session stopped, dropping "
                   "them unacknowledged");
        withheld = true;
        break;
    }
  }
  KovaSender tx = ctx.fabric_tx;
  for (; at.kova < batch.size(); ++at.kova) {
    auto* k = std::get_if<ToKova>(&batch[at.kova]);
    if (!k || (withheld && is_ack(k->message))) continue;
    const std::size_t len = datapath::outbound_weight(k->message);
    auto boxed = std::make_unique<datapath::InboundItem>(std::move(k->message));
    auto sending = tx.send_boxed(std::move(boxed), len);
    if (!co_await std::move(sending))
      log::error(internal::kControllerTarget, "failed to send message to KOVA",
                 {{"error", "channel closed"}});
  }
}

}  // namespace

asio::awaitable<void> send_outputs(SessionOutputBatch& batch, const LoopContext& ctx,
                                   DeliveryLimit limit) {
  KovaSender tx = ctx.fabric_tx;
  Progress at;
  if (deliver_now(batch, ctx, tx, at)) co_return;
  auto waiting = deliver_waiting(batch, ctx, limit, at);
  co_await std::move(waiting);
}

namespace {

// is_group_data: a message that a session with MLS seals or opens (a data message).
bool is_group_data(SessionMessage& command) {
  auto* on = command.get<SessionMessage::OnMessage>();
  if (!on || !on->message.is_publish()) return false;
  const auto type = on->message.get_session_message_type();
  return type == proto::SessionMessageType::Msg || type == proto::SessionMessageType::RtxReply;
}

// OffLoopWork: a role's AheadWork handed to the blocking pool. Whoever takes it first runs it:
// a thread of the pool, or the loop itself when the command's turn comes before the pool has
// started it (or while the loop waits for an earlier work the pool is running), so that the
// loop never waits for a pool that is busy with other work (nor for one that went: a job
// dropped unrun is taken by the loop).
struct OffLoopWork {
  explicit OffLoopWork(std::unique_ptr<AheadWork> w) : work(std::move(w)) {}
  bool take() { return !taken.exchange(true, std::memory_order_acq_rel); }
  std::unique_ptr<AheadWork> work;
  std::atomic<bool> taken{false};
  // Set by a pool's run once the work has run (or failed to), before `ran` is told.
  std::atomic<bool> finished{false};
};

// run_handed: a pool's run of `w`, unless the loop took it first; `ran` is told either way. A
// work that failed to run (out of memory) leaves its result unset, and its role does it again in
// the command's turn.
void run_handed(OffLoopWork& w, rt::OneshotSender<bool>& ran) {
  try {
    if (w.take()) w.work->run();
  } catch (...) {
  }
  w.finished.store(true, std::memory_order_release);
  (void)ran.send(true);
}

// kWorksPerPoolJob: how many works may wait for each job of the blocking pool that runs a loop's
// work before another job is started for them. A short burst (the few messages of a call) takes
// one job, and the loop itself runs, in its turn, a work that job has not reached, so the two
// share it; a deeper one (a window of messages) spreads over more threads of the pool.
constexpr std::size_t kWorksPerPoolJob = 2;

// AheadRelay: the work one loop hands to the blocking pool, queued in the order it came, and the
// count of the pool jobs that run it. A job runs what is queued, one work after another, until
// nothing is left, so a burst of hand-offs wakes one thread of the pool for kWorksPerPoolJob
// works or more instead of one for each work: each wake-up of a pool thread (and each time it
// takes the loop's CPU from it) costs about as much as the check it runs. The relay is shared
// with the jobs, which may outlive the loop.
class AheadRelay {
 public:
  // add queues `work`; true when the caller is to post a job to the pool for it.
  bool add(std::shared_ptr<OffLoopWork> work, rt::OneshotSender<bool> ran) {
    std::lock_guard lock(mutex_);
    // What the loop has taken itself, at the front, has nothing left for a job.
    while (!queue_.empty() && queue_.front().work->taken.load(std::memory_order_acquire))
      queue_.pop_front();
    queue_.push_back(Entry{std::move(work), std::move(ran)});
    if (jobs_ > 0 && queue_.size() <= kWorksPerPoolJob * jobs_) return false;
    ++jobs_;
    return true;
  }
  // drain: the body of a pool job; runs what is queued until nothing is left.
  static void drain(const std::shared_ptr<AheadRelay>& self) {
    for (;;) {
      std::optional<Entry> next;
      {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty()) {
          --self->jobs_;
          return;
        }
        next.emplace(std::move(self->queue_.front()));
        self->queue_.pop_front();
      }
      run_handed(*next->work, next->ran);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<OffLoopWork> work;
    rt::OneshotSender<bool> ran;
  };
  std::mutex mutex_;
  std::deque<Entry> queue_;
  std::size_t jobs_ = 0;
};

// Opened: a command opened ahead of its turn, with its work: done already (`off_loop` empty),
// or handed to the pool, which tells `ran` when it has run it. A command sealed ahead has no
// `command` left: the role has handled it, and its work holds its batch.
struct Opened {
  std::optional<SessionMessage> command;
  std::unique_ptr<AheadWork> work;
  std::shared_ptr<OffLoopWork> off_loop;
  std::optional<rt::OneshotReceiver<bool>> ran;
  // The loop took and ran `off_loop`'s work itself while it waited for an earlier one.
  bool ran_here = false;
};

// The loop's own state.
class Loop {
 public:
  Loop(std::unique_ptr<RoleHandler> role, CommandReceiver commands, rt::CancellationToken cancel,
       LoopContext ctx, asio::any_io_executor ex)
      : role_(std::move(role)),
        commands_(std::move(commands)),
        cancel_(std::move(cancel)),
        ctx_(std::move(ctx)),
        guard_(ctx_.verifier, ctx_.mls, ctx_.replay_memory_size, *ctx_.clock, ctx_.reply_window),
        pool_(rt::blocking_pool_of(ex)),
        hands_off_(ctx_.hand_off || rt::Runtime::available_cpus() >= kMinCpusForPool) {}

  asio::awaitable<void> run() {
    auto init = co_await role_->init();
    if (!init) {
      log::error(internal::kControllerTarget, "failed to create MLS state",
                 {{"error", init.error().chain()}});
    } else {
      co_await iterate();
    }
    // What was opened or sealed ahead and not applied is dropped, as what is still queued is; a
    // job of the pool still running its work owns what it reads.
    opened_.clear();
    co_await shut_down();
  }

 private:
  asio::awaitable<void> iterate() {
    for (;;) {
      const bool draining = role_->is_draining();
      if (!draining && cancel_.is_cancelled()) {
        // What was opened ahead came before what is still queued.
        if (co_await apply_opened(opened_.size()) == Step::Exit) co_return;
        if (co_await on_cancel() == Step::Exit) co_return;
        continue;
      }
      if (drain_deadline_ && ctx_.clock->now() >= *drain_deadline_) {
        log::debug(internal::kControllerTarget, "graceful shutdown timeout reached, forcing exit");
        co_return;
      }
      // The next command: a local one, else one queued (handled straight from the channel,
      // without a move through `command`), else one waited for.
      std::optional<SessionMessage> command = role_->take_local_command();
      auto got = command ? std::expected<SessionMessage, rt::TryRecvError>(
                               std::unexpected(rt::TryRecvError::Empty))
                         : commands_.try_recv();
      SessionMessage* next = command ? &*command : got ? &*got : nullptr;
      if (!next && !opened_.empty()) {
        // Nothing more has come: the first of what was opened ahead takes its turn.
        if (co_await apply_opened(1) == Step::Exit) co_return;
        continue;
      }
      if (!next) {
        if (got.error() == rt::TryRecvError::Closed) {
          log::debug(
              internal::kControllerTarget,
              "Session channel closed, no more messages can arrive - exiting processing loop");
          co_return;
        }
        auto waiting = wait_for_command(command, draining);
        const bool came = co_await std::move(waiting);
        if (!came) continue;
        next = &*command;
        data_in_a_row_ = 0;  // the loop waited: the executor's other work has run
      }
      if (guard_.mls() && is_group_data(*next) && ++data_in_a_row_ > kGroupDataPerTurn) {
        // A long run of sealed or opened messages holds the thread for tens of microseconds
        // each: after a turn's worth the loop lets the executor's other work run, so what it
        // has sent so far leaves on its link while it goes on with the rest.
        data_in_a_row_ = 1;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      if (offers_ahead(*next) || offers_seal_ahead(*next)) {
        if (opened_.size() >= kMaxOpenedAhead && co_await apply_opened(1) == Step::Exit) co_return;
        if (auto step = take_ahead(*next)) {
          if (*step == Step::Exit) co_return;
          continue;
        }
      }
      // Whatever else comes is handled once everything opened before it has had its turn.
      if (co_await apply_opened(opened_.size()) == Step::Exit) co_return;
      std::optional<Waiting> rest;
      if (auto step = handle_now(*next, rest)) {
        if (*step == Step::Exit) co_return;
        continue;
      }
      auto finishing = finish(std::move(*next), std::move(rest));
      const Step step = co_await std::move(finishing);
      if (step == Step::Exit) co_return;
    }
  }

  // wait_for_command waits for the next command, into `command`: until the token is cancelled
  // while the session runs, until the drain deadline while it drains. False when none came.
  asio::awaitable<bool> wait_for_command(std::optional<SessionMessage>& command, bool draining) {
    if (!draining) {
      // One receive that also ends on the token: the command lands in `command`.
      auto receiving = rt::receive_until(commands_, command, cancel_.cancelled());
      const auto ev = co_await std::move(receiving);
      if (std::holds_alternative<rt::Cancelled>(ev)) co_return false;
      co_return std::get<rt::Taken>(ev).item;  // closed: seen at the next try_recv
    }
    auto ev = co_await rt::select(
        ctx_.clock->sleep_to(drain_deadline_.value_or(rt::TimePoint::max())), commands_.recv());
    if (std::holds_alternative<rt::Elapsed>(ev)) co_return false;
    auto& r = std::get<rt::Received<SessionMessage>>(ev).value;
    if (!r) co_return false;
    command = std::move(r);
    co_return true;
  }

  // take_ahead hands `next`, a command that offers_ahead or offers_seal_ahead, to the role to
  // open or seal ahead of its turn: the step to take next when the role took it, nullopt when
  // it is to be handled as usual.
  std::optional<Step> take_ahead(SessionMessage& next) {
    if (offers_ahead(next)) {
      auto work = role_->open_ahead(next);
      if (!work) return std::nullopt;
      keep_ahead(std::move(next), std::move(work));
      return Step::Continue;
    }
    // The command is dispatched now: what open decides (a session that drains refuses it) is
    // decided now.
    Opening at = open(next, false);
    if (at.done) return at.done;
    auto work = role_->seal_ahead(next);
    if (!work) return std::nullopt;
    keep_ahead(std::nullopt, std::move(work));
    return Step::Continue;
  }

  static bool is_request(const proto::Message& msg) {
    return msg.is_publish() && keeps_answer(msg.get_session_message_type());
  }

  // offers_ahead: whether `command` is one the role may open ahead of its turn: an inbound
  // message that the loop does not verify itself first.
  bool offers_ahead(SessionMessage& command) const {
    auto* on = command.get<SessionMessage::OnMessage>();
    return on && on->direction == MessageDirection::North && !needs_verification(on->message);
  }

  // offers_seal_ahead: whether `command` is one the role may seal ahead of its turn: a data
  // message from the application (the role seals only those of a group).
  static bool offers_seal_ahead(SessionMessage& command) {
    auto* on = command.get<SessionMessage::OnMessage>();
    return on && on->direction == MessageDirection::South && is_group_data(command);
  }

  // keep_ahead keeps `command`, opened (or, with none, the batch of a command sealed ahead), for
  // its turn, and starts its work: on the blocking pool when something else is waiting to be
  // handled meanwhile and the pool has CPUs to run it on, else here at once (a hand-over to the
  // pool would only add its wake-ups to the message's way).
  void keep_ahead(std::optional<SessionMessage> command, std::unique_ptr<AheadWork> work) {
    Opened o{std::move(command), nullptr, nullptr, std::nullopt};
    if (!work->has_work() || !hands_off_ || (opened_.empty() && commands_.size() == 0)) {
      work->run();
      o.work = std::move(work);
    } else {
      o.off_loop = std::make_shared<OffLoopWork>(std::move(work));
      auto [ran_tx, ran_rx] = rt::oneshot<bool>();
      o.ran.emplace(std::move(ran_rx));
      if (ctx_.hand_off) {
        ctx_.hand_off([w = o.off_loop, tx = std::move(ran_tx)]() mutable { run_handed(*w, tx); });
      } else if (relay_->add(o.off_loop, std::move(ran_tx))) {
        pool_.post([relay = relay_] { AheadRelay::drain(relay); });
      }
    }
    opened_.push_back(std::move(o));
  }

  // help_while_running: while a pool's job runs `running`, the loop runs, in their order, the
  // later works the pool has not started, instead of waiting idle for it: the loop is then
  // seldom parked and woken for a work, and the pool's threads have fewer works to run.
  void help_while_running(const OffLoopWork& running) {
    for (Opened& later : opened_) {
      if (running.finished.load(std::memory_order_acquire)) return;
      if (!later.off_loop || later.ran_here || !later.off_loop->take()) continue;
      later.off_loop->work->run();
      later.ran_here = true;
    }
  }

  // apply_opened hands the first `n` commands opened or sealed ahead to the role, in their
  // order, each once its work has run, and delivers their batches.
  asio::awaitable<Step> apply_opened(std::size_t n) {
    for (; n > 0 && !opened_.empty(); --n) {
      Opened o = std::move(opened_.front());
      opened_.pop_front();
      if (o.off_loop) {
        if (o.ran_here) {
          // Run already, while the loop waited for an earlier work.
        } else if (o.off_loop->take()) {
          o.off_loop->work->run();  // the pool has not started it: done here
        } else {
          help_while_running(*o.off_loop);
          (void)co_await o.ran->recv();  // the pool runs it: it tells when it is done
        }
        o.work = std::move(o.off_loop->work);
      }
      // A command sealed ahead was dispatched, and opened, when the role handled it.
      Opening at = o.command ? open(*o.command, false) : Opening{};
      if (at.done) {
        if (*at.done == Step::Exit) co_return Step::Exit;
        continue;
      }
      auto r = o.work->finish(o.command ? &*o.command : nullptr);
      std::optional<Waiting> rest;
      if (auto step = after_role(r, std::move(at.after), rest)) {
        if (*step == Step::Exit) co_return Step::Exit;
        continue;
      }
      auto waiting = deliver_waiting(rest->batch, ctx_, delivery_limit(), rest->at);
      co_await std::move(waiting);
      if (after_delivery(rest->after) == Step::Exit) co_return Step::Exit;
    }
    co_return Step::Continue;
  }

  // needs_verification: whether verify_inbound has anything to do for `msg` (a data message
  // of a session without MLS has not).
  bool needs_verification(const proto::Message& msg) const {
    return is_request(msg) || guard_.checks(msg);
  }

  // verify_inbound: the checks of an inbound message; true to go on with it. A retransmitted
  // request is answered here with the reply kept for it.
  asio::awaitable<bool> verify_inbound(const proto::Message& msg, bool during_drain) {
    const bool request = is_request(msg);
    auto v = co_await guard_.check(msg);
    if (!v) {
      if (v.error().is<SessionError::ControlMessageReplay>() && request) {
        if (auto replies = guard_.kept_replies(msg)) {
          log::debug(internal::kControllerTarget,
                     "repeated control request, sending the reply again",
                     {{"msg_id", msg_id_of(msg)}});
          SessionOutputBatch again = replies_batch(std::move(*replies));
          auto sending = send_outputs(again, ctx_);
          co_await std::move(sending);
          co_return false;
        }
      }
      log::debug(internal::kControllerTarget,
                 during_drain ? "dropping inbound message during drain: verification or replay "
                                "check failed"
                              : "dropping inbound message: verification or replay check failed",
                 {{"error", v.error().chain()},
                  {"msg_type", msg_type_of(msg)},
                  {"msg_id", msg_id_of(msg)}});
      co_return false;
    }
    if (!guard_.mls() && request) {
      if (auto replies = guard_.kept_replies(msg)) {
        log::debug(internal::kControllerTarget, "repeated control request, sending the reply again",
                   {{"msg_id", msg_id_of(msg)}});
        SessionOutputBatch again = replies_batch(std::move(*replies));
        auto sending = send_outputs(again, ctx_);
        co_await std::move(sending);
        co_return false;
      }
    }
    co_return true;
  }

  // After: what a command's handling does once its batch is delivered.
  struct After {
    std::optional<proto::Name> evict;
    bool draining_at_dispatch = false;
    // A StartDrain command brings its own grace period, which replaces the configured one.
    std::optional<rt::Duration> command_grace;
  };
  // Waiting: a batch that found no room for all its outputs, and where its delivery stopped.
  struct Waiting {
    SessionOutputBatch batch;
    Progress at;
    After after;
  };

  // Opening: how the start of a command's handling ended: handled already (`done`), or an
  // inbound message to verify before anything else (`verify`), or on to the role, with what
  // follows its handling (`after`). `inbound` is the message of a command from the fabric.
  struct Opening {
    std::optional<Step> done;
    bool verify = false;
    const proto::Message* inbound = nullptr;
    After after;
  };

  // open: the start of every command's handling, the same for handle_now and handle. A
  // participants query is answered; an inbound message that needs verification stops at
  // `verify` until it is `verified` (verification may wait, so only handle does it, and then
  // opens the command again); a message from the application is refused while the session
  // drains; and the drain and eviction settings of what follows are read.
  Opening open(SessionMessage& command, bool verified) {
    using M = SessionMessage;
    if (auto* q = command.get<M::GetParticipantsList>()) {
      (void)q->tx.send(role_->participants());
      return Opening{.done = Step::Continue};
    }
    auto* on = command.get<M::OnMessage>();
    const proto::Message* inbound =
        on && on->direction == MessageDirection::North ? &on->message : nullptr;
    if (inbound && !verified && needs_verification(*inbound))
      return Opening{.verify = true, .inbound = inbound};
    const bool draining_at_dispatch = role_->is_draining();
    if (draining_at_dispatch && on && on->direction == MessageDirection::South) {
      reject_draining(*on);
      return Opening{.done = Step::Continue};
    }
    Opening o{.inbound = inbound, .after = After{.draining_at_dispatch = draining_at_dispatch}};
    if (auto* d = command.get<M::StartDrain>()) o.after.command_grace = d->grace_period;
    if (inbound && inbound->is_publish()) o.after.evict = eviction_key(*inbound);
    return o;
  }

  // handle_now handles a command as far as it goes without waiting: the step to take next
  // once it is done. Otherwise nullopt, and either `rest` holds the batch that waits for
  // room, or, with `rest` empty, the command is untouched and needs handle.
  std::optional<Step> handle_now(SessionMessage& command, std::optional<Waiting>& rest) {
    Opening o = open(command, false);
    if (o.done) return o.done;
    // Verification may wait. A request, which keeps its reply for its retransmissions, is
    // always verified, so it goes to handle too.
    if (o.verify) return std::nullopt;
    auto r = role_->on_message_now(command);
    if (!r) return std::nullopt;
    return after_role(*r, std::move(o.after), rest);
  }

  // finish ends what handle_now left: the delivery of a batch that waits for room, or the
  // whole handling of a command.
  asio::awaitable<Step> finish(SessionMessage&& command, std::optional<Waiting> rest) {
    if (!rest) {
      auto handling = handle(std::move(command));
      co_return co_await std::move(handling);
    }
    auto waiting = deliver_waiting(rest->batch, ctx_, delivery_limit(), rest->at);
    co_await std::move(waiting);
    co_return after_delivery(rest->after);
  }

  // handle borrows `command` from the caller, which awaits it: the command moves only into the
  // role.
  asio::awaitable<Step> handle(SessionMessage&& command) {
    Opening o = open(command, false);
    if (o.verify) {
      if (!co_await verify_inbound(*o.inbound, false)) co_return Step::Continue;
      o = open(command, true);
    }
    if (o.done) co_return *o.done;
    std::optional<proto::Message> request;
    if (o.inbound && is_request(*o.inbound)) request = *o.inbound;
    auto r = co_await role_->on_message(std::move(command));
    if (r && request) guard_.keep_replies(*request, *r);
    std::optional<Waiting> rest;
    if (auto step = after_role(r, std::move(o.after), rest)) co_return *step;
    // Most batches go at once: only one that must wait for room takes a coroutine of its own.
    auto waiting = deliver_waiting(rest->batch, ctx_, delivery_limit(), rest->at);
    co_await std::move(waiting);
    co_return after_delivery(rest->after);
  }

  void reject_draining(SessionMessage::OnMessage& on) {
    log::debug(internal::kControllerTarget,
               "session is draining, rejecting new messages from application");
    if (on.ack_tx) (void)on.ack_tx->send(std::unexpected(SessionError::SessionDrainingDrop{}));
  }

  // after_role takes the role's result: a failure is logged, a batch delivered as far as it
  // goes without waiting. The step to take next, or nullopt with the batch that waits for
  // room in `rest`.
  std::optional<Step> after_role(SessionResult<SessionOutputBatch>& r, After&& after,
                                 std::optional<Waiting>& rest) {
    if (!r) {
      log::debug(internal::kControllerTarget,
                 after.draining_at_dispatch ? "Error processing message during graceful shutdown"
                                            : "Error processing message",
                 {{"error", r.error().chain()}});
      if (after.draining_at_dispatch) {
        log::debug(internal::kControllerTarget,
                   "Exiting processing loop due to error while draining");
        return Step::Exit;
      }
      return drain_step();
    }
    Progress at;
    if (!deliver_now(*r, ctx_, ctx_.fabric_tx, at)) {
      rest.emplace(Waiting{std::move(*r), at, std::move(after)});
      return std::nullopt;
    }
    return after_delivery(after);
  }

  // after_delivery: the steps that follow a delivered batch.
  Step after_delivery(const After& after) {
    if (after.evict) guard_.forget(*after.evict);
    if (!after.draining_at_dispatch && role_->is_draining()) {
      log::debug(internal::kControllerTarget,
                 "internal component requested draining, entering draining state");
      drain_deadline_ =
          rt::deadline_after(ctx_.clock->now(), after.command_grace.value_or(grace_of(ctx_)));
    }
    return drain_step();
  }

  Step drain_step() {
    if (role_->is_draining() && role_->drain_completed()) {
      log::debug(internal::kControllerTarget, "draining complete, exiting processing loop");
      return Step::Exit;
    }
    return Step::Continue;
  }

  // delivery_limit: a session that drains waits for its application until the drain deadline;
  // one that runs, until it is cancelled.
  DeliveryLimit delivery_limit() const {
    if (drain_deadline_) return DeliveryLimit{nullptr, drain_deadline_};
    if (cancel_.is_cancelled())
      return DeliveryLimit{nullptr, rt::deadline_after(ctx_.clock->now(), grace_of(ctx_))};
    return DeliveryLimit{&cancel_, std::nullopt};
  }

  asio::awaitable<Step> on_cancel() {
    const rt::Duration g = grace_of(ctx_);
    // What is queued is handled within the grace period too.
    const DeliveryLimit queued{nullptr, rt::deadline_after(ctx_.clock->now(), g)};
    log::debug(internal::kControllerTarget,
               "consuming pending messages before entering draining state");
    for (;;) {
      std::optional<SessionMessage> local = role_->take_local_command();
      auto got = local ? std::expected<SessionMessage, rt::TryRecvError>(std::move(*local))
                       : commands_.try_recv();
      if (!got) break;
      SessionMessage command = std::move(*got);
      if (auto* on = command.get<SessionMessage::OnMessage>();
          on && on->direction == MessageDirection::North) {
        if (needs_verification(on->message) && !co_await verify_inbound(on->message, true))
          continue;
      }
      auto r = co_await role_->on_message(std::move(command));
      if (!r) {
        log::error(internal::kControllerTarget,
                   "error processing message during draining - close immediately.",
                   {{"error", r.error().chain()}});
        break;
      }
      co_await send_outputs(*r, ctx_, queued);
    }
    SessionMessage start(SessionMessage::StartDrain{g});
    auto starting = role_->on_message(std::move(start));
    auto r = co_await std::move(starting);
    if (!r) {
      log::error(internal::kControllerTarget, "error during start drain",
                 {{"error", r.error().chain()}});
      co_return Step::Exit;
    }
    co_await send_outputs(*r, ctx_, queued);
    drain_deadline_ = rt::deadline_after(ctx_.clock->now(), g);
    log::debug(internal::kControllerTarget, "cancellation requested, entering draining state");
    if (role_->is_draining() && role_->drain_completed()) {
      log::debug(internal::kControllerTarget, "draining complete, exiting processing loop");
      co_return Step::Exit;
    }
    co_return Step::Continue;
  }

  asio::awaitable<void> shut_down() {
    role_->controller_sender().close();
    auto r = co_await role_->on_shutdown();
    if (!r)
      log::error(internal::kControllerTarget, "error during shutdown of session",
                 {{"error", r.error().chain()}});
    LayerSender layer = ctx_.layer_tx;
    LayerItem deleted(SessionMessage(SessionMessage::DeleteSession{ctx_.session_id}));
    auto sending = layer.send(std::move(deleted));
    (void)co_await std::move(sending);
  }

  std::unique_ptr<RoleHandler> role_;
  CommandReceiver commands_;
  rt::CancellationToken cancel_;
  LoopContext ctx_;
  InboundGuard guard_;
  std::optional<rt::TimePoint> drain_deadline_;
  // The data messages of a session with MLS handled one after another without a wait.
  std::size_t data_in_a_row_ = 0;
  // Commands opened or sealed ahead of their turn, in the order they came, and the pool of
  // their work.
  std::deque<Opened> opened_;
  rt::BlockingPool& pool_;
  std::shared_ptr<AheadRelay> relay_ = std::make_shared<AheadRelay>();
  // Whether work opened or sealed ahead goes off the loop (kMinCpusForPool).
  const bool hands_off_;
};

}  // namespace

asio::awaitable<void> processing_loop(std::unique_ptr<RoleHandler> role, CommandReceiver commands,
                                      rt::CancellationToken cancel, LoopContext ctx,
                                      TaskDone done) {
  {
    // The role, with the session's MLS state, lives until the shutdown steps have run.
    Loop loop(std::move(role), std::move(commands), std::move(cancel), std::move(ctx),
              co_await asio::this_coro::executor);
    co_await loop.run();
  }
  done.done();
}

}  // namespace parlanx::fabric::session
