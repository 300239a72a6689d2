#include "rt/detail/wait_list.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "rt/detail/home.h"
#include "rt/wake_batch.h"

namespace parlanx::rt::detail {

namespace {

// Changes whenever a registry is made or destroyed, so that a thread's remembered registry is
// only used while no context can have come or gone since it was looked up.
std::atomic<std::uint64_t> g_registry_epoch{0};

struct RegistryCache {
  const boost::asio::execution_context* ctx;
  WaiterRegistry* registry;
  std::uint64_t epoch;
};
thread_local RegistryCache t_registry{nullptr, nullptr, 0};

}  // namespace

boost::asio::execution_context::id WaiterRegistry::id;

WaiterRegistry::WaiterRegistry(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {
  g_registry_epoch.fetch_add(1, std::memory_order_acq_rel);
}

WaiterRegistry::~WaiterRegistry() {
  g_registry_epoch.fetch_add(1, std::memory_order_acq_rel);
}

bool WaiterRegistry::add(Waiter* w) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  w->registry_ = this;
  w->reg_prev_ = nullptr;
  w->reg_next_ = head_;
  if (head_) head_->reg_prev_ = w;
  head_ = w;
  return true;
}

void WaiterRegistry::remove(Waiter* w) {
  std::lock_guard lock(mutex_);
  remove_locked(w);
}

void WaiterRegistry::remove_locked(Waiter* w) {
  if (w->registry_ != this) return;
  if (w->reg_prev_)
    w->reg_prev_->reg_next_ = w->reg_next_;
  else
    head_ = w->reg_next_;
  if (w->reg_next_) w->reg_next_->reg_prev_ = w->reg_prev_;
  w->reg_prev_ = w->reg_next_ = nullptr;
  w->registry_ = nullptr;
}

// Lock order is owner mutex, then registry mutex. Shutdown needs both the other way round, so it
// only tries the owner's lock and backs off when that is busy.
void WaiterRegistry::shutdown() {
  for (;;) {
    Waiter* victim = nullptr;
    {
      std::unique_lock lock(mutex_);
      shut_down_ = true;
      if (!head_) return;
      Waiter* w = head_;
      detail::SpinMutex& owner = w->list_->owner_mutex();
      if (owner.try_lock()) {
        remove_locked(w);
        w->list_->unlink(w);
        owner.unlock();
        victim = w;
      }
    }
    if (victim) {
      victim->discard();  // may run destructors that touch other lists and this registry
    } else {
      std::this_thread::yield();
    }
  }
}

// The registry of the context a thread last parked for is kept, so that parking does not take
// the context's service lock each time.
WaiterRegistry* registry_for(boost::asio::execution_context& ctx) {
  const std::uint64_t epoch = g_registry_epoch.load(std::memory_order_acquire);
  RegistryCache& cache = t_registry;
  if (cache.ctx == &ctx && cache.epoch == epoch) return cache.registry;
  WaiterRegistry* registry = &boost::asio::use_service<WaiterRegistry>(ctx);
  cache = RegistryCache{&ctx, registry, epoch};
  return registry;
}

namespace {

// The resumption of a posted waiter; destroyed unrun (its context shut down), it discards it.
class ResumeWaiter {
 public:
  ResumeWaiter(Waiter* w, boost::system::error_code ec) : w_(w), ec_(ec) {}
  ResumeWaiter(ResumeWaiter&& o) noexcept : w_(std::exchange(o.w_, nullptr)), ec_(o.ec_) {}
  ResumeWaiter(const ResumeWaiter&) = delete;
  ResumeWaiter& operator=(const ResumeWaiter&) = delete;
  ResumeWaiter& operator=(ResumeWaiter&&) = delete;
  ~ResumeWaiter() {
    if (w_) w_->discard();
  }
  void operator()() { std::exchange(w_, nullptr)->resume(ec_); }

