#include "rt/race.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "rt/detail/strand.h"

namespace parlanx::rt {

namespace asio = boost::asio;

// `taken` decides between firing and cancelling: whoever sets it first, once. Only that side
// then touches `fire`. A single alarm's timer is used by its owner only (made, armed, cancelled);
// the sleep task's signal only on `strand`, and only while that task runs. A queued alarm's
// place in its queue (`pos`, `queued`) is the queue's, under the queue's mutex; `queue` and `ex`
// are set before it is queued and never change.
struct Alarm::State {
  std::function<void()> fire;
  std::atomic<bool> taken{false};
  std::optional<asio::steady_timer> timer;
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool started = false;  // on the strand
  bool ended = false;    // on the strand

  std::shared_ptr<DeadlineQueue::Core> queue;
  asio::any_io_executor ex;  // where a queued alarm's fire runs
  std::multimap<TimePoint, std::shared_ptr<State>>::iterator pos;
  bool queued = false;

  void ring();
};

struct DeadlineQueue::Core : std::enable_shared_from_this<Core> {
  using Entries = std::multimap<TimePoint, std::shared_ptr<Alarm::State>>;

  Core(Clock& c, asio::any_io_executor e) : clock(c), ex(std::move(e)) {}

  void insert(const std::shared_ptr<Alarm::State>& st, TimePoint at);
  void remove(Alarm::State& st);
  void close();
  // ring_due fires what is due, on the wake-up armed as `generation` `gen`, and arms the next.
  void ring_due(std::uint64_t gen);

  // A wake-up is planned under the mutex and armed outside it (arming a sleep may run it, and
  // its ring, at once); it is installed only if no later plan or an emptied queue came first.
  struct Wake {
    std::uint64_t gen;
    TimePoint at;
  };
  Wake plan_wake(TimePoint at);  // mutex held
  void start_wake(Wake wake);    // mutex not held

