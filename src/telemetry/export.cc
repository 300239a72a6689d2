/*
 * Sorts attribute text by the type it can be sent as, and throttles warnings about failed exports
 * while still counting each failure.
 */
#include "telemetry/export.h"

#include <charconv>
#include <cmath>

namespace parlanx::telemetry {

ValueKind value_kind(std::string_view value) {
  if (value == "true" || value == "false") return ValueKind::Bool;
  if (value.empty()) return ValueKind::Text;
  const char* end = value.data() + value.size();
  std::int64_t i = 0;
  // The whole text must parse: "12" is Int, "12ms" ends up as Text, and an integer too big for 64
  // bits falls through to Double.
  if (auto r = std::from_chars(value.data(), end, i); r.ec == std::errc() && r.ptr == end)
    return ValueKind::Int;
  double d = 0;
  if (auto r = std::from_chars(value.data(), end, d);
      r.ec == std::errc() && r.ptr == end && std::isfinite(d))
    return ValueKind::Double;
  return ValueKind::Text;
}

ExportFailures::ExportFailures(rt::Clock& clock, std::string signal, rt::Duration every)
    : clock_(clock), signal_(std::move(signal)), every_(every) {}

void ExportFailures::failed(std::string_view error) {
  std::uint64_t failures;
  {
    std::lock_guard lock(mu_);
    ++since_;
    const rt::TimePoint now = clock_.now();
    // With every_ at 60 s, failures at 0, 10, 20 and 70 s give two warnings, counting 1 and 3.
    if (last_ && now - *last_ < every_) return;
    last_ = now;
    failures = since_;
    since_ = 0;
  }
  log::warn("kova_tracing", "OpenTelemetry export failed, dropping what it carried",
            {{"signal", signal_}, {"error", error}, {"failures", failures}});
}

}  // namespace parlanx::telemetry
