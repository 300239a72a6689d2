#include "rt/runtime.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "rt/join_set.h"

namespace parlanx::rt {

namespace {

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

Runtime::Runtime(std::size_t threads, Clock& clock, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      work_(io_.get_executor()),
      clock_(clock),
      blocking_(blocking_threads) {
  boost::asio::use_service<BlockingPoolService>(io_).attach(blocking_);
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  if (auto* adopted = boost::asio::use_service<AdoptedTasks>(io_).existing()) {
    adopted->abort_all();
    block_on_executor(executor(), adopted->join());
  }
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  boost::asio::use_service<BlockingPoolService>(io_).detach();
}

std::size_t Runtime::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

void Runtime::check_not_on_pool() const {
  if (running_here())
    throw std::logic_error("Runtime::block_on called from a thread of the runtime");
}

}  // namespace parlanx::rt