  Clock& clock;
  const asio::any_io_executor ex;
  std::atomic<bool> closed{false};
  mutable detail::SpinMutex mutex;
  Entries entries;       // by time; equal times in the order armed
  Alarm waker;           // the wake-up, while `waking`
  TimePoint waker_at{};  // its time
  bool waking = false;
  std::uint64_t generation = 0;  // of the current wake-up: an older one that still comes is stale
};

void Alarm::State::ring() {
  // A queue that has gone fires nothing, also what it had already handed on.
  if (queue && queue->closed.load(std::memory_order_acquire)) return;
  if (taken.exchange(true)) return;
  auto f = std::move(fire);
  f();
}

DeadlineQueue::Core::Wake DeadlineQueue::Core::plan_wake(TimePoint at) {
  waking = true;
  waker_at = at;
  return Wake{++generation, at};
}

void DeadlineQueue::Core::start_wake(Wake wake) {
  std::weak_ptr<Core> weak = weak_from_this();
  Alarm fresh = Alarm::single(clock, ex, wake.at, [weak, gen = wake.gen] {
    if (auto core = weak.lock()) core->ring_due(gen);
  });
  // What is replaced, or `fresh` itself when it came too late, is disarmed outside the mutex.
  Alarm replaced;
  std::lock_guard lock(mutex);
  if (wake.gen != generation || closed.load(std::memory_order_relaxed)) return;
  replaced = std::exchange(waker, std::move(fresh));
}

void DeadlineQueue::Core::insert(const std::shared_ptr<Alarm::State>& st, TimePoint at) {
  std::optional<Wake> wake;
  {
    std::lock_guard lock(mutex);
    if (closed.load(std::memory_order_relaxed)) return;  // it never fires
    st->pos = entries.emplace(at, st);
    st->queued = true;
    // Only an alarm earlier than the wake-up moves it.
    if (!waking || at < waker_at) wake = plan_wake(at);
  }
  if (wake) start_wake(*wake);
}

void DeadlineQueue::Core::remove(Alarm::State& st) {
  Alarm idle;
  std::lock_guard lock(mutex);
  if (!st.queued) return;
  entries.erase(st.pos);
  st.queued = false;
  // A wake-up for an earlier alarm that has gone stays: it finds nothing due and arms the next.
  // An empty queue keeps none, so that its context is left nothing to wait for.
  if (entries.empty() && waking) {
    waking = false;
    ++generation;
    idle = std::move(waker);
  }
}

void DeadlineQueue::Core::ring_due(std::uint64_t gen) {
  std::vector<std::shared_ptr<Alarm::State>> due;
  std::optional<Wake> wake;
  {
    std::lock_guard lock(mutex);
    if (closed.load(std::memory_order_relaxed) || gen != generation) return;
    waking = false;
    const TimePoint now = clock.now();
    while (!entries.empty() && entries.begin()->first <= now) {
      auto st = std::move(entries.begin()->second);
      entries.erase(entries.begin());
      st->queued = false;
      due.push_back(std::move(st));
    }
    if (!entries.empty()) wake = plan_wake(entries.begin()->first);
  }
  // Each fire goes to its own executor, in the order the alarms are due.
  for (auto& st : due) {
    const asio::any_io_executor target = st->ex;
    asio::post(target, [st = std::move(st)] { st->ring(); });
  }
  if (wake) start_wake(*wake);
}

void DeadlineQueue::Core::close() {
  Entries gone;
  Alarm idle;
  {
    std::lock_guard lock(mutex);
    closed.store(true, std::memory_order_release);
    gone.swap(entries);
    for (auto& [at, st] : gone) st->queued = false;
    waking = false;
    ++generation;
    idle = std::move(waker);
  }
  // What the disarmed alarms would have run goes now, not with their handles.
  for (auto& [at, st] : gone)
    if (!st->taken.exchange(true)) st->fire = nullptr;
}

DeadlineQueue::DeadlineQueue(Clock& clock, asio::any_io_executor ex)
    : core_(std::make_shared<Core>(clock, std::move(ex))) {}

DeadlineQueue::~DeadlineQueue() {
  core_->close();
}

void DeadlineQueue::close() {
  core_->close();
}

Alarm DeadlineQueue::arm(TimePoint at, const asio::any_io_executor& ex,
                         std::function<void()> fire) {
  auto st = std::make_shared<Alarm::State>();
  st->fire = std::move(fire);
  st->queue = core_;
  st->ex = ex;
  core_->insert(st, at);
  return Alarm(std::move(st));
}

std::size_t DeadlineQueue::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

namespace {

// The sleep of a clock that is not the system clock, as a task: it rings the alarm unless the
// alarm was cancelled, and ends without co_spawn's extra cancellation check.
asio::awaitable<void> alarm_sleep(std::shared_ptr<Alarm::State> st, Clock& clock, TimePoint at) {
  st->started = true;
  if (!st->taken.load()) {
    bool came = false;
    try {
      auto sleeping = clock.sleep_until_or_cancelled(at);
      came = co_await std::move(sleeping);
    } catch (...) {
    }
    if (came) st->ring();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

// The queue the system clock's alarms of one io_context share, closed as the context shuts
// down: an alarm still in it then never fires, as a timer of the context would not.
class SystemAlarms final : public asio::execution_context::service {
 public:
  using key_type = SystemAlarms;
  static asio::execution_context::id id;

  explicit SystemAlarms(asio::io_context& ctx)
      : service(ctx), queue_(system_clock(), ctx.get_executor()) {}
  ~SystemAlarms() override;

  DeadlineQueue& queue() { return queue_; }

 private:
  void shutdown() override { queue_.close(); }

  DeadlineQueue queue_;
};

asio::execution_context::id SystemAlarms::id;

// The queue of the context a thread last armed an alarm for is kept, so that arming does not take
// the context's service lock each time; the epoch moves when a context's queue goes, which makes
// every thread look again.
std::atomic<std::uint64_t> g_system_alarms_epoch{0};

SystemAlarms::~SystemAlarms() {
  g_system_alarms_epoch.fetch_add(1, std::memory_order_acq_rel);
}

struct SystemAlarmsCache {
  asio::io_context* ctx = nullptr;
  SystemAlarms* alarms = nullptr;
  std::uint64_t epoch = 0;
};
thread_local SystemAlarmsCache t_system_alarms;

using PlainExecutor = asio::io_context::executor_type;

// io_context_of: the io_context under `ex` (itself, or a strand over it), else null.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (const auto* plain = ex.target<PlainExecutor>()) return &plain->context();
  if (const auto* strand = ex.target<asio::strand<PlainExecutor>>())
    return &strand->get_inner_executor().context();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

// system_queue_for: the system clock's queue of the io_context under `ex`; null when `ex` is
// over another kind of context, whose alarms stay alarms of their own.
DeadlineQueue* system_queue_for(const asio::any_io_executor& ex) {
  asio::io_context* ctx = io_context_of(ex);
  if (!ctx) return nullptr;
  const std::uint64_t epoch = g_system_alarms_epoch.load(std::memory_order_acquire);
  SystemAlarmsCache& cache = t_system_alarms;
  if (cache.ctx != ctx || cache.epoch != epoch)
    cache = SystemAlarmsCache{ctx, &asio::use_service<SystemAlarms>(*ctx), epoch};
  return &cache.alarms->queue();
}

}  // namespace

Alarm::Alarm(Clock& clock, const asio::any_io_executor& ex, TimePoint at,
             std::function<void()> fire) {
  if (&clock == &system_clock())
    if (DeadlineQueue* queue = system_queue_for(ex)) {
      *this = queue->arm(at, ex, std::move(fire));
      return;
    }
  *this = single(clock, ex, at, std::move(fire));
}

Alarm Alarm::single(Clock& clock, const asio::any_io_executor& ex, TimePoint at,
                    std::function<void()> fire) {
  auto state = std::make_shared<State>();
  state->fire = std::move(fire);
  if (&clock == &system_clock()) {
    state->timer.emplace(ex, at);
    state->timer->async_wait([st = state](boost::system::error_code ec) {
      if (!ec) st->ring();
    });
    return Alarm(std::move(state));
  }
  state->strand = detail::serial_executor(ex);
  asio::co_spawn(state->strand, alarm_sleep(state, clock, at),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [st = state](std::exception_ptr) { st->ended = true; }));
  return Alarm(std::move(state));
}

Alarm& Alarm::operator=(Alarm&& o) noexcept {
  if (this != &o) {
    cancel();
    state_ = std::move(o.state_);
  }
  return *this;
}

void Alarm::cancel() {
  auto st = std::move(state_);
  if (!st || st->taken.exchange(true)) return;
  st->fire = nullptr;
  if (st->queue) {
    st->queue->remove(*st);
    return;
  }
  if (st->timer) {
    st->timer->cancel();
    return;
  }
  // A sleep not started yet sees `taken` as it starts; one that has ended needs nothing.
  asio::dispatch(st->strand, [st] {
    if (st->started && !st->ended) st->signal.emit(asio::cancellation_type::terminal);
  });
}

namespace detail {

std::shared_ptr<void> RaceFlagSlot::release(RaceCore& c) {
  std::lock_guard lock(c.mutex);
  list = nullptr;
  return std::move(owner);
}

void RaceFlagSlot::complete(boost::system::error_code ec) {
  auto c = std::move(core);
  if (!c) return;
  (void)release(*c);
  if (ec) return;  // the context is going: nothing will run
  const asio::any_io_executor strand = c->strand;
  asio::post(strand, [c = std::move(c), i = index] { c->trigger(RaceCore::kFirstFlag + i); });
}

void RaceFlagSlot::discard() {
  auto c = std::move(core);  // may be the last hold on the core, and so on this slot
  if (c) (void)release(*c);
}

RaceCore::RaceCore(const asio::any_io_executor& ex) : strand(serial_executor(ex)) {}

RaceCore::~RaceCore() = default;

void RaceCore::arm_deadline(Clock& clock, TimePoint at) {
  std::weak_ptr<RaceCore> weak = weak_from_this();
  alarm_ = Alarm(clock, strand, at, [weak] {
    if (auto c = weak.lock()) c->trigger(kDeadline);
  });
}

void RaceCore::park_flag(std::size_t i, WaitList& list, std::shared_ptr<void> owner,
                         WaiterRegistry* registry) {
  RaceFlagSlot& slot = flags_[i];
  {
    std::lock_guard lock(mutex);
    if (finished_) return;
    slot.core = shared_from_this();
    slot.owner = std::move(owner);
    slot.index = i;
    slot.list = &list;
  }
  // Refused while the context shuts down: the slot is discarded, and a later unlink finds it in
  // no list.
  (void)list.park(&slot, registry);
}

void RaceCore::trigger(std::size_t i) {
  {
    std::lock_guard lock(mutex);
    if (winner_ || stopping_ || finished_) return;
    winner_ = i;
  }
  asio::dispatch(strand, [self = shared_from_this()] { self->stop_operation(); });
}

void RaceCore::stop() {
  {
    std::lock_guard lock(mutex);
    if (finished_) return;
    stopping_ = true;
  }
  asio::dispatch(strand, [self = shared_from_this()] { self->stop_operation(); });
}

void RaceCore::stop_operation() {
  // A guard stops the task that awaits the operation, while the operation has not ended.
  if (task_stop) {
    if (!ended_) task_stop->stop();
    return;
  }
  // An operation not started yet is never signalled (co_spawn would throw the cancellation past
  // every handler): it sees the winner as it starts.
  if (started_ && !ended_) signal.emit(asio::cancellation_type::terminal);
}

bool RaceCore::begin_operation() {
  started_ = true;
  std::lock_guard lock(mutex);
  return !winner_ && !stopping_;
}

bool RaceCore::claim_operation() {
  std::lock_guard lock(mutex);
  if (winner_) return false;
  winner_ = kOperation;
  return true;
}

void RaceCore::operation_ended() {
  ended_ = true;
  std::array<WaitList*, kRaceMaxFlags> lists{};
  // Each flag's list is left with a hold of the race's own on its owner: a flag set meanwhile
  // lets go of the slot's, and a caller that saw the end (below) may drop the last other one.
  std::array<std::shared_ptr<void>, kRaceMaxFlags> owners;
  // The race's waiters are taken as the end is marked (one that comes later sees it and does not
  // wait), and woken only once the alarm and the flags have let go of the race.
  Waiter* chain;
  {
    std::lock_guard lock(mutex);
    finished_ = true;
    for (std::size_t i = 0; i < kRaceMaxFlags; ++i) {
      lists[i] = std::exchange(flags_[i].list, nullptr);
      if (lists[i]) owners[i] = flags_[i].owner;
    }
    chain = done_waiters.take_all();
  }
  alarm_.cancel();
  for (std::size_t i = 0; i < kRaceMaxFlags; ++i) {
    if (!lists[i]) continue;
    Waiter* more = nullptr;
    // Not unlinked: the flag was set and its wake is on its way, which lets go of the race.
    if (lists[i]->unlink_cancelled(&flags_[i], more)) {
      flags_[i].core.reset();
      std::lock_guard lock(mutex);
      flags_[i].owner.reset();
    }
    WaitList::complete_chain(more);
  }
  WaitList::complete_chain(chain);
}

std::optional<std::size_t> RaceCore::winner() {
  std::lock_guard lock(mutex);
  return winner_;
}

asio::awaitable<void> wait_race(std::shared_ptr<RaceCore> core) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = cs.slot();
  if (outer.is_connected())
    outer.assign([core](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) core->stop();
    });
  // The wait itself is not cancellable: a cancellation stops the operation, whose end ends it.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool done;
  {
    std::lock_guard lock(core->mutex);
    done = core->finished_locked();
  }
  if (!done) {
    auto waiting = async_wait(
        core->done_waiters, [&core] { return core->finished_locked(); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(waiting);
  }
  if (outer.is_connected()) outer.clear();
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
}

}  // namespace detail

}  // namespace parlanx::rt
