#pragma once
// gRPC message framing over an HTTP/2 body: one flag byte (compressed or not), a four-byte
// big-endian length, then the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/grpc/status.h"

namespace parlanx::net::grpc {

inline constexpr std::size_t kMessageHeaderLen = 5;
/// The largest message received when nothing else is configured.
inline constexpr std::size_t kDefaultMaxReceive = 4 * 1024 * 1024;

/// The bytes of one message, written by their owner straight into a call's send buffer (no
/// buffer of their own to copy from).
class MessageBody {
 public:
  virtual ~MessageBody() = default;
  /// size: the number of bytes write_to writes.
  virtual std::size_t size() const = 0;
  /// write_to fills `out`, which holds exactly size() bytes.
  virtual void write_to(std::span<std::uint8_t> out) const = 0;
};

/// write_message_header writes the header of an uncompressed message of `size` bytes at `out`
/// (kMessageHeaderLen bytes).
inline void write_message_header(char* out, std::size_t size) {
  const auto len = static_cast<std::uint32_t>(size);
  out[0] = 0;
  out[1] = static_cast<char>(len >> 24);
  out[2] = static_cast<char>(len >> 16);
  out[3] = static_cast<char>(len >> 8);
  out[4] = static_cast<char>(len);
}

/// append_message writes one uncompressed framed message to `out` (in line: once a message
/// sent).
inline void append_message(std::string& out, std::string_view message) {
  const std::size_t at = out.size();
  const std::size_t end = at + kMessageHeaderLen + message.size();
  // One write of the header and the message into the new room, not zeroed first (see the form
  // that takes a MessageBody).
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    write_message_header(p + at, message.size());
    if (!message.empty()) std::memcpy(p + at + kMessageHeaderLen, message.data(), message.size());
    return end;
  });
}
/// append_message writes `body` as one uncompressed framed message to `out`.
void append_message(std::string& out, const MessageBody& body);

/// StringQueue: strings first in first out, in a vector with a read position: a call's received
/// messages and its outbox segments. It holds no storage until the first string comes (a deque
/// holds a 512-byte block from its start, for the queue's life), and a few strings take a few
/// slots. A string moved in the queue keeps its bytes where they are when they are on the heap.
class StringQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  /// capacity: the strings the array has room for.
  std::size_t capacity() const { return items_.capacity(); }
  std::string& front() { return items_[head_]; }
  std::string& back() { return items_.back(); }
  /// operator[]: the `i`th string from the front.
  std::string& operator[](std::size_t i) { return items_[head_ + i]; }
  const std::string* begin() const { return items_.data() + head_; }
  const std::string* end() const { return items_.data() + items_.size(); }
  template <class... Args>
  std::string& emplace_back(Args&&... args) {
    // Full, with at least half of it taken: the strings left slide to the front, not to a
    // larger array.
    if (items_.size() == items_.capacity() && head_ != 0 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  void pop_front() {
    // Storage of its own goes now; a string moved from holds none.
    std::string& front = items_[head_];
    if (front.capacity() > std::string().capacity()) front = std::string();
    if (++head_ == items_.size()) clear();
  }
  /// clear drops every string and keeps the array.
  void clear() {
    items_.clear();
    head_ = 0;
  }
  /// give_back is clear() that frees the array too.
  void give_back() {
    std::vector<std::string>().swap(items_);
    head_ = 0;
  }
  bool operator==(const StringQueue& o) const {
    return std::equal(begin(), end(), o.begin(), o.end());
  }

 private:
  std::vector<std::string> items_;
  std::size_t head_ = 0;  // items_[head_] is the front
};

/// Splits a received body into messages as bytes arrive.
class MessageDeframer {
 public:
  /// Messages over `max_message` fail; so does a first message over `max_first` (0: no limit of
  /// its own).
  explicit MessageDeframer(std::size_t max_message = kDefaultMaxReceive, std::size_t max_first = 0)
      : max_(max_message), max_first_(max_first) {}

  /// feed consumes `data`, appending each complete message to `out`. A message over the limit
  /// fails with OutOfRange, a compressed one with Internal; after a failure the deframer stays
  /// failed and returns the same status.
  std::optional<Status> feed(std::span<const std::uint8_t> data, StringQueue& out);
  /// The same, each message written into a buffer taken from `spare` while it has one (its
  /// storage is reused rather than a new one allocated).
  std::optional<Status> feed(std::span<const std::uint8_t> data, StringQueue& out,
                             std::vector<std::string>& spare);

  /// finish tells whether the body ended cleanly: a partial message left is an Internal status.
  std::optional<Status> finish() const;

  std::size_t buffered() const { return buf_.size(); }

 private:
  /// check_header reads the length of the message header `h` (five bytes) into `len`: true
  /// when the flag is 0 and the length within the limit, else false with the deframer failed.
  bool check_header(const std::uint8_t* h, std::size_t& len);
  /// fail_header fails the deframer for a header with `flag` and `len` that check_header refused.
  void fail_header(std::uint8_t flag, std::size_t len);
  /// emit appends the message of `len` bytes at `p` to `out`, in a spare buffer when one is left.
  void emit(const char* p, std::size_t len, StringQueue& out);
  /// emit_into_spare is emit into the last of the spare buffers (there is one), out of line.
  void emit_into_spare(const char* p, std::size_t len, StringQueue& out);

  std::vector<std::string>* spare_ = nullptr;  // during a feed with spare buffers

  // limit is the largest length the next message may have.
  std::size_t limit() const {
    return max_first_ != 0 && !first_done_ ? std::min(max_first_, max_) : max_;
  }

  std::size_t max_;
  std::size_t max_first_;
  bool first_done_ = false;  // a first message has been emitted
  // The start of the one message that a chunk left unfinished; complete messages are taken
  // from the chunks themselves.
  std::string buf_;
  std::optional<Status> failed_;
};

}  // namespace parlanx::net::grpc
