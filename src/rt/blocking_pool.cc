#include "rt/blocking_pool.h"

#include <algorithm>

namespace parlanx::rt {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  // `dropped` goes last, outside the lock: each job's oneshot tells its caller it was dropped.
}

std::size_t BlockingPool::num_threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::wait_idle_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, limit, [this] { return queue_.empty() && running_ == 0; });
}

void BlockingPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      if (idle_ < queue_.size() && threads_.size() < max_threads_)
        threads_.emplace_back([this] { work(); });
    }
  }
  wake_.notify_one();
  // A refused job is destroyed here, unrun.
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the next wait
    lock.lock();
    if (--running_ == 0 && queue_.empty()) done_.notify_all();
  }
}

}  // namespace parlanx::rt
