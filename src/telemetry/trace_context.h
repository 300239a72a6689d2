#pragma once
// Trace context: the identity of a span as it travels (trace id, span id, flags, the vendors'
// trace state), its W3C text form, and the propagator that carries it in a message's metadata.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace parlanx::telemetry {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

/// What a propagator writes to and reads from: a message's text metadata.
using Metadata = std::unordered_map<std::string, std::string>;

/// The identity of a span as it travels: trace, span, flags (bit 0: sampled) and the vendors'
/// trace state, passed on as it came.
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;  // read from a peer's metadata

  /// valid: neither identifier is all zeros.
  bool valid() const;
  bool sampled() const { return (flags & 1) != 0; }
};

/// format_traceparent: "00-<trace id>-<span id>-<flags>", in lower-case hex.
std::string format_traceparent(const SpanContext& context);
/// parse_traceparent reads a traceparent value: version 00 exactly as format_traceparent writes
/// it; a later version (not ff) may carry more after a "-". Upper-case hex, all-zero identifiers
/// and malformed values give nullopt.
std::optional<SpanContext> parse_traceparent(std::string_view value);

/// The W3C Trace Context propagator over a message's metadata.
inline constexpr std::string_view kTraceparent = "traceparent";
inline constexpr std::string_view kTracestate = "tracestate";
/// inject writes "traceparent" (and "tracestate" when there is one) for `context`.
void inject(const SpanContext& context, Metadata& metadata);
/// extract reads them back: a remote context, or nullopt without a valid "traceparent".
std::optional<SpanContext> extract(const Metadata& metadata);

/// random_trace_id and random_span_id: fresh identifiers, never all zeros.
TraceId random_trace_id();
SpanId random_span_id();

}  // namespace parlanx::telemetry
