/*
 * Writes WebSocket frames and reads them back from a byte stream that may be cut at any point.
 * Reading is a state machine: header bytes are gathered until complete, checked as a whole, then
 * payload is unmasked as it arrives and gathered into either the open message or a separate
 * control buffer. Each finished control frame or whole message comes out as one event, so the
 * caller decodes repeatedly until no event is returned, then supplies more bytes. The first
 * violation is stored and returned by every later decode, because the position in the stream can
 * no longer be relied on.
 */
#include "net/ws/frame.h"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

#include "common/text.h"

namespace parlanx::net::ws {

namespace {

// Bit 3 of the opcode separates control frames (0x8 and up) from data frames, as RFC 6455 lays
// them out.
bool is_control(Opcode op) {
  return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

// XORs `data` with the mask, starting at byte `offset` of the key.
void apply_mask(char* data, std::size_t len, const MaskKey& key, std::size_t offset) {
  for (std::size_t i = 0; i < len; ++i)
    data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[(offset + i) & 3]);
}

}  // namespace

// Applied to codes received as well, in finish_frame. The gaps matter: 1005, 1006 and 1015 are
// reserved for local reporting and must not appear in a frame, and 1016 to 2999 are not accepted.
bool is_sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

MaskKey random_mask_key() {
  // Keys come from a per-thread pool refilled from the generator, so that a stream of small
  // frames does not pay one generator call each.
  thread_local std::array<std::uint8_t, 1024> pool;
  // Starting at the end marks the pool as empty, so a thread's first call fills it.
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    // A predictable key would defeat masking, so without random bytes the process stops instead of
    // carrying on.
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) std::abort();
    used = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), pool.data() + used, key.size());
  // The pool's size is a multiple of the 4-byte key, so `used` lands exactly on the end after 256
  // keys and the equality test above cannot be jumped over.
  used += key.size();
  return key;
}

// Appends to `out`, so several frames can be gathered for one write. `payload` must not point into
// `out`, which may reallocate while the header is added. Control frame limits are not checked
// here; the caller keeps them.
void append_frame(std::string& out, Opcode opcode, std::string_view payload,
                  const std::optional<MaskKey>& mask, bool fin) {
  const std::size_t len = payload.size();
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  // The shortest length form is required, and our own decoder rejects others. 125 fits the second
  // byte; 300 becomes 126, 0x01, 0x2C; 65536 becomes 127 and eight bytes, most significant first.
  if (len < 126) {
    out.push_back(static_cast<char>(mask_bit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(len) >> shift) & 0xFF));
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  // The payload is masked in place after copying, which leaves the caller's bytes untouched; `at`
  // skips the header and anything already in `out`.
  const std::size_t at = out.size();
  out.append(payload);
  if (mask) apply_mask(out.data() + at, len, *mask, 0);
}

// The code goes first, high byte first: 1000 is 0x03 0xE8. Those two bytes leave at most 123 for
// the reason within the 125 a control frame may hold.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

Decoder::Decoder(Role role, std::size_t max_message_size)
    : role_(role), max_message_size_(max_message_size) {}

// For violations found once the payload is complete. It reports `opcode_`, the frame just
// finished, so a fragmented text message with bad UTF-8 is reported with the continuation opcode.
WsResult<std::optional<Event>> Decoder::fail(Violation violation, std::uint64_t value) {
  failed_ = WsError::protocol(violation, static_cast<std::uint8_t>(opcode_), value);
  return std::unexpected(*failed_);
}

