#include "rt/clock.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_list.h"

namespace asio = boost::asio;

namespace parlanx::rt {

Clock::~Clock() = default;
ArmedTimer::~ArmedTimer() = default;

TimePoint deadline_after(TimePoint from, Duration d) {
  if (d <= Duration::zero()) return from + d;
  if (d >= TimePoint::max() - from) return TimePoint::max();
  return from + d;
}

asio::awaitable<void> Clock::sleep_until(TimePoint deadline) {
  const bool came = co_await sleep_until_or_cancelled(deadline);
  if (!came) detail::throw_operation_aborted();
}

asio::awaitable<void> Clock::sleep_for(Duration d) {
  co_await sleep_until(deadline_after(now(), d));
}

// Its deadline is taken when the sleep starts, not when it is made.
asio::awaitable<Elapsed> Clock::sleep(Duration d) {
  const bool came = co_await sleep_until_or_cancelled(deadline_after(now(), d));
  co_return Elapsed{.cancelled = !came};
}

asio::awaitable<Elapsed> Clock::sleep_to(TimePoint deadline) {
  const bool came = co_await sleep_until_or_cancelled(deadline);
  co_return Elapsed{.cancelled = !came};
}

namespace {

// A wait on an Asio timer whose handler completes the waiter. cancel may come from any thread,
// once the wait is armed: the first call alone touches the timer.
class SystemArmed final : public ArmedTimer {
 public:
  SystemArmed(const asio::any_io_executor& ex, TimePoint deadline) : timer_(ex, deadline) {}

  void start(detail::Waiter& waiter, std::shared_ptr<void> keep) {
    timer_.async_wait(
        [w = &waiter, keep = std::move(keep)](boost::system::error_code ec) { w->complete(ec); });
  }

