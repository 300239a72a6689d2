#pragma once
// ReceiverBuffer: puts the data messages of one producer back into send order on the receiving
// side of a reliable session, names the ids to ask again for, drops duplicates, and releases
// messages in order; an id declared lost is released as an empty entry in its place.
//
// Ids are 31-bit serial numbers (2147483647 is followed by 0), compared with a half window of
// 2^30. A gap of more than max_gap ids is not buffered: the jump is released at once as a loss
// (one empty entry), followed by what the buffer held and the message, so that a peer cannot
// make the buffer reserve a slot per missing id.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fabric/proto/messages.h"

namespace parlanx::fabric::session {

inline constexpr std::uint64_t kSerialModulo = 1ull << 31;
inline constexpr std::uint64_t kSerialHalf = 1ull << 30;
/// The largest gap a receiver buffer holds slots for (twice what a producer keeps for
/// retransmission).
inline constexpr std::uint64_t kMaxReceiverGap = 1024;

/// Released entries, in release order: a message, or nullopt for a lost one.
using ReleasedEntries = std::vector<std::optional<proto::Message>>;

/// serial_next, serial_gap, serial_ahead and serial_span are the 31-bit serial arithmetic.
std::uint64_t serial_next(std::uint64_t x);
std::uint64_t serial_gap(std::uint64_t a, std::uint64_t b);
bool serial_ahead(std::uint64_t a, std::uint64_t b);
std::uint64_t serial_span(std::uint64_t a, std::uint64_t b);

class ReceiverBuffer {
 public:
  explicit ReceiverBuffer(std::uint64_t max_gap = kMaxReceiverGap) : max_gap_(max_gap) {}

  /// on_received_message: (released entries, ids to ask again for, ascending in serial order).
  std::pair<ReleasedEntries, std::vector<std::uint32_t>> on_received_message(proto::Message&& msg);
  /// on_next_in_order: when the message `id` is the next in order and nothing is held, it is
  /// taken as released (the caller hands the message on itself, as on_received_message would
  /// have released it) and the number of lost entries released behind it is returned; otherwise
  /// nullopt, and nothing changes (on_received_message takes the message).
  std::optional<std::size_t> on_next_in_order(std::uint32_t id);
  /// on_lost_message declares `id` lost and releases what can now be released. An id that is
  /// not ahead of the last released one is ignored.
  ReleasedEntries on_lost_message(std::uint32_t id);

  /// released_as_lost: `id` was released as a lost entry (one of the last kMaxReceiverGap ids
  /// so released). Such an id must not be acknowledged when a late copy arrives: its producer
  /// would hear "delivered" for what the application was told is lost.
  bool released_as_lost(std::uint32_t id) const { return released_lost_.contains(id); }
  /// last_sent: the id of the last released entry, nullopt before the first message.
  std::optional<std::uint32_t> last_sent() const;
  std::size_t len() const { return buffer_.size(); }
  std::size_t first_entry() const { return first_entry_; }
  std::size_t num_lost() const { return lost_.size(); }

 private:
  ReleasedEntries release_messages();
  void append_lost(ReleasedEntries& out);
  bool is_next(std::uint64_t id) const;
  std::size_t release_next(std::uint64_t id);
  std::size_t release_lost();
  ReleasedEntries jump_to(proto::Message msg, std::uint64_t id);
  void note_released_lost(std::uint64_t id);

  static constexpr std::uint64_t kUnset = ~std::uint64_t{0};
  std::vector<std::optional<proto::Message>> buffer_;
  std::unordered_set<std::uint64_t> lost_;
  std::unordered_set<std::uint64_t> released_lost_;
  std::deque<std::uint64_t> released_lost_order_;  // oldest first, to bound released_lost_
  std::uint64_t last_sent_ = kUnset;
  std::size_t first_entry_ = 0;
  std::uint64_t max_gap_;
};

}  // namespace parlanx::fabric::session
