#include "fabric/rpc/pending_responses.h"

#include <utility>

namespace parlanx::fabric::rpc {

PendingResponseTable::Registration PendingResponseTable::register_pending_response(
    const std::string& id) {
  auto [tx, rx] = rt::bounded_channel<ReceivedMessage>(kCallQueueCapacity);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // A session that is over takes no new calls: the queue ends at once (its sender goes here).
  if (!closed_) entries_.insert_or_assign(id, Entry{std::move(tx), flag});
  return Registration{std::move(rx), std::move(flag)};
}

void PendingResponseTable::remove_pending_response(const std::string& id) {
  std::optional<Entry> gone;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    gone.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

bool PendingResponseTable::deliver_pending_response(std::string_view id,
                                                    ReceivedMessage&& message) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // Built in the queue, so that a refused message stays the caller's.
  auto sent = it->second.tx.try_emplace(std::move(message));
  if (sent) return true;
  if (sent.error() == rt::TrySendError<ReceivedMessage>::Kind::Full) {
    // The call does not keep up: it ends, the others are not held up.
    it->second.overflowed->store(true);
    entries_.erase(it);
  }
  return false;
}

void PendingResponseTable::clear_pending_responses() {
  decltype(entries_) gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  gone.swap(entries_);
}

void PendingResponseTable::fail_pending_responses(RpcError error) {
  decltype(entries_) gone;
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = std::move(error);
  closed_ = true;
  gone.swap(entries_);
}

std::optional<RpcError> PendingResponseTable::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::size_t PendingResponseTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace parlanx::fabric::rpc
