#include "net/grpc/framing.h"

#include <algorithm>
#include <cstring>

namespace parlanx::net::grpc {

void append_message(std::string& out, const MessageBody& body) {
  const std::size_t len = body.size();
  const std::size_t at = out.size();
  const std::size_t end = at + kMessageHeaderLen + len;
  // The header and the body are written once into the new room, which is not zeroed first.
  // The length is `end` itself, not the operation's second argument: libstdc++ 12 passes the
  // grown capacity there.
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    write_message_header(p + at, len);
    body.write_to(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p + at + kMessageHeaderLen), len));
    return end;
  });
}

bool MessageDeframer::check_header(const std::uint8_t* h, std::size_t& len) {
  len = (std::size_t{h[1]} << 24) | (std::size_t{h[2]} << 16) | (std::size_t{h[3]} << 8) | h[4];
  if (h[0] == 0 && len <= limit()) [[likely]]
    return true;
  fail_header(h[0], len);
  return false;
}

void MessageDeframer::fail_header(std::uint8_t flag, std::size_t len) {
  if (flag == 1) {
    failed_ = Status::with(Code::Internal,
                           "protocol error: received message with compressed-flag but no "
                           "grpc-encoding was specified");
  } else if (flag != 0) {
    failed_ = Status::with(Code::Internal,
                           "protocol error: received message with invalid compression flag: " +
                               std::to_string(flag) + " (valid flags are 0 and 1)");
  } else {
    failed_ = Status::with(Code::OutOfRange,
                           "Error, decoded message length too large: found " + std::to_string(len) +
                               " bytes, the limit is: " + std::to_string(limit()) + " bytes");
  }
}

// In line where messages are split: once a message received.
[[gnu::always_inline]] inline void MessageDeframer::emit(const char* p, std::size_t len,
                                                         StringQueue& out) {
  first_done_ = true;
  if (spare_ == nullptr || spare_->empty()) {
    out.emplace_back(p, len);
    return;
  }
  emit_into_spare(p, len, out);
}

void MessageDeframer::emit_into_spare(const char* p, std::size_t len, StringQueue& out) {
  std::string& kept = out.emplace_back(std::move(spare_->back()));
  spare_->pop_back();
  kept.assign(p, len);
}

std::optional<Status> MessageDeframer::feed(std::span<const std::uint8_t> data, StringQueue& out) {
  if (failed_) return failed_;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  // A message begun in an earlier chunk is completed in the buffer, taking from `data` only the
  // bytes it lacks.
  while (!buf_.empty()) {
    const std::size_t have = buf_.size();
    std::size_t want = kMessageHeaderLen;
    if (have >= kMessageHeaderLen) {
      std::size_t len = 0;
      if (!check_header(reinterpret_cast<const std::uint8_t*>(buf_.data()), len)) return failed_;
      want += len;
      if (have == want) {
        emit(buf_.data() + kMessageHeaderLen, len, out);
        buf_.clear();
        break;
      }
    }
    if (left == 0) return std::nullopt;
    const std::size_t take = std::min(want - have, left);
    buf_.append(reinterpret_cast<const char*>(p), take);
    p += take;
    left -= take;
  }
  // Whole messages are taken straight from `data`; only a partial one at its end is kept.
  while (left >= kMessageHeaderLen) {
    std::size_t len = 0;
    if (!check_header(p, len)) return failed_;
    if (left - kMessageHeaderLen < len) break;
    emit(reinterpret_cast<const char*>(p) + kMessageHeaderLen, len, out);
    p += kMessageHeaderLen + len;
    left -= kMessageHeaderLen + len;
  }
  if (left != 0) buf_.assign(reinterpret_cast<const char*>(p), left);
  return std::nullopt;
}

std::optional<Status> MessageDeframer::feed(std::span<const std::uint8_t> data, StringQueue& out,
                                            std::vector<std::string>& spare) {
  spare_ = &spare;
  auto failed = feed(data, out);
  spare_ = nullptr;
  return failed;
}

std::optional<Status> MessageDeframer::finish() const {
  if (failed_) return failed_;
  if (buffered() != 0)
    return Status::with(Code::Internal, "protocol error: the body ended inside a message");
  return std::nullopt;
}

}  // namespace parlanx::net::grpc
