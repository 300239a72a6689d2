#include "rt/runtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "rt/detail/home.h"
#include "rt/join_set.h"

namespace parlanx::rt {

namespace {

using PlainExecutor = boost::asio::io_context::executor_type;

// The contexts of one Runtime, one per thread, in the order spread_executor hands them out.
struct Ring {
  std::vector<boost::asio::io_context*> contexts;
  mutable std::atomic<std::size_t> next{1};  // the first connection goes to the second thread
};

// What a thread of a Runtime runs: its ring, and its own context there.
thread_local const Ring* t_ring = nullptr;
thread_local boost::asio::io_context* t_context = nullptr;

// The ring a Runtime's context belongs to (a context no Runtime owns has none).
class RingService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit RingService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void attach(const Ring& ring) { ring_.store(&ring, std::memory_order_release); }
  const Ring* ring() const { return ring_.load(std::memory_order_acquire); }

 private:
  void shutdown() override {}

  std::atomic<const Ring*> ring_{nullptr};
};

// An io_context that its Runtime can shut down before destroying it.
class OwnedContext final : public boost::asio::io_context {
 public:
  // One thread runs it: the context takes no lock for what that thread posts to itself.
  OwnedContext() : boost::asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

// The blocking pool of one execution context: the owning Runtime's, or one of its own.
class BlockingPoolService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void attach(BlockingPool& pool) {
    std::lock_guard lock(mutex_);
    borrowed_ = &pool;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    borrowed_ = nullptr;
  }
  BlockingPool& pool() {
    std::lock_guard lock(mutex_);
    if (borrowed_) return *borrowed_;
    if (!owned_) owned_ = std::make_unique<BlockingPool>();
    return *owned_;
  }

 private:
  void shutdown() override {
    std::unique_ptr<BlockingPool> owned;
    {
      std::lock_guard lock(mutex_);
      owned = std::move(owned_);
      borrowed_ = nullptr;
    }
    owned.reset();  // joins its threads
  }

  std::mutex mutex_;
  BlockingPool* borrowed_ = nullptr;
  std::unique_ptr<BlockingPool> owned_;
};

// The tasks handed to one execution context by owners that went before them.
class AdoptedTasks final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit AdoptedTasks(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  JoinSet& tasks(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    if (!tasks_) tasks_ = std::make_unique<JoinSet>(ex);
    return *tasks_;
  }
  JoinSet* existing() {
    std::lock_guard lock(mutex_);
    return tasks_.get();
  }

 private:
  void shutdown() override {
    if (auto* set = existing()) set->abort_all();
  }

  std::mutex mutex_;
  std::unique_ptr<JoinSet> tasks_;
};

}  // namespace

void adopt(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           std::string name) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::use_service<AdoptedTasks>(ctx).tasks(ex).spawn(std::move(task), std::move(name));
}

BlockingPool& blocking_pool_of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<BlockingPoolService>(ctx).pool();
}

boost::asio::any_io_executor spread_executor(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (!boost::asio::has_service<RingService>(ctx)) return ex;
  const Ring* ring = boost::asio::use_service<RingService>(ctx).ring();
  // With one thread too, the thread's plain executor: never `ex` itself, which may be a strand
  // (a task's own) that a connection handed out would otherwise be serialized with.
  if (!ring || ring->contexts.empty()) return ex;
  const std::size_t turn = ring->next.fetch_add(1, std::memory_order_relaxed);
  return ring->contexts[turn % ring->contexts.size()]->get_executor();
}

namespace detail {

boost::asio::any_io_executor task_home(const boost::asio::any_io_executor& ex) {
  if (!t_ring) return ex;
  const auto* plain = ex.target<PlainExecutor>();
  if (!plain) return ex;  // a strand: the task stays serialized with it
  auto& ctx = plain->context();
  if (&ctx == t_context) return ex;
  for (auto* c : t_ring->contexts)
    if (c == &ctx) return t_context->get_executor();
  return ex;
}

boost::asio::execution_context* thread_context() {
  return t_context;
}

}  // namespace detail

