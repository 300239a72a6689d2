// Fuzz harness for the gRPC message framing of HTTP/2 bodies: the deframer must never read out
// of bounds, must honour its size limit, and must give the same messages and the same status
// however the body is split into DATA frames.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "net/grpc/framing.h"

using parlanx::net::grpc::MessageDeframer;
using parlanx::net::grpc::Status;

namespace {

struct Outcome {
  parlanx::net::grpc::StringQueue messages;
  std::optional<Status> status;
};

Outcome run(std::span<const std::uint8_t> body, std::size_t limit,
            std::span<const std::uint8_t> cuts) {
  MessageDeframer d(limit);
  Outcome out;
  std::size_t pos = 0, cut = 0;
  while (pos < body.size() && !out.status) {
    std::size_t n = cuts.empty() ? body.size() : 1 + cuts[cut++ % cuts.size()] % 97;
    n = std::min(n, body.size() - pos);
    out.status = d.feed(body.subspan(pos, n), out.messages);
    pos += n;
  }
  if (!out.status) out.status = d.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the size limit; second: how many bytes of cut sizes follow.
  const std::size_t limit = std::size_t{data[0]} * 4;
  const std::size_t num_cuts = std::min<std::size_t>(data[1], size - 2);
  std::span<const std::uint8_t> cuts(data + 2, num_cuts);
  std::span<const std::uint8_t> body(data + 2 + num_cuts, size - 2 - num_cuts);

  Outcome whole = run(body, limit, {});
  Outcome split = run(body, limit, cuts);
  for (const auto& m : whole.messages) {
    if (m.size() > limit) std::abort();
  }
  if (whole.messages != split.messages) std::abort();
  if (whole.status.has_value() != split.status.has_value()) std::abort();
  if (whole.status &&
      (whole.status->code != split.status->code || whole.status->message != split.status->message))
    std::abort();

  // Framing what was read gives back the bytes it came from.
  if (!whole.status) {
    std::string again;
    for (const auto& m : whole.messages) parlanx::net::grpc::append_message(again, m);
    if (again != std::string(reinterpret_cast<const char*>(body.data()), body.size())) std::abort();
  }
  return 0;
}
