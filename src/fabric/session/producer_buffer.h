#pragma once
// ProducerBuffer: the last `capacity` distinct data messages a reliable sender produced, kept
// for retransmission; the oldest is evicted when a new one arrives and the buffer is full.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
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
  bool contains(std::uint32_t id) const { return messages_.contains(id); }
  /// messages_in_order: copies of every stored message, oldest first.
  std::vector<proto::Message> messages_in_order() const;

  std::size_t capacity() const { return ids_.size(); }
  std::size_t size() const { return messages_.size(); }
  std::size_t write_pos() const { return write_pos_; }
  const proto::Name& destination() const { return destination_; }

 private:
  explicit ProducerBuffer(std::size_t capacity);
  template <class M>
  std::optional<std::uint32_t> store(M&& message);
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t> ids_;
  std::unordered_map<std::uint64_t, proto::Message> messages_;
  std::size_t write_pos_ = 0;
  proto::Name destination_;
};

}  // namespace parlanx::fabric::session