class Runtime::Contexts {
 public:
  explicit Contexts(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<OwnedContext>());
      ring_.contexts.push_back(contexts_.back().get());
      guards_.emplace_back(contexts_.back()->get_executor());
      boost::asio::use_service<RingService>(*contexts_.back()).attach(ring_);
    }
  }
  // Every context is shut down (its pending handlers destroyed) before any is destroyed: a
  // handler of one may hold a strand or a waiter of another.
  ~Contexts() {
    for (auto& c : contexts_) c->shut_down();
    while (!contexts_.empty()) contexts_.pop_back();
  }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  std::size_t size() const { return contexts_.size(); }
  OwnedContext& at(std::size_t i) { return *contexts_[i]; }
  const Ring& ring() const { return ring_; }
  void release_work() { guards_.clear(); }

 private:
  std::vector<std::unique_ptr<OwnedContext>> contexts_;
  Ring ring_;
  std::vector<boost::asio::executor_work_guard<PlainExecutor>> guards_;
};

Runtime::Runtime(std::size_t threads, Clock& clock, std::size_t blocking_threads)
    : contexts_(std::make_unique<Contexts>(std::max<std::size_t>(threads, 1))),
      clock_(clock),
      blocking_(blocking_threads) {
  for (std::size_t i = 0; i < contexts_->size(); ++i)
    boost::asio::use_service<BlockingPoolService>(contexts_->at(i)).attach(blocking_);
  threads_.reserve(contexts_->size());
  for (std::size_t i = 0; i < contexts_->size(); ++i) {
    threads_.emplace_back([ring = &contexts_->ring(), ctx = &contexts_->at(i)] {
      t_ring = ring;
      t_context = ctx;
      ctx->run();
      t_ring = nullptr;
      t_context = nullptr;
    });
  }
}

Runtime::~Runtime() {
  // Every adopted task is stopped first, then each context's are waited for where they run.
  std::vector<std::pair<JoinSet*, PlainExecutor>> adopted;
  for (std::size_t i = 0; i < contexts_->size(); ++i) {
    if (auto* set = boost::asio::use_service<AdoptedTasks>(contexts_->at(i)).existing()) {
      set->abort_all();
      adopted.emplace_back(set, contexts_->at(i).get_executor());
    }
  }
  for (auto& [set, ex] : adopted) block_on_executor(ex, set->join());
  contexts_->release_work();
  for (std::size_t i = 0; i < contexts_->size(); ++i) contexts_->at(i).stop();
  for (auto& t : threads_) t.join();
  for (std::size_t i = 0; i < contexts_->size(); ++i)
    boost::asio::use_service<BlockingPoolService>(contexts_->at(i)).detach();
}

boost::asio::any_io_executor Runtime::executor() const {
  return contexts_->at(0).get_executor();
}

bool Runtime::running_here() const {
  return t_ring == &contexts_->ring();
}

std::size_t Runtime::available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

// Half the CPUs, 1 to 4: a node shares its CPUs with the processes it serves and the kernel's
// network work. Two nodes with their clients on one set of CPUs delivered most with one thread
// at 2 CPUs (1 flow 80-100k/s against 28-39k/s with two; 8 flows and a fan-out to 100 also
// ahead), and at 8 CPUs with 2 to 4 threads (a fan-out to 100 reached 310-330k/s with 2 or 4
// and 195k/s with 8; one flow and 8 flows gained nothing from more).
std::size_t Runtime::default_threads() {
  return std::clamp<std::size_t>((available_cpus() + 1) / 2, 1, kMaxDefaultThreads);
}

void Runtime::check_not_on_pool() const {
  if (running_here())
    throw std::logic_error("Runtime::block_on called from a thread of the runtime");
}

}  // namespace parlanx::rt
