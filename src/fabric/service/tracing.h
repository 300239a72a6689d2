#pragma once
// The fabric's logging set-up: one process-wide subscriber made of a level filter (from
// PARLANX_LOG, or from the configuration's filters and level) and the standard-output
// formatter, and, with OpenTelemetry enabled, the export of the facade's spans and metric
// events to an OTLP collector. It yields to a subscriber that is already installed (the
// command line's).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fabric/proto/messages.h"
#include "fabric/service/tracing_otel.h"
#include "log/log.h"

namespace parlanx::fabric::service {

struct OpenTelemetryConfig {
  bool enabled = false;
  /// The OTLP collector's endpoint.
  std::string endpoint = "http://localhost:4317";
  std::string service_name = "kova-data-plane";
  std::string service_version = "v0.1.0";
  std::string environment = "development";
  std::uint64_t metrics_interval_secs = 30;
};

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

struct TracingSetupError {
  enum class Kind : std::uint8_t { GrpcConfig, ExporterBuild, FilterParse, SubscriberSetup };
  Kind kind;
  /// "error loading GRPC config", "error building exporter", "error parsing filter
  /// directives", "error setting up tracing subscriber".
  std::string text() const;
};

/// The exporters' providers; none without OpenTelemetry export. Copies share the providers;
/// releasing the last copy (or shutdown() of any) shuts them down: the spans batched so far and
/// the metrics are exported once more (within a few seconds, whatever the collector does), then
/// their tasks end. The bridge of the logging facade stays installed and drops what comes later.
class TracingGuard {
 public:
  TracingGuard();

  std::shared_ptr<otel::TracerProvider> tracer_provider() const;
  std::shared_ptr<otel::MeterProvider> meter_provider() const;
  /// force_flush hands every span ended so far to the exporter; false without providers.
  bool force_flush();
  void shutdown();

  struct Providers;
  explicit TracingGuard(std::shared_ptr<Providers> providers);

 private:
  std::shared_ptr<Providers> providers_;
};

/// OpenTelemetry set up and not yet installed: the guard of its providers and the bridge that
/// feeds them from the logging facade.
struct OpenTelemetryPipeline {
  TracingGuard guard;
  std::shared_ptr<log::Bridge> bridge;
};

/// build_opentelemetry builds the resource ("service.name", "service.version",
/// "deployment.environment.name"), the OTLP trace and metric exporters to the endpoint, the
/// tracer provider (parent-based sampling at ratio 1.0, a batch span processor) and the meter
/// provider (a periodic reader every metrics_interval_secs, or the reader's 60 s for 0); it
/// installs the meter provider and the W3C Trace Context propagator process-wide.
/// ExporterBuild when an exporter cannot be built.
std::expected<OpenTelemetryPipeline, TracingSetupError> build_opentelemetry(
    const OpenTelemetryConfig& config);

/// global_meter_provider: the meter provider installed process-wide (null: none yet).
std::shared_ptr<otel::MeterProvider> global_meter_provider();

/// inject_trace_context: with the propagator installed, writes the W3C Trace Context of the span
/// entered on this thread into a fabric call's metadata (nothing when that span is not traced).
void inject_trace_context(proto::MetadataMap& metadata);
/// extract_trace_context: with the propagator installed, the peer's context that a fabric
/// call's metadata carries (to hand to an otel::RemoteParent).
std::optional<otel::SpanContext> extract_trace_context(const proto::MetadataMap& metadata);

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
/// the OpenTelemetry bridge when it is enabled.
std::expected<TracingGuard, TracingSetupError> setup_tracing(const TracingConfiguration& config);

}  // namespace parlanx::fabric::service