  void cancel() override {
    if (!cancelled_.exchange(true, std::memory_order_acq_rel)) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  asio::awaitable<bool> sleep_until_or_cancelled(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  std::unique_ptr<ArmedTimer> arm(TimePoint deadline, const asio::any_io_executor& ex,
                                  detail::Waiter& waiter, std::shared_ptr<void> keep,
                                  detail::WaiterRegistry*, bool& due) override {
    due = deadline <= now();
    if (due) return nullptr;
    auto armed = std::make_unique<SystemArmed>(ex, deadline);
    armed->start(waiter, std::move(keep));
    return armed;
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

struct VirtualClock::State {
  // One list per sleeper, keyed by deadline then start order, so firing walks deadline order.
  using Key = std::pair<TimePoint, std::uint64_t>;
  detail::SpinMutex mutex;
  TimePoint now;
  std::uint64_t next_seq = 0;
  std::map<Key, std::unique_ptr<detail::WaitList>> sleepers;
};

namespace {
// 2026-01-01T00:00:00Z: virtual wall time starts at a fixed, recognisable instant.
constexpr std::chrono::seconds kVirtualWallStart{1767225600};
// Virtual monotonic time starts well away from zero so that `now() - d` never underflows.
constexpr std::chrono::hours kVirtualMonotonicStart{24 * 365};
}  // namespace

VirtualClock::VirtualClock() : state_(std::make_shared<State>()) {
  state_->now = TimePoint(kVirtualMonotonicStart);
}

VirtualClock::VirtualClock(asio::io_context& driven) : VirtualClock() {
  driven_ = &driven;
}

VirtualClock::~VirtualClock() = default;

TimePoint VirtualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::chrono::system_clock::time_point VirtualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return std::chrono::system_clock::time_point(kVirtualWallStart) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             state_->now - TimePoint(kVirtualMonotonicStart));
}

asio::awaitable<bool> VirtualClock::sleep_until_or_cancelled(TimePoint deadline) {
  std::shared_ptr<State> st = state_;  // the sleeper may outlive the clock object
  State::Key key;
  detail::WaitList* list;
  {
    std::lock_guard lock(st->mutex);
    if (deadline <= st->now) co_return true;
    key = {deadline, st->next_seq++};
    list = st->sleepers.emplace(key, std::make_unique<detail::WaitList>(st->mutex))
               .first->second.get();
  }
  // The entry is dropped however the wait ends; destroyed outside the lock it shares.
  auto forget = [&] {
    std::unique_ptr<detail::WaitList> gone;
    std::lock_guard lock(st->mutex);
    if (auto it = st->sleepers.find(key); it != st->sleepers.end()) {
      gone = std::move(it->second);
      st->sleepers.erase(it);
    }
    return gone;
  };
  boost::system::error_code ec;
  try {
    auto waiting = detail::async_wait(
        *list, [&st, deadline] { return st->now >= deadline; },
        asio::as_tuple(asio::use_awaitable));
    auto [woken] = co_await std::move(waiting);
    ec = woken;
  } catch (...) {  // cancelled before it parked
    forget();
    throw;
  }
  forget();
  co_return !ec;
}

namespace {

// A waiter parked among a VirtualClock's sleepers under `key`: advance completes it at the
// deadline, cancel with operation_aborted. Its entry goes with it.
class VirtualArmed final : public ArmedTimer {
 public:
  using State = VirtualClock::State;
  VirtualArmed(std::shared_ptr<State> st, State::Key key, detail::Waiter& waiter)
      : st_(std::move(st)), key_(key), waiter_(&waiter) {}
  ~VirtualArmed() override { (void)forget(); }

  void cancel() override {
    if (forget()) waiter_->complete(asio::error::operation_aborted);
  }

  // Drops the entry; true when the waiter was still parked in it (so nothing completed it).
  bool forget() {
    std::unique_ptr<detail::WaitList> gone;
    bool parked = false;
    {
      std::lock_guard lock(st_->mutex);
      if (auto it = st_->sleepers.find(key_); it != st_->sleepers.end()) {
        parked = it->second->unlink(waiter_);
        gone = std::move(it->second);
        st_->sleepers.erase(it);
      }
    }
    return parked;
  }

 private:
  std::shared_ptr<State> st_;
  State::Key key_;
  detail::Waiter* waiter_;
};

}  // namespace

std::unique_ptr<ArmedTimer> VirtualClock::arm(TimePoint deadline, const asio::any_io_executor&,
                                              detail::Waiter& waiter, std::shared_ptr<void>,
                                              detail::WaiterRegistry* registry, bool& due) {
  std::unique_ptr<detail::WaitList> gone;  // destroyed outside the lock it shares
  std::lock_guard lock(state_->mutex);
  due = deadline <= state_->now;
  if (due) return nullptr;
  const State::Key key{deadline, state_->next_seq++};
  auto it = state_->sleepers.emplace(key, std::make_unique<detail::WaitList>(state_->mutex)).first;
  if (!it->second->park(&waiter, registry)) {  // the context is shutting down
    gone = std::move(it->second);
    state_->sleepers.erase(it);
    return nullptr;
  }
  return std::make_unique<VirtualArmed>(state_, key, waiter);
}

void VirtualClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->now + d;
  }
  run_until_idle();
  for (;;) {
    std::vector<detail::Waiter*> due;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->sleepers.begin();
      while (it != state_->sleepers.end() && it->second->empty() && it->first.first <= target) ++it;
      if (it == state_->sleepers.end() || it->first.first > target) {
        if (state_->now < target) state_->now = target;
        break;
      }
      const TimePoint at = it->first.first;
      state_->now = at;
      for (; it != state_->sleepers.end() && it->first.first == at; ++it) {
        while (detail::Waiter* w = it->second->take_one()) due.push_back(w);
      }
    }
    for (detail::Waiter* w : due) w->complete({});
    run_until_idle();
  }
  run_until_idle();
}

void VirtualClock::run_until_idle() {
  if (driven_) rt::run_until_idle(*driven_);
}

std::size_t VirtualClock::num_sleepers() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : state_->sleepers) n += list->size();
  return n;
}

std::size_t run_until_idle(asio::io_context& ctx) {
  std::size_t total = 0;
  for (;;) {
    ctx.restart();
    const std::size_t ran = ctx.poll();
    total += ran;
    if (ran == 0) return total;
  }
}

}  // namespace parlanx::rt
