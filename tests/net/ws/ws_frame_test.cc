// RFC 6455 framing without I/O: the encoder against the RFC's examples, the decoder on every
// rule a peer can break, fed whole and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ws/frame.h"

namespace parlanx::net::ws {
namespace {

// Builds WebSocket frames in memory and checks both directions: what the encoder writes, and which
// events or error the decoder returns for given bytes. Wire data comes from `frame`, which calls
// the real encoder, or from `bytes`, for headers written out by hand. `decode_all` then feeds it
// to a new Decoder in pieces of a chosen size, so no state passes from one case to the next. The
// test for repeated errors holds its own Decoder, since it must call it again after a failure.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

// Events completed before an error stay in the list, so both members can be filled at once.
struct Outcome {
  std::vector<Event> events;
  std::optional<WsError> error;
};

// Feeds `wire` in pieces of `step` bytes (0: all at once) and collects what comes out.
Outcome decode_all(Role role, std::string_view wire, std::size_t step = 0,
                   std::size_t limit = 1 << 20) {
  Decoder d(role, limit);
  Outcome out;
  std::size_t pos = 0;
  while (pos < wire.size() && !out.error) {
    // The last piece is cut to what remains: 11 bytes in steps of 4 go in as 4, 4 and 3.
    const std::size_t n = step == 0 ? wire.size() - pos : std::min(step, wire.size() - pos);
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(wire.data() + pos), n);
    // One piece can hold several frames, so the decoder is called until it has no event to give.
    // `in` is shared by these calls, and each goes on from where the last one stopped.
    while (!out.error) {
      auto r = d.decode(in);
      if (!r) {
        out.error = r.error();
        break;
      }
      // Success without an event means that more input is needed. The decoder keeps the unfinished
      // frame itself, so the next piece starts with new bytes only.
      if (!*r) break;
      out.events.push_back(std::move(**r));
    }
    pos += n;
  }
  return out;
}

// Masked by default, as the Server role requires. Wire data for the Client role must pass
// std::nullopt, or it is refused as a masked frame.
std::string frame(Opcode op, std::string_view payload, bool fin = true,
                  std::optional<MaskKey> mask = MaskKey{1, 2, 3, 4}) {
  std::string out;
  append_frame(out, op, payload, mask, fin);
  return out;
}

TEST(WsFrame, EncoderMatchesRfcExamples) {
  // RFC 6455 section 5.7.
  EXPECT_EQ(frame(Opcode::Text, "Hello", true, std::nullopt),
            bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  // 0x85 is the mask bit 0x80 plus the length 5. Each payload byte is XORed with the key byte at
  // its index modulo 4: 'H' 0x48 ^ 0x37 is 0x7f, and the fifth byte, 'o', uses 0x37 again to give
  // 0x58.
  EXPECT_EQ(frame(Opcode::Text, "Hello", true, MaskKey{0x37, 0xfa, 0x21, 0x3d}),
            bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  // The first byte carries the final bit: 0x01 is text with more to come, 0x80 a continuation that
  // ends the message.
  EXPECT_EQ(frame(Opcode::Text, "Hel", false, std::nullopt) +
                frame(Opcode::Continuation, "lo", true, std::nullopt),
            bytes({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}));
  EXPECT_EQ(frame(Opcode::Ping, "Hello", true, std::nullopt),
            bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  // From 126 bytes on, the length field holds the marker 0x7E and the size follows in two
  // big-endian bytes: 256 is 01 00.
  EXPECT_EQ(frame(Opcode::Binary, std::string(256, 'x'), true, std::nullopt).substr(0, 4),
            bytes({0x82, 0x7E, 0x01, 0x00}));
  // 65536 no longer fits in 16 bits, so the marker is 0x7F and eight length bytes follow, making a
  // ten-byte header.
  EXPECT_EQ(frame(Opcode::Binary, std::string(65536, 'x'), true, std::nullopt).substr(0, 10),
            bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(close_payload(1000, "bye"), bytes({0x03, 0xE8, 'b', 'y', 'e'}));
}

TEST(WsFrame, RoundTripsEverySizeClassInEitherRole) {
  // The sizes sit on both sides of each change in length encoding: 125 and 126, 65535 and 65536.
  for (std::size_t len : {0u, 1u, 125u, 126u, 65535u, 65536u, 200000u}) {
    for (Role role : {Role::Server, Role::Client}) {
      SCOPED_TRACE(std::to_string(len) + (role == Role::Server ? " to server" : " to client"));
      std::string payload(len, '\0');
      // Neighbouring bytes differ and the pattern repeats only after 256, so bytes lost, swapped
      // or unmasked with the wrong key byte show up in the comparison.
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 7);
      // A server reads masked frames, a client unmasked ones.
      std::optional<MaskKey> mask;
      if (role == Role::Server) mask = random_mask_key();
      const std::string wire = frame(Opcode::Binary, payload, true, mask);
      for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
        // Leaves out only 200000 bytes fed one at a time; 65536 still runs that way, so the 64-bit
        // length is also read in single bytes.
        if (step == 1 && len > 70000) continue;
        Outcome o = decode_all(role, wire, step);
        ASSERT_FALSE(o.error) << o.error->text();
        ASSERT_EQ(o.events.size(), 1u);
        EXPECT_EQ(o.events[0].opcode, Opcode::Binary);
        EXPECT_EQ(o.events[0].payload, payload);
      }
    }
  }
}

TEST(WsFrame, JoinsFragmentsAndPassesControlFramesBetweenThem) {
  // Six frames make four events. The ping comes out before the text, though its frame was sent
  // second, because the text is complete only at the final continuation.
  const std::string wire = frame(Opcode::Text, "h\xC3", false) + frame(Opcode::Ping, "p") +
                           frame(Opcode::Continuation, "\xA9", false) +
                           frame(Opcode::Continuation, "llo", true) + frame(Opcode::Pong, "") +
                           frame(Opcode::Close, close_payload(1001, "away"));
  for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(step);
    Outcome o = decode_all(Role::Server, wire, step);
    ASSERT_FALSE(o.error) << o.error->text();
    ASSERT_EQ(o.events.size(), 4u);
    EXPECT_EQ(o.events[0].opcode, Opcode::Ping);
    EXPECT_EQ(o.events[0].payload, "p");
    // The UTF-8 sequence split over two fragments is whole in the message.
    EXPECT_EQ(o.events[1].opcode, Opcode::Text);
    EXPECT_EQ(o.events[1].payload, "h\xC3\xA9llo");
    EXPECT_EQ(o.events[2].opcode, Opcode::Pong);
    EXPECT_EQ(o.events[3].opcode, Opcode::Close);
    EXPECT_EQ(o.events[3].close_code, 1001);
    // The payload holds only the reason; the two code bytes are taken off into close_code.
    EXPECT_EQ(o.events[3].payload, "away");
  }
  // An empty close frame is valid and leaves the code unset, which differs from the one-byte
  // payload refused further down.
  Outcome empty_close = decode_all(Role::Client, frame(Opcode::Close, "", true, std::nullopt));
  ASSERT_EQ(empty_close.events.size(), 1u);
  EXPECT_FALSE(empty_close.events[0].close_code.has_value());
}

TEST(WsFrame, RefusesWhatBreaksTheProtocolWithItsCloseCode) {
  // The encoder doesn't enforce the control frame limit, so it can build the 126-byte ping that
  // the decoder has to refuse.
  const std::string masked_ping_126 = frame(Opcode::Ping, std::string(126, 'x'));
  // In the handwritten headers, 0xC1 is a final text frame with a reserved bit set, and 0x83 and
  // 0x8B carry opcodes 3 and 11. The length cases encode 125 in 16 bits and 65535 in 64, each of
  // which fits the next shorter form. In the split text, 0xC3 opens a two-byte sequence that "("
  // cannot complete.
  const struct {
    const char* name;
    Role role;
    std::string wire;
    // The code to close with: 1002 for a protocol error, 1007 for data that is not valid UTF-8.
    std::uint16_t code;
    const char* detail;
  } kCases[] = {
      {"reserved bit", Role::Server, bytes({0xC1, 0x80, 0, 0, 0, 0}), 1002, "reserved bits set"},
      {"reserved data opcode", Role::Server, bytes({0x83, 0x80, 0, 0, 0, 0}), 1002,
       "reserved opcode 3"},
      {"reserved control opcode", Role::Server, bytes({0x8B, 0x80, 0, 0, 0, 0}), 1002,
       "reserved opcode 11"},
      {"unmasked to a server", Role::Server, frame(Opcode::Text, "a", true, std::nullopt), 1002,
       "unmasked frame from a client"},
      {"masked to a client", Role::Client, frame(Opcode::Text, "a"), 1002,
       "masked frame from a server"},
      {"fragmented ping", Role::Server, frame(Opcode::Ping, "a", false), 1002,
       "fragmented ping frame"},
      {"long ping", Role::Server, masked_ping_126, 1002,
       "ping frame payload of 126 bytes (at most 125)"},
      {"lone continuation", Role::Server, frame(Opcode::Continuation, "a"), 1002,
       "continuation frame outside a fragmented message"},
      {"new message inside one", Role::Server,
       frame(Opcode::Text, "a", false) + frame(Opcode::Binary, "b"), 1002,
       "new binary frame inside a fragmented message"},
      {"16-bit length not shortest", Role::Client, bytes({0x82, 0x7E, 0x00, 0x7D}), 1002,
       "frame length not in its shortest form"},
      {"64-bit length not shortest", Role::Client,
       bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 1002,
       "frame length not in its shortest form"},
      {"64-bit length top bit", Role::Client, bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1002,
       "frame length with its most significant bit set"},
      {"text not UTF-8", Role::Server, frame(Opcode::Text, "a\xFF"), 1007,
       "text message is not valid UTF-8"},
      {"fragments not UTF-8", Role::Server,
       frame(Opcode::Text, "\xC3", false) + frame(Opcode::Continuation, "("), 1007,
       "text message is not valid UTF-8"},
      {"one-byte close", Role::Server, frame(Opcode::Close, "\x03"), 1002,
       "close frame with a one-byte payload"},
      {"close 1005", Role::Server, frame(Opcode::Close, close_payload(1005, "")), 1002,
       "close code 1005 not allowed"},
      {"close 999", Role::Server, frame(Opcode::Close, close_payload(999, "")), 1002,
       "close code 999 not allowed"},
      {"close 5000", Role::Server, frame(Opcode::Close, close_payload(5000, "")), 1002,
       "close code 5000 not allowed"},
      {"close reason not UTF-8", Role::Server, frame(Opcode::Close, close_payload(1000, "\xC0")),
       1007, "close reason is not valid UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      Outcome o = decode_all(c.role, c.wire, step);
      ASSERT_TRUE(o.error.has_value());
      // get_if gives null when the error is of another kind, so the assertion can print its text
      // instead of throwing.
      const auto* p = std::get_if<WsError::Protocol>(&o.error->kind);
      ASSERT_NE(p, nullptr) << o.error->text();
      EXPECT_EQ(p->close_code, c.code);
      EXPECT_EQ(p->detail(), c.detail);
    }
  }
}

TEST(WsFrame, RefusesAnOversizedMessageFromItsHeaderAlone) {
  // Only the header of a frame one byte over the limit: refused before any payload arrives.
  std::string header = frame(Opcode::Binary, std::string(1001, 'x')).substr(0, 8);
  Outcome o = decode_all(Role::Server, header, 0, 1000);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(std::get<WsError::Protocol>(o.error->kind).close_code, 1009);
  EXPECT_EQ(o.error->text(), "websocket protocol error: message over the limit of 1000 bytes");

  // A header claiming 2^63 - 1 bytes is refused the same way.
  Outcome huge =
      decode_all(Role::Client, bytes({0x82, 0x7F, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(huge.error.has_value());
  EXPECT_EQ(std::get<WsError::Protocol>(huge.error->kind).close_code, 1009);

  // Fragments count together; exactly the limit is accepted.
  EXPECT_TRUE(decode_all(Role::Server, frame(Opcode::Binary, std::string(1000, 'x')), 0, 1000)
                  .events.size() == 1);
  // 600 and 401 bytes are each under the limit, but together make 1001, so the second frame must
  // be refused.
  Outcome split = decode_all(Role::Server,
                             frame(Opcode::Binary, std::string(600, 'x'), false) +
                                 frame(Opcode::Continuation, std::string(401, 'x')),
                             0, 1000);
  ASSERT_TRUE(split.error.has_value());
  EXPECT_EQ(std::get<WsError::Protocol>(split.error->kind).close_code, 1009);
}

TEST(WsFrame, StaysFailedAfterAnError) {
  Decoder d(Role::Server, 1000);
  // A valid text frame follows the bad one, so a decoder that recovered could return "ok". The
  // second call must report the first violation again.
  const std::string wire = bytes({0xC1, 0x80, 0, 0, 0, 0}) + frame(Opcode::Text, "ok");
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  EXPECT_FALSE(d.decode(in).has_value());
  auto again = d.decode(in);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(std::get<WsError::Protocol>(again.error().kind).violation, Violation::ReservedBits);
}

TEST(WsFrame, CloseCodesThatMayBeSent) {
  // 3000 and 4999 are the ends of the range open to libraries and applications.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999})
    EXPECT_TRUE(is_sendable_close_code(static_cast<std::uint16_t>(code))) << code;
  // 1005, 1006 and 1015 are reserved for reporting locally and must not appear in a frame. 999,
  // 1016, 2999 and 5000 lie just outside accepted ranges.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
    EXPECT_FALSE(is_sendable_close_code(static_cast<std::uint16_t>(code))) << code;
}

}  // namespace
}  // namespace parlanx::net::ws
