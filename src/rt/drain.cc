/*
 * Keeps a one-way started flag and a holder count in one shared state, both changed under the spin
 * mutex that its two wait lists share. Setting the flag wakes one list, and the release that
 * brings the count to zero wakes the other. Neither depends on the other, so a wait for zero
 * holders can complete without any start.
 */
#include "rt/drain.h"

#include <atomic>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_list.h"
#include "rt/select.h"

namespace asio = boost::asio;

namespace parlanx::rt {

struct DrainSignal::State {
  detail::SpinMutex mutex;
  // Set (release) under `mutex`, where waiters read it before they park; read without it by
  // is_started.
  std::atomic<bool> started{false};
  std::size_t holders = 0;
  detail::WaitList start_waiters{mutex};
  detail::WaitList drain_waiters{mutex};
};

DrainSignal::DrainSignal() : state_(std::make_shared<State>()) {}

void DrainSignal::start() const {
  detail::Waiter* chain;
  {
    std::lock_guard lock(state_->mutex);
    // Relaxed is enough here because the mutex already orders this read after an earlier store.
    if (state_->started.load(std::memory_order_relaxed)) return;
    state_->started.store(true, std::memory_order_release);
    chain = state_->start_waiters.take_all();
  }
  detail::WaitList::complete_chain(chain);
}

bool DrainSignal::is_started() const {
  return state_->started.load(std::memory_order_acquire);
}

namespace {
// `st` is taken by value so the coroutine's frame keeps the mutex and list alive, even if the
// DrainSignal is gone before the wait ends.
asio::awaitable<void> wait_drained_forever(std::shared_ptr<DrainSignal::State> st) {
  co_await detail::wait_until(st->drain_waiters, [&st] { return st->holders == 0; });
}

struct Drained {};

asio::awaitable<bool> wait_drained_within(std::shared_ptr<DrainSignal::State> st, Clock& clock,
                                          Duration grace) {
  auto ev = co_await select(named<Drained>(wait_drained_forever(st)), clock.sleep(grace));
  co_return std::holds_alternative<Drained>(ev);
}
}  // namespace

FlagWait<Draining> DrainSignal::started() const {
  return FlagWait<Draining>(state_, state_->start_waiters, state_->started);
}

DrainSignal::Holder DrainSignal::hold() const {
  std::lock_guard lock(state_->mutex);
  ++state_->holders;
  return Holder(state_);
}

std::size_t DrainSignal::num_holders() const {
  std::lock_guard lock(state_->mutex);
  return state_->holders;
}

asio::awaitable<void> DrainSignal::drained() const {
  return wait_drained_forever(state_);
}

asio::awaitable<bool> DrainSignal::wait_drained(Clock& clock, Duration grace) const {
  return wait_drained_within(state_, clock, grace);
}

DrainSignal::Holder& DrainSignal::Holder::operator=(Holder&& o) noexcept {
  if (this != &o) {
    // Gives back the unit held so far; overwriting `state_` alone would leave it counted and the
    // drain would never complete.
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void DrainSignal::Holder::release() {
  if (!state_) return;
  // Emptying `state_` makes a second release a no-op, while the local copy keeps the mutex alive
  // until after it is unlocked.
  std::shared_ptr<State> st = std::move(state_);
  detail::Waiter* chain = nullptr;
  {
    std::lock_guard lock(st->mutex);
    // From 2 holders to 1 the chain stays null; from 1 to 0 it takes every parked waiter.
    if (--st->holders == 0) chain = st->drain_waiters.take_all();
  }
  detail::WaitList::complete_chain(chain);
}

}  // namespace parlanx::rt