 private:
  Waiter* w_;
  boost::system::error_code ec_;
};

using PlainExecutor = boost::asio::io_context::executor_type;

// Where a resumption goes: the executor underneath an any_io_executor where it is a strand or an
// io_context's, so that the hand-off makes no type-erased copies of it (each copy of a strand
// held by an any_io_executor is an allocation).
using Target =
    std::variant<boost::asio::strand<boost::asio::any_io_executor>,
                 boost::asio::strand<PlainExecutor>, PlainExecutor, boost::asio::any_io_executor>;

// with_target calls `f` with the executor underneath `ex` (a strand's, an io_context's, or `ex`
// itself), uncopied; every branch of `f` returns the same type.
template <class F>
decltype(auto) with_target(const boost::asio::any_io_executor& ex, F&& f) {
  namespace asio = boost::asio;
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return f(*strand);
  if (const auto* strand = ex.target<asio::strand<PlainExecutor>>()) return f(*strand);
  if (const auto* plain = ex.target<PlainExecutor>()) return f(*plain);
  return f(ex);
}

Target target_of(const boost::asio::any_io_executor& ex) {
  return with_target(ex, [](const auto& under) { return Target(under); });
}

void post_to(const Target& target, ResumeWaiter resume) {
  std::visit([&](const auto& ex) { boost::asio::post(ex, std::move(resume)); }, target);
}

// The calling thread's open WakeBatches and the wakes they hold, in the order given. The list's
// room is made once a thread, by its first batch.
struct HeldWakes {
  struct Held {
    Target target;
    Waiter* w;
    boost::system::error_code ec;
  };
  std::size_t depth = 0;
  const boost::asio::execution_context* own = nullptr;  // never held for
  std::vector<Held> held;
};
thread_local HeldWakes t_held;

// send posts every held wake, in order. Posting runs no handler, so nothing is held meanwhile.
// A post that throws (out of memory) leaves the rest to their discard, as an unheld wake's would.
void send(HeldWakes& t) {
  std::vector<HeldWakes::Held> held;
  held.swap(t.held);
  struct Restore {
    HeldWakes& t;
    std::vector<HeldWakes::Held>& held;
    std::size_t sent = 0;
    ~Restore() {
      for (std::size_t i = sent; i < held.size(); ++i) held[i].w->discard();
      held.clear();
      t.held.swap(held);  // keeps the room for the next batch
    }
  } restore{t, held};
  while (restore.sent < held.size()) {
    HeldWakes::Held& h = held[restore.sent++];  // the ResumeWaiter owns it from here
    post_to(h.target, ResumeWaiter(h.w, h.ec));
  }
}

}  // namespace

void post_resume(const boost::asio::any_io_executor& ex, Waiter* w, boost::system::error_code ec) {
  HeldWakes& t = t_held;
  if (t.depth != 0 && &boost::asio::query(ex, boost::asio::execution::context) != t.own) {
    t.held.push_back(HeldWakes::Held{target_of(ex), w, ec});
    if (t.held.size() >= WakeBatch::kMaxHeld) send(t);
    return;
  }
  with_target(ex, [&](const auto& under) { boost::asio::post(under, ResumeWaiter(w, ec)); });
}

}  // namespace parlanx::rt::detail

namespace parlanx::rt {

WakeBatch::WakeBatch() {
  detail::HeldWakes& t = detail::t_held;
  if (t.depth == 0) {
    if (t.held.capacity() < kMaxHeld) t.held.reserve(kMaxHeld);
    t.own = detail::thread_context();
  }
  ++t.depth;
}

WakeBatch::~WakeBatch() {
  detail::HeldWakes& t = detail::t_held;
  if (--t.depth == 0 && !t.held.empty()) detail::send(t);
}

}  // namespace parlanx::rt

namespace parlanx::rt::detail {

void throw_operation_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

bool current_coroutine_cancelled(const boost::asio::cancellation_state& cs) {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

WaitList::~WaitList() {
  Waiter* chain = nullptr;
  {
    std::lock_guard lock(*owner_);
    chain = take_all();
  }
  while (chain) {
    Waiter* next = chain->next_;
    chain->discard();
    chain = next;
  }
}

bool WaitList::park(Waiter* w, WaiterRegistry* registry) {
  if (registry && !registry->add(w)) {
    w->discard();
    return false;
  }
  w->list_ = this;
  w->next_ = nullptr;
  w->prev_ = tail_;
  if (tail_)
    tail_->next_ = w;
  else
    head_ = w;
  tail_ = w;
  ++size_;
  return true;
}

bool WaitList::unlink(Waiter* w) {
  if (w->list_ != this) return false;
  if (w->prev_)
    w->prev_->next_ = w->next_;
  else
    head_ = w->next_;
  if (w->next_)
    w->next_->prev_ = w->prev_;
  else
    tail_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
  w->list_ = nullptr;
  --size_;
  if (w->registry_) w->registry_->remove(w);
  return true;
}

bool WaitList::unlink_cancelled(Waiter* w, Waiter*& more) {
  std::lock_guard lock(*owner_);
  if (!unlink(w)) return false;
  if (after_cancel_) more = after_cancel_();
  return true;
}

Waiter* WaitList::take_up_to(std::size_t n) {
  Waiter* chain = nullptr;
  Waiter* last = nullptr;
  for (; n > 0; --n) {
    Waiter* w = take_one();
    if (!w) break;
    if (last)
      last->next_ = w;
    else
      chain = w;
    last = w;
  }
  return chain;
}

void WaitList::complete_chain(Waiter* chain, boost::system::error_code ec) {
  while (chain) {
    Waiter* next = chain->next_;
    chain->complete(ec);
    chain = next;
  }
}

}  // namespace parlanx::rt::detail
