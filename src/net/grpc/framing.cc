#include "net/grpc/framing.h"

namespace parlanx::net::grpc {

namespace {

void append_header(std::string& out, std::size_t size) {
  auto len = static_cast<std::uint32_t>(size);
  const char header[kMessageHeaderLen] = {0, static_cast<char>(len >> 24),
                                          static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                                          static_cast<char>(len)};
  out.append(header, kMessageHeaderLen);
}

}  // namespace

void append_message(std::string& out, std::string_view message) {
  append_header(out, message.size());
  out.append(message);
}

void append_message(std::string& out, const MessageBody& body) {
  const std::size_t len = body.size();
  append_header(out, len);
  const std::size_t at = out.size();
  out.resize(at + len);
  body.write_to(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + at, len));
}

std::optional<Status> MessageDeframer::feed(std::span<const std::uint8_t> data,
                                            std::deque<std::string>& out) {
  if (failed_) return failed_;
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  for (;;) {
    std::size_t avail = buf_.size() - pos_;
    if (avail < kMessageHeaderLen) break;
    const auto* h = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
    std::uint8_t flag = h[0];
    std::size_t len =
        (std::size_t{h[1]} << 24) | (std::size_t{h[2]} << 16) | (std::size_t{h[3]} << 8) | h[4];
    if (flag == 1) {
      failed_ = Status::with(Code::Internal,
                             "protocol error: received message with compressed-flag but no "
                             "grpc-encoding was specified");
      return failed_;
    }
    if (flag != 0) {
      failed_ = Status::with(Code::Internal,
                             "protocol error: received message with invalid compression flag: " +
                                 std::to_string(flag) + " (valid flags are 0 and 1)");
      return failed_;
    }
    if (len > max_) {
      failed_ = Status::with(Code::OutOfRange, "Error, decoded message length too large: found " +
                                                   std::to_string(len) + " bytes, the limit is: " +
                                                   std::to_string(max_) + " bytes");
      return failed_;
    }
    if (avail < kMessageHeaderLen + len) break;
    out.emplace_back(buf_.data() + pos_ + kMessageHeaderLen, len);
    pos_ += kMessageHeaderLen + len;
  }
  // Drop consumed bytes once they dominate the buffer, so it does not grow without bound.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return std::nullopt;
}

std::optional<Status> MessageDeframer::finish() const {
  if (failed_) return failed_;
  if (buffered() != 0)
    return Status::with(Code::Internal, "protocol error: the body ended inside a message");
  return std::nullopt;
}

}  // namespace parlanx::net::grpc
