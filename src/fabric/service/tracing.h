#pragma once
// The fabric's logging set-up: one process-wide subscriber made of a level filter (from
// PARLANX_LOG, or from the configuration's filters and level) and the standard-output
// formatter, and, with OpenTelemetry enabled, the export of the facade's spans and metric
// events to an OTLP collector (src/telemetry), on the program's runtime. The filter stands before
// the export as it does before the formatter: a span or event it refuses is neither written
// nor exported. It yields to a subscriber that is already installed (the command line's).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "rt/runtime.h"
#include "telemetry/pipeline.h"

namespace parlanx::fabric::service {

using telemetry::OpenTelemetryConfig;
using telemetry::TracingGuard;
using telemetry::TracingSetupError;

/// default_tracing_filters: the fabric's log targets.
std::vector<std::string> default_tracing_filters();

struct TracingConfiguration {
  std::string log_level = "info";
  bool display_thread_names = true;
  bool display_thread_ids = false;
  std::vector<std::string> filters = default_tracing_filters();
  OpenTelemetryConfig opentelemetry;
  /// debug_text: "TracingConfiguration { log_level: ..., ... }".
  std::string debug_text() const;
};

/// tracing_filter: the filter setup_tracing installs. `env_value` is PARLANX_LOG's value: used
/// alone (with ",off" added unless one of its pieces is a bare level); without it, each
/// configured filter without "=" gets "={log_level}", and the lower-cased level is the
/// fallback when no directive results.
log::Filter tracing_filter(const TracingConfiguration& config,
                           const std::optional<std::string>& env_value);

/// tracing_line_format: the formatter's parts: the line number always, thread names and
/// identifiers as configured.
log::LineFormat tracing_line_format(const TracingConfiguration& config, bool color);

/// setup_tracing installs the subscriber (SubscriberSetup when one is installed already), with
/// the OpenTelemetry bridge when it is enabled, its export running on `runtime`; the guard's
/// shutdown is the program's to await before the runtime goes.
std::expected<TracingGuard, TracingSetupError> setup_tracing(const TracingConfiguration& config,
                                                             rt::Runtime& runtime);

}  // namespace parlanx::fabric::service
