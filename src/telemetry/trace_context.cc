/*
 * Turns a span's identity into traceparent text and back, moves it in and out of a message's
 * metadata, and makes random ids. On the way out, inject checks the context and has
 * format_traceparent write it; on the way in, extract finds the entry, parse_traceparent checks
 * and decodes it, and the trace state is attached last. All-zero ids count as no id: inject writes
 * nothing for them, parsing refuses them and random_id draws again. The random engine is kept per
 * thread, so making ids takes no lock.
 */
#include "telemetry/trace_context.h"

#include <algorithm>
#include <random>

namespace parlanx::telemetry {

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

constexpr char kHex[] = "0123456789abcdef";

template <std::size_t N>
void append_hex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  for (std::uint8_t b : bytes) {
    // The high half goes first: 0xa7 gives "a7", which read_hex turns back with 10 << 4 | 7.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused, as the format asks
}

// read_hex fills `out` from exactly 2*N lower-case hex digits.
template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    // A bad digit can leave the leading bytes of `out` already written, so callers must drop `out`
    // on false.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  return engine;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  // The zeroed id makes the loop run at least once. Each 64-bit draw fills up to 8 bytes, low byte
  // first, so 16 bytes take two draws.
  while (all_zero(id)) {
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t r = random_engine()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  }
  return id;
}

}  // namespace

bool SpanContext::valid() const {
  return !all_zero(trace_id) && !all_zero(span_id);
}

std::string format_traceparent(const SpanContext& context) {
  std::string out = "00-";
  append_hex(out, context.trace_id);
  out += '-';
  append_hex(out, context.span_id);
  out += '-';
  out += kHex[context.flags >> 4];
  out += kHex[context.flags & 0xf];
  return out;
}

std::optional<SpanContext> parse_traceparent(std::string_view value) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
  constexpr std::size_t kLength = 55;
  if (value.size() < kLength) return std::nullopt;
  std::array<std::uint8_t, 1> version{}, flags{};
  if (!read_hex(value.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 must be exactly 55 characters; a later version may stop there or go on with "-" at
  // index 55. The size check above keeps the fixed offsets below in range.
  if (version[0] == 0 ? value.size() != kLength : value.size() > kLength && value[kLength] != '-')
    return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  SpanContext context;
  if (!read_hex(value.substr(3, 32), context.trace_id) ||
      !read_hex(value.substr(36, 16), context.span_id) || !read_hex(value.substr(53, 2), flags))
    return std::nullopt;
  if (!context.valid()) return std::nullopt;
  context.flags = flags[0];
  context.remote = true;
  return context;
}

void inject(const SpanContext& context, Metadata& metadata) {
  if (!context.valid()) return;
  metadata[std::string(kTraceparent)] = format_traceparent(context);
  // Without a trace state, an entry left in reused metadata is erased, so it can't travel with the
  // new parent.
  if (!context.trace_state.empty())
    metadata[std::string(kTracestate)] = context.trace_state;
  else
    metadata.erase(std::string(kTracestate));
}

std::optional<SpanContext> extract(const Metadata& metadata) {
  const auto parent = metadata.find(std::string(kTraceparent));
  if (parent == metadata.end()) return std::nullopt;
  auto context = parse_traceparent(parent->second);
  if (!context) return std::nullopt;
  if (const auto state = metadata.find(std::string(kTracestate)); state != metadata.end())
    context->trace_state = state->second;
  return context;
}

TraceId random_trace_id() {
  return random_id<16>();
}

SpanId random_span_id() {
  return random_id<8>();
}

}  // namespace parlanx::telemetry
