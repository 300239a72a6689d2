// Fuzz harness for the WebSocket frame decoder: whatever the bytes, it must not read out of
// bounds or abort, must keep its limits, must give the same events and the same error however
// the bytes are split, and what it accepts must survive being framed again.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/text.h"
#include "net/ws/frame.h"

using namespace parlanx::net::ws;

namespace {

struct Outcome {
  std::vector<Event> events;
  std::optional<std::string> error;
};

Outcome run(Role role, std::size_t limit, std::span<const std::uint8_t> wire,
            std::span<const std::uint8_t> cuts) {
  Decoder d(role, limit);
  Outcome out;
  std::size_t pos = 0, cut = 0;
  while (pos < wire.size() && !out.error) {
    std::size_t n = cuts.empty() ? wire.size() : 1 + cuts[cut++ % cuts.size()] % 61;
    n = std::min(n, wire.size() - pos);
    std::span<const std::uint8_t> in = wire.subspan(pos, n);
    while (!out.error) {
      auto r = d.decode(in);
      if (!r) {
        out.error = r.error().text();
        break;
      }
      if (!*r) break;
      out.events.push_back(std::move(**r));
    }
    if (!out.error && !in.empty()) std::abort();  // input left over without an event
    pos += n;
  }
  return out;
}

bool same(const Event& a, const Event& b) {
  return a.opcode == b.opcode && a.payload == b.payload && a.close_code == b.close_code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the role (bit 0) and the message limit; second: how many cut sizes follow.
  const Role role = (data[0] & 1) ? Role::Client : Role::Server;
  const std::size_t limit = std::size_t{1} << (4 + (data[0] >> 1) % 16);
  const std::size_t num_cuts = std::min<std::size_t>(data[1], size - 2);
  std::span<const std::uint8_t> cuts(data + 2, num_cuts);
  std::span<const std::uint8_t> wire(data + 2 + num_cuts, size - 2 - num_cuts);

  Outcome whole = run(role, limit, wire, {});
  Outcome split = run(role, limit, wire, cuts);
  if (whole.error != split.error || whole.events.size() != split.events.size()) std::abort();
  for (std::size_t i = 0; i < whole.events.size(); ++i)
    if (!same(whole.events[i], split.events[i])) std::abort();

  std::string again;
  for (const Event& ev : whole.events) {
    switch (ev.opcode) {
      case Opcode::Text:
        if (!parlanx::common::text::is_valid_utf8(ev.payload)) std::abort();
        [[fallthrough]];
      case Opcode::Binary:
        if (ev.payload.size() > limit) std::abort();
        break;
      case Opcode::Ping:
      case Opcode::Pong:
        if (ev.payload.size() > kMaxControlPayload) std::abort();
        break;
      case Opcode::Close:
        if (ev.close_code && !is_sendable_close_code(*ev.close_code)) std::abort();
        if (!ev.close_code && !ev.payload.empty()) std::abort();
        break;
      default:
        std::abort();  // continuations never come out
    }
    // Framed again by the peer's role, each event decodes to itself.
    std::optional<MaskKey> mask;
    if (role == Role::Server) mask = MaskKey{9, 8, 7, 6};
    const std::string payload = ev.opcode == Opcode::Close && ev.close_code
                                    ? close_payload(*ev.close_code, ev.payload)
                                    : ev.payload;
    append_frame(again, ev.opcode, payload, mask);
  }
  Outcome round = run(role, limit,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(again.data()), again.size()),
                      {});
  if (round.error || round.events.size() != whole.events.size()) std::abort();
  for (std::size_t i = 0; i < whole.events.size(); ++i)
    if (!same(whole.events[i], round.events[i])) std::abort();
  return 0;
}
