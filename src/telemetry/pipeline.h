#pragma once
// The OpenTelemetry pipeline: the resource, the OTLP trace and metric exporters, the tracer
// provider with its batch span processor, the meter provider with its periodic reader, and the
// bridge that feeds them from the logging facade. Its tasks run on the executor and clock it is
// given (the program's runtime), owned by the processor and the reader; the guard's shutdown
// is an awaitable that the program's shutdown joins.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "rt/clock.h"
#include "telemetry/bridge.h"
#include "telemetry/metrics.h"
#include "telemetry/spans.h"
#include "telemetry/trace_context.h"

namespace parlanx::telemetry {

struct OpenTelemetryConfig {
  bool enabled = false;
  /// The OTLP collector's endpoint: "http://host:port", or "https://host:port" for TLS with the
  /// system's trust anchors.
  std::string endpoint = "http://localhost:4317";
  std::string service_name = "kova-data-plane";
  std::string service_version = "v0.1.0";
  std::string environment = "development";
  std::uint64_t metrics_interval_secs = 30;
};

struct TracingSetupError {
  enum class Kind : std::uint8_t { GrpcConfig, ExporterBuild, FilterParse, SubscriberSetup };
  Kind kind;
  /// "error loading GRPC config", "error building exporter", "error parsing filter
  /// directives", "error setting up tracing subscriber".
  std::string text() const;
};

/// The exporters' providers; none without OpenTelemetry export. Copies share the providers.
/// shutdown() exports the spans batched so far and the metrics once more (within a few seconds,
/// whatever the collector does), then ends their tasks; the bridge of the logging facade stays
/// installed and drops what comes later. A guard whose last copy goes without a shutdown hands
/// that shutdown to its executor's context (rt::adopt), which runs it, or stops it when the
/// context stops first; the program awaits shutdown() instead, so that nothing is cut short.
class TracingGuard {
 public:
  TracingGuard();

  std::shared_ptr<TracerProvider> tracer_provider() const;
  std::shared_ptr<MeterProvider> meter_provider() const;
  /// force_flush returns once every span ended so far was handed to the exporter; false without
  /// providers or after shutdown.
  boost::asio::awaitable<bool> force_flush() const;
  /// shutdown is done once; a later call (or one while it runs) returns at once.
  boost::asio::awaitable<void> shutdown() const;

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
/// provider (a periodic reader every metrics_interval_secs, or the reader's 60 s for 0), their
/// tasks on `ex` and `clock`; it installs the meter provider and the W3C Trace Context
/// propagator process-wide. ExporterBuild when an exporter cannot be built.
std::expected<OpenTelemetryPipeline, TracingSetupError> build_opentelemetry(
    const OpenTelemetryConfig& config, boost::asio::any_io_executor ex, rt::Clock& clock);

/// global_meter_provider: the meter provider installed process-wide (null: none yet).
std::shared_ptr<MeterProvider> global_meter_provider();

/// inject_trace_context: with the propagator installed, writes the W3C Trace Context of the span
/// entered on this thread into a call's metadata (nothing when that span is not traced).
void inject_trace_context(Metadata& metadata);
/// extract_trace_context: with the propagator installed, the peer's context that a call's
/// metadata carries (to hand to a RemoteParent).
std::optional<SpanContext> extract_trace_context(const Metadata& metadata);

}  // namespace parlanx::telemetry
