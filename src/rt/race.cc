#include "rt/race.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rt/detail/strand.h"

namespace parlanx::rt {

namespace asio = boost::asio;

// `taken` decides between firing and cancelling: whoever sets it first, once. Only that side
// then touches `fire`. The timer is used by its owner only (made, armed, cancelled); the sleep
// task's signal only on `strand`, and only while that task runs.
struct Alarm::State {
  std::function<void()> fire;
  std::atomic<bool> taken{false};
  std::optional<asio::steady_timer> timer;
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool started = false;  // on the strand
  bool ended = false;    // on the strand

  void ring() {
    if (taken.exchange(true)) return;
    auto f = std::move(fire);
    f();
  }
};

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

}  // namespace

Alarm::Alarm(Clock& clock, const asio::any_io_executor& ex, TimePoint at, std::function<void()> fire)
    : state_(std::make_shared<State>()) {
  state_->fire = std::move(fire);
  if (&clock == &system_clock()) {
    state_->timer.emplace(ex, at);
    state_->timer->async_wait([st = state_](boost::system::error_code ec) {
      if (!ec) st->ring();
    });
    return;
  }
  state_->strand = detail::serial_executor(ex);
  asio::co_spawn(state_->strand, alarm_sleep(state_, clock, at),
                 asio::bind_cancellation_slot(state_->signal.slot(),
                                              [st = state_](std::exception_ptr) { st->ended = true; }));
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

void RaceFlagSlot::complete(boost::system::error_code ec) {
  auto c = std::move(core);
  owner.reset();
  if (ec || !c) return;  // the context is going: nothing will run
  const asio::any_io_executor strand = c->strand;
  asio::post(strand, [c = std::move(c), i = index] { c->trigger(RaceCore::kFirstFlag + i); });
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
  {
    std::lock_guard lock(mutex);
    finished_ = true;
    for (std::size_t i = 0; i < kRaceMaxFlags; ++i) lists[i] = std::exchange(flags_[i].list, nullptr);
  }
  alarm_.cancel();
  for (std::size_t i = 0; i < kRaceMaxFlags; ++i) {
    if (!lists[i]) continue;
    Waiter* more = nullptr;
    // Not unlinked: the flag was set and its wake is on its way, which lets go of the race.
    if (lists[i]->unlink_cancelled(&flags_[i], more)) {
      flags_[i].core.reset();
      flags_[i].owner.reset();
    }
    WaitList::complete_chain(more);
  }
  Waiter* chain;
  {
    std::lock_guard lock(mutex);
    chain = done_waiters.take_all();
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
