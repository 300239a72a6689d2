#include "fabric/session/producer_buffer.h"

#include <bit>
#include <utility>

namespace parlanx::fabric::session {

ProducerBuffer::ProducerBuffer(std::size_t capacity)
    : ids_(capacity == 0 ? 1 : capacity, kEmpty),
      destination_(proto::Name::from_strings("unknown", "unknown", "unknown")) {
  // At most half of the index is in use, so that a probe ends after a bucket or two.
  const std::size_t buckets = std::bit_ceil(2 * ids_.size());
  index_.assign(buckets, kNoSlot);
  index_mask_ = buckets - 1;
  index_shift_ = 64 - static_cast<unsigned>(std::countr_zero(buckets));
}

ProducerBuffer ProducerBuffer::with_capacity(std::size_t capacity) {
  return ProducerBuffer(capacity);
}

std::size_t ProducerBuffer::home(std::uint64_t id) const {
  // Fibonacci hashing: consecutive ids, as a sender numbers its messages, land far apart.
  return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> index_shift_) & index_mask_;
}

std::uint32_t ProducerBuffer::find(std::uint64_t id) const {
  for (std::size_t b = home(id);; b = (b + 1) & index_mask_) {
    const std::uint32_t slot = index_[b];
    if (slot == kNoSlot) return kNoSlot;
    if (ids_[slot] == id) return slot;
  }
}

void ProducerBuffer::unindex(std::uint32_t slot) {
  std::size_t hole = home(ids_[slot]);
  while (index_[hole] != slot) hole = (hole + 1) & index_mask_;
  // Backward shift: each entry after the hole that may sit there moves into it, so that no
  // probe finds a free bucket before its entry.
  for (std::size_t next = (hole + 1) & index_mask_;; next = (next + 1) & index_mask_) {
    const std::uint32_t moved = index_[next];
    if (moved == kNoSlot) break;
    const std::size_t want = home(ids_[moved]);
    // The entry stays when its home lies cyclically in (hole, next].
    const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
    if (stays) continue;
    index_[hole] = moved;
    hole = next;
  }
  index_[hole] = kNoSlot;
}

// The message is copied or moved into its slot; a slot used before keeps the storage of the
// message it held (strings, maps, the payload), which the new one reuses.
template <class M>
std::optional<std::uint32_t> ProducerBuffer::store(M&& message) {
  if (num_stored_ == 0) destination_ = message.get_kova_header().get_destination();
  const std::uint64_t id = message.get_message_id();
  if (find(id) != kNoSlot) return std::nullopt;
  const auto slot = static_cast<std::uint32_t>(write_pos_);
  std::optional<std::uint32_t> evicted;
  if (const std::uint64_t old = ids_[slot]; old != kEmpty) {
    unindex(slot);
    --num_stored_;
    evicted = static_cast<std::uint32_t>(old);
  }
  if (slot == slots_.size())
    slots_.emplace_back(std::forward<M>(message));
  else
    slots_[slot] = std::forward<M>(message);
  ids_[slot] = id;
  std::size_t b = home(id);
  while (index_[b] != kNoSlot) b = (b + 1) & index_mask_;
  index_[b] = slot;
  ++num_stored_;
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
  const std::uint32_t slot = find(id);
  if (slot == kNoSlot) return;
  // The slot is emptied too: left holding the id, it would evict a later message that reuses
  // the id once the 31-bit counter wraps.
  unindex(slot);
  ids_[slot] = kEmpty;
  --num_stored_;
  slots_[slot] = proto::Message{};
}

std::optional<proto::Message> ProducerBuffer::get(std::uint32_t id) const {
  if (num_stored_ == 0) return std::nullopt;
  const std::uint32_t slot = find(id);
  if (slot == kNoSlot) return std::nullopt;
  return slots_[slot];
}

std::vector<proto::Message> ProducerBuffer::messages_in_order() const {
  std::vector<proto::Message> out;
  for (std::size_t k = 0; k < ids_.size(); ++k) {
    const std::size_t slot = (write_pos_ + k) % ids_.size();
    if (ids_[slot] != kEmpty) out.push_back(slots_[slot]);
  }
  return out;
}

}  // namespace parlanx::fabric::session
