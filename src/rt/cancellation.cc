#include "rt/cancellation.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_list.h"

namespace parlanx::rt {

struct CancellationToken::State {
  detail::SpinMutex mutex;
  // Set (release) under `mutex`, where waiters read it before they park; read without it by
  // is_cancelled.
  std::atomic<bool> cancelled{false};
  detail::WaitList waiters{mutex};
  // Children are held weakly: a child nobody holds any more needs no cancelling.
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 8;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
      kid->cancelled.store(true, std::memory_order_relaxed);
    } else {
      auto& children = state_->children;
      if (children.size() >= state_->prune_at) {
        std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
        state_->prune_at = std::max<std::size_t>(8, children.size() * 2);
      }
      children.push_back(kid);
    }
  }
  return CancellationToken(std::move(kid));
}

void CancellationToken::cancel() const {
  // Iterative over the tree, one node's lock at a time: no lock nesting, no deep recursion.
  std::vector<std::shared_ptr<State>> todo{state_};
  while (!todo.empty()) {
    std::shared_ptr<State> node = std::move(todo.back());
    todo.pop_back();
    detail::Waiter* chain = nullptr;
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(node->mutex);
      if (node->cancelled.load(std::memory_order_relaxed)) continue;
      node->cancelled.store(true, std::memory_order_release);
      chain = node->waiters.take_all();
      children.swap(node->children);
    }
    detail::WaitList::complete_chain(chain);
    for (auto& weak : children)
      if (auto c = weak.lock()) todo.push_back(std::move(c));
  }
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

FlagWait<Cancelled> CancellationToken::cancelled() const {
  return FlagWait<Cancelled>(state_, state_->waiters, state_->cancelled);
}

}  // namespace parlanx::rt
