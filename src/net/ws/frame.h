#pragma once
// RFC 6455 framing without I/O: frames are written into a buffer, and a Decoder turns bytes fed
// in any pieces into whole messages and control frames, checking every rule of the protocol
// before it acts on a frame (a length over the message limit is refused before anything is
// allocated for it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/ws/error.h"

namespace parlanx::net::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

/// Which end of the connection this is: a client masks what it sends and refuses masked
/// frames; a server refuses unmasked frames and sends its own unmasked.
enum class Role { Client, Server };

/// The largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;
/// The default largest message (after reassembly): 64 MiB.
inline constexpr std::size_t kDefaultMaxMessageSize = 64 * 1024 * 1024;

/// Close status codes (RFC 6455 section 7.4.1) that this layer sends or reports.
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kUnsupportedData = 1003;
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kMessageTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
}  // namespace close_code

/// is_sendable_close_code tells whether `code` may travel in a close frame: 1000-1003,
/// 1007-1014 and 3000-4999. The codes 1004-1006 and 1015 are reserved for reporting only.
bool is_sendable_close_code(std::uint16_t code);

using MaskKey = std::array<std::uint8_t, 4>;

/// random_mask_key is a fresh key from the cryptographic generator.
MaskKey random_mask_key();

/// append_frame writes one frame to `out`: FIN as given, no reserved bits, the shortest length
/// form, and the payload masked with `mask` when there is one.
void append_frame(std::string& out, Opcode opcode, std::string_view payload,
                  const std::optional<MaskKey>& mask, bool fin = true);

/// close_payload is the payload of a close frame: `code` in two bytes, most significant first,
/// then `reason`.
std::string close_payload(std::uint16_t code, std::string_view reason);

/// What the Decoder yields: a whole data message (Text or Binary, fragments joined), or one
/// control frame (Ping, Pong, Close).
struct Event {
  Opcode opcode = Opcode::Binary;
  /// The message or the control payload; for Close the reason alone.
  std::string payload;
  /// Close only: the status code, absent when the frame had an empty payload.
  std::optional<std::uint16_t> close_code;
};

class Decoder {
 public:
  /// `role` is this end's role. Messages longer than `max_message_size` are refused (1009).
  Decoder(Role role, std::size_t max_message_size);

  /// decode consumes bytes from the front of `in` (advancing it) up to the end of the next
  /// complete event and yields that event, or nullopt once `in` is used up without one. A
  /// violation yields WsError::Protocol with the close code to send (1002, 1007 or 1009), and
  /// the same error from then on.
  WsResult<std::optional<Event>> decode(std::span<const std::uint8_t>& in);

  /// in_message tells whether a fragmented message has begun and not ended.
  bool in_message() const { return message_opcode_ != Opcode::Continuation; }
  /// set_max_message_size changes the limit for the messages that begin from now on.
  void set_max_message_size(std::size_t max_message_size) { max_message_size_ = max_message_size; }

 private:
  WsResult<void> start_frame();
  WsResult<std::optional<Event>> finish_frame();
  WsResult<std::optional<Event>> fail(Violation violation, std::uint64_t value = 0);

  Role role_;
  std::size_t max_message_size_;
  std::optional<WsError> failed_;

  // The frame being read.
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_len_ = 0;
  bool in_payload_ = false;
  bool fin_ = false;
  Opcode opcode_ = Opcode::Continuation;
  std::optional<MaskKey> mask_;
  std::uint64_t remaining_ = 0;
  std::size_t mask_offset_ = 0;
  std::string control_;  // payload of the control frame being read

  // The data message being assembled; Continuation when none.
  Opcode message_opcode_ = Opcode::Continuation;
  std::string message_;
};

}  // namespace parlanx::net::ws
