#include "fabric/session/producer_buffer.h"

#include <utility>

namespace parlanx::fabric::session {

ProducerBuffer::ProducerBuffer(std::size_t capacity)
    : ids_(capacity == 0 ? 1 : capacity, kEmpty),
      destination_(proto::Name::from_strings("unknown", "unknown", "unknown")) {
  messages_.reserve(ids_.size());
}

ProducerBuffer ProducerBuffer::with_capacity(std::size_t capacity) {
  return ProducerBuffer(capacity);
}

// The message is copied or moved straight into its place in the map.
template <class M>
std::optional<std::uint32_t> ProducerBuffer::store(M&& message) {
  if (messages_.empty()) destination_ = message.get_kova_header().get_destination();
  const std::uint64_t id = message.get_message_id();
  if (messages_.contains(id)) return std::nullopt;
  const std::uint64_t old = ids_[write_pos_];
  std::optional<std::uint32_t> evicted;
  if (old != kEmpty && messages_.erase(old) != 0) evicted = static_cast<std::uint32_t>(old);
  messages_.emplace(id, std::forward<M>(message));
  ids_[write_pos_] = id;
  write_pos_ = (write_pos_ + 1) % ids_.size();
  return evicted;
}

std::optional<std::uint32_t> ProducerBuffer::push(proto::Message&& message) {
  return store(std::move(message));
}

std::optional<std::uint32_t> ProducerBuffer::push(const proto::Message& message) {
  return store(message);
}

void ProducerBuffer::erase(std::uint32_t id) {
  if (messages_.erase(id) == 0) return;
  // The slot is emptied too: left holding the id, it would evict a later message that reuses
  // the id once the 31-bit counter wraps.
  for (auto& slot : ids_)
    if (slot == id) slot = kEmpty;
}

std::optional<proto::Message> ProducerBuffer::get(std::uint32_t id) const {
  if (messages_.empty()) return std::nullopt;
  auto it = messages_.find(id);
  if (it == messages_.end()) return std::nullopt;
  return it->second;
}

std::vector<proto::Message> ProducerBuffer::messages_in_order() const {
  std::vector<proto::Message> out;
  for (std::size_t k = 0; k < ids_.size(); ++k) {
    const std::uint64_t id = ids_[(write_pos_ + k) % ids_.size()];
    if (id == kEmpty) continue;
    auto it = messages_.find(id);
    if (it != messages_.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace parlanx::fabric::session
