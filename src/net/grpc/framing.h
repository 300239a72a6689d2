#pragma once
// gRPC message framing over an HTTP/2 body: one flag byte (compressed or not), a four-byte
// big-endian length, then the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

/// append_message writes one uncompressed framed message to `out`.
void append_message(std::string& out, std::string_view message);
/// append_message writes `body` as one uncompressed framed message to `out`.
void append_message(std::string& out, const MessageBody& body);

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
  std::optional<Status> feed(std::span<const std::uint8_t> data, std::deque<std::string>& out);
  /// The same, each message written into a buffer taken from `spare` while it has one (its
  /// storage is reused rather than a new one allocated).
  std::optional<Status> feed(std::span<const std::uint8_t> data, std::deque<std::string>& out,
                             std::vector<std::string>& spare);

  /// finish tells whether the body ended cleanly: a partial message left is an Internal status.
  std::optional<Status> finish() const;

  std::size_t buffered() const { return buf_.size(); }

 private:
  /// check_header reads the length of the message header `h` (five bytes) into `len`, and
  /// fails the deframer when the flag is not 0 or the length is over the limit.
  std::optional<Status> check_header(const std::uint8_t* h, std::size_t& len);
  /// emit appends the message of `len` bytes at `p` to `out`, in a spare buffer when one is left.
  void emit(const char* p, std::size_t len, std::deque<std::string>& out);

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
