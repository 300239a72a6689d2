/*
 * Puts messages that arrive out of order back into serial order and decides what to release, what
 * to ask for again and what to drop. last_sent_ marks the end of what has been released, and the
 * slots of buffer_ from first_entry_ on stand for the ids right after it, empty where a message is
 * missing. A message that is next while nothing is held bypasses the slots; a later one opens
 * slots for the gap, and one that fills a gap lets release_messages run up to the next hole. Ids
 * declared lost wait in lost_ until release reaches them.
 */
#include "fabric/session/receiver_buffer.h"

#include "log/log.h"

namespace parlanx::fabric::session {

namespace {
constexpr std::string_view kReceiverBufferTarget = "kova_session::receiver_buffer";

// buffer_debug_on: whether the buffer's debug events would be written. The messages in order,
// nearly all of them, log through it: their fields are made only for a log that takes them.
bool buffer_debug_on() {
  return log::enabled(log::Level::Debug, kReceiverBufferTarget);
}

using Outcome = std::pair<ReleasedEntries, std::vector<std::uint32_t>>;

// released builds an outcome by moving both parts in: a braced `{entries, {}}` would pick the
// pair's copying constructor and copy every released message.
Outcome released(ReleasedEntries entries, std::vector<std::uint32_t> rtx = {}) {
  return Outcome(std::move(entries), std::move(rtx));
}
}  // namespace

std::uint64_t serial_next(std::uint64_t x) {
  return (x + 1) % kSerialModulo;
}
// Counts the ids strictly between b and a: for a = 1 and b = 2147483646 it is 2. For equal ids the
// unsigned subtraction wraps to 2^64 - 1, which is how serial_ahead finds that an id is not ahead
// of itself.
std::uint64_t serial_gap(std::uint64_t a, std::uint64_t b) {
  return a >= b ? a - b - 1 : a - b + kSerialModulo - 1;
}
bool serial_ahead(std::uint64_t a, std::uint64_t b) {
  return serial_gap(a, b) < kSerialHalf;
}
// Steps from b forward to a, 0 when they are equal: from 2147483646 to 2 it is 4.
std::uint64_t serial_span(std::uint64_t a, std::uint64_t b) {
  return a >= b ? a - b : a - b + kSerialModulo;
}

std::optional<std::uint32_t> ReceiverBuffer::last_sent() const {
  if (last_sent_ == kUnset) return std::nullopt;
  return static_cast<std::uint32_t>(last_sent_);
}

// The first message sets the starting point whatever its id. While slots are held, even the next
// id must go through them, since filling slot first_entry_ may free messages behind it.
bool ReceiverBuffer::is_next(std::uint64_t id) const {
  return last_sent_ == kUnset || (id == serial_next(last_sent_) && buffer_.empty());
}

std::size_t ReceiverBuffer::release_next(std::uint64_t id) {
  if (buffer_debug_on())
    log::debug(kReceiverBufferTarget, "No loss detected, return message", {{"id", id}});
  last_sent_ = id;
  // Ids declared lost before they were reached are released behind it, so that they are not
  // asked for again when the next message opens a gap over them.
  return release_lost();
}

std::optional<std::size_t> ReceiverBuffer::on_next_in_order(std::uint32_t id) {
  if (!is_next(id)) return std::nullopt;
  if (buffer_debug_on()) log::debug(kReceiverBufferTarget, "Received message", {{"id", id}});
  return release_next(id);
}

std::pair<ReleasedEntries, std::vector<std::uint32_t>> ReceiverBuffer::on_received_message(
    proto::Message&& msg) {
  const std::uint64_t id = msg.get_message_id();
  log::debug(kReceiverBufferTarget, "Received message", {{"id", id}});
  if (is_next(id)) {
    const std::size_t num_lost = release_next(id);
    ReleasedEntries out;
    out.reserve(1 + num_lost);
    out.emplace_back(std::move(msg));
    out.resize(1 + num_lost);
    return released(std::move(out));
  }
  // last_sent_ is set by now, as is_next accepts any id before that. Ids up to 2^30 past it count
  // as ahead; an equal id or one further round is dropped.
  if (!serial_ahead(id, last_sent_)) {
    log::debug(kReceiverBufferTarget,
               "Received possibly DUP message or beacon for a received message, drop it");
    return {};
  }
  std::vector<std::uint32_t> rtx;
  if (buffer_.empty()) {
    const std::uint64_t n = serial_span(id, serial_next(last_sent_));
    if (n > max_gap_) return released(jump_to(std::move(msg), id));
    first_entry_ = 0;
    // With last_sent_ 10 and id 14, n is 3: slots 0 to 2 stay empty for 11, 12 and 13, slot 3
    // takes 14, and the three missing ids are asked for. Nothing is released yet.
    buffer_.assign(n, std::nullopt);
    log::debug(kReceiverBufferTarget, "Losses found", {{"losses", n}});
    buffer_.emplace_back(std::move(msg));
    std::uint64_t cur = serial_next(last_sent_);
    for (std::uint64_t i = 0; i < n; ++i, cur = serial_next(cur)) {
      log::trace(kReceiverBufferTarget, "add to rtx vector", {{"current", cur}});
      rtx.push_back(static_cast<std::uint32_t>(cur));
    }
    return released({}, std::move(rtx));
  }
  log::debug(kReceiverBufferTarget, "buffer is not empty and received OOO packet, process it",
             {{"id", id}});
  log::trace(kReceiverBufferTarget, "buffer status",
             {{"last_sent", last_sent_}, {"first_entry", first_entry_}, {"len", buffer_.size()}});
  const std::uint64_t next_expected = serial_next(last_sent_);
  const std::uint64_t buffer_end = (last_sent_ + buffer_.size() - first_entry_) % kSerialModulo;
  if (!serial_ahead(id, buffer_end)) {
    log::debug(kReceiverBufferTarget, "message is inside the buffer range",
               {{"id", id}, {"next_expected", next_expected}, {"buffer_end", buffer_end}});
    // Slots before first_entry_ are spent but still in the vector, so the offset starts there:
    // with last_sent_ 12 and first_entry_ 2, id 13 lands in slot 2.
    const std::size_t pos = first_entry_ + serial_span(id, next_expected);
    log::debug(kReceiverBufferTarget, "try to insert message", {{"msg_id", id}, {"pos", pos}});
    if (buffer_[pos]) {
      log::info(kReceiverBufferTarget, "Received DUP message, drop it");
      return {};
    }
    log::debug(kReceiverBufferTarget, "add message and try to release msgs",
               {{"msg_id", id}, {"pos", pos}});
    buffer_[pos] = std::move(msg);
    return released(release_messages());
  }
  const std::uint64_t start = serial_next(buffer_end);
  const std::uint64_t count = serial_span(id, start);
  const std::uint64_t held = buffer_.size() - first_entry_;
  // The window counts held slots, new empty ones and the message itself. With slots for 11 to 14
  // and id 17 arriving, that is 4 + 2 + 1 = 7, and just 15 and 16 are asked for.
  if (held + count + 1 > max_gap_) return released(jump_to(std::move(msg), id));
  std::uint64_t cur = start;
  for (std::uint64_t i = 0; i < count; ++i, cur = serial_next(cur)) {
    buffer_.emplace_back(std::nullopt);
    rtx.push_back(static_cast<std::uint32_t>(cur));
    log::debug(kReceiverBufferTarget, "detect packet loss to add at the end of the buffer",
               {{"current", cur}});
  }
  log::debug(kReceiverBufferTarget, "add packet at the end of the buffer", {{"id", id}});
  buffer_.emplace_back(std::move(msg));
  return released({}, std::move(rtx));
}

ReleasedEntries ReceiverBuffer::jump_to(proto::Message msg, std::uint64_t id) {
  log::debug(kReceiverBufferTarget, "gap beyond the reception window, report a loss and jump",
             {{"id", id}, {"last_sent", last_sent_}});
  ReleasedEntries out;
  out.emplace_back(std::nullopt);
  for (std::size_t i = first_entry_; i < buffer_.size(); ++i)
    if (buffer_[i]) out.emplace_back(std::move(buffer_[i]));
  out.emplace_back(std::move(msg));
  buffer_.clear();
  buffer_.shrink_to_fit();
  first_entry_ = 0;
  last_sent_ = id;
  // Release moves on from the new last_sent_, so marks at or behind it have no more use and are
  // dropped rather than left in lost_.
  std::erase_if(lost_, [&](std::uint64_t l) { return !serial_ahead(l, last_sent_); });
  return out;
}

// Walks the slots from first_entry_ and stops at the first hole not declared lost. last_sent_ and
// first_entry_ must advance together, or the slot positions computed from them would be off.
ReleasedEntries ReceiverBuffer::release_messages() {
  ReleasedEntries out;
  for (std::size_t i = first_entry_; i < buffer_.size(); ++i) {
    if (buffer_[i]) {
      out.emplace_back(std::move(buffer_[i]));
      buffer_[i].reset();
      last_sent_ = serial_next(last_sent_);
      ++first_entry_;
      log::debug(kReceiverBufferTarget, "return message at pos, new buffer state",
                 {{"pos", i}, {"last_sent", last_sent_}, {"first_index", first_entry_}});
    } else if (lost_.contains(serial_next(last_sent_))) {
      const std::uint64_t lost = serial_next(last_sent_);
      out.emplace_back(std::nullopt);
      lost_.erase(lost);
      note_released_lost(lost);
      last_sent_ = lost;
      ++first_entry_;
      log::debug(
          kReceiverBufferTarget, "message lost, return none, new buffer state",
          {{"lost_message", lost}, {"last_sent", last_sent_}, {"first_index", first_entry_}});
    } else {
      break;
    }
  }
  if (first_entry_ == buffer_.size()) {
    log::debug(kReceiverBufferTarget, "clean reception buffer which is empty now");
    first_entry_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  append_lost(out);
  return out;
}

void ReceiverBuffer::append_lost(ReleasedEntries& out) {
  out.resize(out.size() + release_lost());
}

std::size_t ReceiverBuffer::release_lost() {
  std::size_t n = 0;
  // Without the kUnset test serial_next would wrap to 0, and an id 0 declared lost would be
  // released before the first message.
  while (last_sent_ != kUnset && lost_.contains(serial_next(last_sent_))) {
    last_sent_ = serial_next(last_sent_);
    ++n;
    lost_.erase(last_sent_);
    note_released_lost(last_sent_);
    log::debug(kReceiverBufferTarget, "found another lost message to release",
               {{"last_sent", last_sent_}});
  }
  return n;
}

// released_lost_ answers the lookups and released_lost_order_ tells which id to forget first, so
// both change together. The 1025th id pushes out the oldest.
void ReceiverBuffer::note_released_lost(std::uint64_t id) {
  if (!released_lost_.insert(id).second) return;
  released_lost_order_.push_back(id);
  if (released_lost_order_.size() > kMaxReceiverGap) {
    released_lost_.erase(released_lost_order_.front());
    released_lost_order_.pop_front();
  }
}

ReleasedEntries ReceiverBuffer::on_lost_message(std::uint32_t id) {
  log::debug(kReceiverBufferTarget, "message definitely lost", {{"id", id}});
  if (last_sent_ != kUnset && !serial_ahead(id, last_sent_)) return {};
  // Before the first message the id is just remembered. With last_sent_ 10 and 12 held, losing 11
  // releases an empty entry and then 12.
  lost_.insert(id);
  return release_messages();
}

}  // namespace parlanx::fabric::session