// Advances `in` past what it consumed. An empty optional means all input was used and more is
// needed; after an event, `in` may still hold the next frames.
WsResult<std::optional<Event>> Decoder::decode(std::span<const std::uint8_t>& in) {
  if (failed_) return std::unexpected(*failed_);
  for (;;) {
    if (!in_payload_) {
      // The header is 2 bytes, then 0, 2 or 8 of extended length, then 0 or 4 of mask key;
      // what has arrived of it is kept until the whole header is there.
      for (;;) {
        std::size_t need = 2;
        // The second byte tells how long the header is, so the need is worked out again once it is
        // there: 0xFE means masked with a 2-byte length, giving 2 + 2 + 4 = 8. The largest header
        // is 14 bytes.
        if (header_len_ >= 2) {
          const std::uint8_t len7 = header_[1] & 0x7F;
          need += (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        }
        if (header_len_ == need) break;
        if (in.empty()) return std::optional<Event>();
        // Never takes more than the header lacks, so payload bytes stay in `in`.
        const std::size_t n = std::min(need - header_len_, in.size());
        std::memcpy(header_.data() + header_len_, in.data(), n);
        header_len_ += n;
        in = in.subspan(n);
      }
      if (auto started = start_frame(); !started) return std::unexpected(started.error());
      header_len_ = 0;
      in_payload_ = true;
    }
    // Skipped for an empty payload, which lets such a frame finish without waiting for further
    // input.
    if (remaining_ > 0) {
      if (in.empty()) return std::optional<Event>();
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      std::string& target = is_control(opcode_) ? control_ : message_;
      const std::size_t at = target.size();
      // Memory grows with the bytes that arrive, not with the length the header announces.
      target.append(reinterpret_cast<const char*>(in.data()), n);
      // The offset carries over between pieces: if 5 bytes came first, the next one is XORed with
      // key byte 5 & 3 = 1.
      if (mask_) apply_mask(target.data() + at, n, *mask_, mask_offset_);
      mask_offset_ += n;
      remaining_ -= n;
      in = in.subspan(n);
      if (remaining_ > 0) return std::optional<Event>();
    }
    in_payload_ = false;
    auto done = finish_frame();
    // A non-final fragment gives neither error nor event, so the loop goes on to the next header.
    if (!done || *done) return done;
  }
}

WsResult<void> Decoder::start_frame() {
  const std::uint8_t b0 = header_[0];
  const std::uint8_t b1 = header_[1];
  const std::uint8_t op = b0 & 0x0F;
  // Takes `op` from the header at hand because `opcode_` still belongs to the previous frame until
  // the end of this method.
  auto violation = [this, op](Violation v, std::uint64_t value = 0) -> WsResult<void> {
    failed_ = WsError::protocol(v, op, value);
    return std::unexpected(*failed_);
  };
  if (b0 & 0x70) return violation(Violation::ReservedBits);
  if ((op >= 0x3 && op <= 0x7) || op >= 0xB) return violation(Violation::ReservedOpcode);
  const bool masked = (b1 & 0x80) != 0;
  if (role_ == Role::Server && !masked) return violation(Violation::UnmaskedFromClient);
  if (role_ == Role::Client && masked) return violation(Violation::MaskedFromServer);

  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    len = (std::uint64_t{header_[2]} << 8) | header_[3];
    pos = 4;
    if (len < 126) return violation(Violation::LengthNotShortest);
  } else if (len == 127) {
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | header_[i];
    pos = 10;
    // Tested before the shortest-form check; a value of 65535 or less in this form fails the
    // latter, as it fits 2 bytes.
    if (len >> 63) return violation(Violation::LengthTopBit);
    if (len <= 0xFFFF) return violation(Violation::LengthNotShortest);
  }
  if (masked) {
    MaskKey key;
    std::memcpy(key.data(), header_.data() + pos, key.size());
    mask_ = key;
  } else {
    mask_.reset();
  }

  const Opcode opcode = static_cast<Opcode>(op);
  const bool fin = (b0 & 0x80) != 0;
  if (is_control(opcode)) {
    if (!fin) return violation(Violation::FragmentedControl);
    if (len > kMaxControlPayload) return violation(Violation::ControlTooLong, len);
    // Control frames may arrive between the fragments of a message, so they have their own buffer
    // and leave `message_` and `message_opcode_` alone.
    control_.clear();
  } else {
    if (opcode == Opcode::Continuation && !in_message())
      return violation(Violation::LoneContinuation);
    if (opcode != Opcode::Continuation && in_message())
      return violation(Violation::MessageInterrupted);
    // Earlier fragments passed the same check, so `have` never exceeds the limit and the
    // subtraction below cannot wrap. With a limit of 1000 and 700 bytes held, the next fragment
    // may bring 300.
    const std::size_t have = opcode == Opcode::Continuation ? message_.size() : 0;
    // Checked before anything is allocated for the frame.
    if (len > max_message_size_ - have)
      return violation(Violation::MessageTooBig, max_message_size_);
    if (opcode != Opcode::Continuation) {
      message_opcode_ = opcode;
      message_.clear();
    }
  }
  opcode_ = opcode;
  fin_ = fin;
  remaining_ = len;
  mask_offset_ = 0;
  return {};
}

WsResult<std::optional<Event>> Decoder::finish_frame() {
  if (is_control(opcode_)) {
    Event ev;
    ev.opcode = opcode_;
    // A close frame with no payload is valid and takes the other branch, leaving the event without
    // a code from the peer.
    if (opcode_ == Opcode::Close && !control_.empty()) {
      if (control_.size() == 1) return fail(Violation::CloseOneByte);
      const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                   static_cast<std::uint8_t>(control_[1]));
      if (!is_sendable_close_code(code)) return fail(Violation::CloseCodeNotAllowed, code);
      ev.close_code = code;
      ev.payload = control_.substr(2);
      if (!common::text::is_valid_utf8(ev.payload)) return fail(Violation::CloseReasonNotUtf8);
    } else {
      ev.payload = std::move(control_);
    }
    control_.clear();
    return std::optional<Event>(std::move(ev));
  }
  if (!fin_) return std::optional<Event>();
  Event ev;
  ev.opcode = message_opcode_;
  ev.payload = std::move(message_);
  // A moved-from string has unspecified contents, so it is cleared before reuse.
  message_.clear();
  message_opcode_ = Opcode::Continuation;
  // Checked on the whole message, since a character may be split between fragments: 0xC3 can end
  // one and 0xA9 begin the next.
  if (ev.opcode == Opcode::Text && !common::text::is_valid_utf8(ev.payload))
    return fail(Violation::TextNotUtf8);
  return std::optional<Event>(std::move(ev));
}

}  // namespace parlanx::net::ws
