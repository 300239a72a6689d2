// Fuzz harness for the readers of the WebSocket opening handshake: the server's request reader
// and the client's response-head reader must never read out of bounds or abort, must keep
// their limits, and must reach the same verdict however the bytes are split; the checks that
// follow (check_upgrade_request, verify_accept, the answers) must take whatever they produce.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/ws/handshake.h"

using namespace parlanx::net::ws;

namespace {

constexpr std::size_t kMaxHead = 2048;
constexpr std::size_t kMaxBody = 512;

struct Verdict {
  bool done = false;
  std::optional<std::string> error;
  std::string rest;
};

// Feeds `wire` in pieces of `step` bytes, keeping what was not consumed, as the I/O code does.
template <class Reader>
Verdict feed(Reader& reader, std::string_view wire, std::size_t step) {
  Verdict v;
  std::string buf;
  std::size_t pos = 0;
  while (!reader.done() && pos < wire.size()) {
    const std::size_t n = std::min(step, wire.size() - pos);
    buf.append(wire.substr(pos, n));
    pos += n;
    auto used = reader.feed(buf);
    if (!used) {
      v.error = used.error().text();
      return v;
    }
    if (*used > buf.size()) std::abort();
    buf.erase(0, *used);
    if (buf.size() > kMaxHead + kMaxBody + 64) std::abort();  // the limits hold
  }
  v.done = reader.done();
  v.rest = buf + std::string(wire.substr(pos));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<UpgradeRequest> first;
  for (std::size_t s : {wire.size() + 1, step}) {
    RequestReader reader(kMaxHead, kMaxBody);
    Verdict v = feed(reader, wire, s);
    if (!v.done) continue;
    UpgradeRequest req = reader.take();
    if (first) {
      if (req.method != first->method || req.target != first->target ||
          req.headers != first->headers || req.keep_alive != first->keep_alive)
        std::abort();
    }
    if (!check_upgrade_request(req)) {
      const auto key = parlanx::net::http::header(req.headers, "sec-websocket-key");
      if (!key) std::abort();
      const std::string answer = switching_protocols_response(*key);
      if (answer.find("\r\n\r\n") + 4 != answer.size()) std::abort();
    }
    first = std::move(req);
  }
  // The verdict on the whole input does not depend on the split when the input holds a whole
  // request: both readers finish, or both fail.
  {
    RequestReader a(kMaxHead, kMaxBody), b(kMaxHead, kMaxBody);
    Verdict va = feed(a, wire, wire.size() + 1), vb = feed(b, wire, step);
    if (va.done != vb.done) std::abort();
    if (va.done && va.rest != vb.rest) std::abort();
  }

  {
    ResponseHeadReader a(kMaxHead), b(kMaxHead);
    Verdict va = feed(a, wire, wire.size() + 1), vb = feed(b, wire, step);
    if (va.done != vb.done) std::abort();
    if (va.done) {
      if (va.rest != vb.rest) std::abort();
      ResponseHead ha = a.take(), hb = b.take();
      if (ha.status != hb.status || ha.headers != hb.headers) std::abort();
      (void)verify_accept(ha.headers, "dGhlIHNhbXBsZSBub25jZQ==");
      (void)WsError{WsError::HandshakeStatus{ha.status}}.text();
    }
  }
  return 0;
}
