#pragma once
// ProducerBuffer: the last `capacity` distinct data messages a reliable sender produced, kept
// for retransmission; the oldest is evicted when a new one arrives and the buffer is full.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fabric/proto/messages.h"

namespace parlanx::fabric::session {

inline constexpr std::size_t kProducerBufferCapacity = 512;

class ProducerBuffer {
 public:
  /// with_capacity: an empty buffer of `capacity` (at least 1) slots.
  static ProducerBuffer with_capacity(std::size_t capacity);

  /// push stores the message under its id, evicting the oldest when full; a message whose id
  /// is stored already is dropped. Returns the id of the message evicted, if any.
  std::optional<std::uint32_t> push(proto::Message&& message);
  /// push of a copy: the message is copied straight into the buffer.
  std::optional<std::uint32_t> push(const proto::Message& message);
  /// erase forgets the message stored under `id` (nothing when there is none), so that it is
  /// neither retransmitted nor sent again by a flush.
  void erase(std::uint32_t id);
  /// get: a copy of the stored message, or nullopt.
  std::optional<proto::Message> get(std::uint32_t id) const;
  bool contains(std::uint32_t id) const { return find(id) != kNoSlot; }
  /// messages_in_order: copies of every stored message, oldest first.
  std::vector<proto::Message> messages_in_order() const;

  std::size_t capacity() const { return ids_.size(); }
  std::size_t size() const { return num_stored_; }
  std::size_t write_pos() const { return write_pos_; }
  const proto::Name& destination() const { return destination_; }

 private:
  explicit ProducerBuffer(std::size_t capacity);
  template <class M>
  std::optional<std::uint32_t> store(M&& message);
  // find: the slot that holds `id`, or kNoSlot.
  std::uint32_t find(std::uint64_t id) const;
  // unindex takes the id of `slot` out of the index (the slot still names it).
  void unindex(std::uint32_t slot);
  std::size_t home(std::uint64_t id) const;

  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  // The ring: slot i holds the id of the message in slots_[i], or kEmpty. A slot's message is
  // kept when its id goes, so that the next message stored there is copied into the storage
  // the last one used instead of new storage. slots_ grows to the capacity as slots are first
  // used.
  std::vector<std::uint64_t> ids_;
  std::vector<proto::Message> slots_;
  // The index: the slot of each stored id, by open addressing over twice the capacity (kNoSlot:
  // a free bucket).
  std::vector<std::uint32_t> index_;
  std::size_t index_mask_ = 0;
  unsigned index_shift_ = 0;
  std::size_t num_stored_ = 0;
  std::size_t write_pos_ = 0;
  proto::Name destination_;
};

}  // namespace parlanx::fabric::session
