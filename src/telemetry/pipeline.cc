/*
 * Builds the trace and metric export pipeline and the guard that stops it. build_opentelemetry
 * creates both OTLP exporters, puts a batch processor behind the tracer provider and a periodic
 * reader on the meter provider, then publishes the meter provider and a propagator switch in
 * process-wide state. The returned bridge and guard share the same providers. One flag decides who
 * stops the tasks: an awaited shutdown() or the release of the last guard copy, not both. Trace
 * context is injected and extracted only once a build has succeeded.
 */
#include "telemetry/pipeline.h"

#include <atomic>
#include <mutex>

#include "rt/runtime.h"
#include "telemetry/otlp.h"

namespace parlanx::telemetry {

namespace asio = boost::asio;

std::string TracingSetupError::text() const {
  switch (kind) {
    case Kind::GrpcConfig:
      return "error loading GRPC config";
    case Kind::ExporterBuild:
      return "error building exporter";
    case Kind::FilterParse:
      return "error parsing filter directives";
    case Kind::SubscriberSetup:
      return "error setting up tracing subscriber";
  }
  return "error setting up tracing subscriber";
}

namespace {

// Given to the processor and then to the reader, one after the other, so the two graces together
// come to 10 seconds.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr std::string_view kTracerName = "tracing-otel-subscriber";

struct ProcessWide {
  std::mutex mu;
  std::shared_ptr<MeterProvider> meter;  // guarded by mu
  std::atomic<bool> propagator{false};
};

ProcessWide& process_wide() {
  static ProcessWide* p = new ProcessWide();  // never destroyed: read until the process ends
  return *p;
}

// The parts that run tasks, held by the providers and by a shutdown under way.
struct Running {
  std::shared_ptr<TracerProvider> tracer;
  std::shared_ptr<BatchSpanProcessor> processor;
  std::shared_ptr<PeriodicReader> reader;
};

// stop_running detaches the processor from the tracer, then exports what is left and ends the
// processor's and the reader's tasks, each within the grace.
asio::awaitable<void> stop_running(Running parts) {
  // Detaching comes first: spans that end from here on are dropped by the tracer provider instead
  // of joining a queue that is being emptied.
  parts.tracer->detach();
  auto flushing = parts.processor->shutdown(kShutdownGrace);
  co_await std::move(flushing);
  auto reading = parts.reader->shutdown(kShutdownGrace);
  co_await std::move(reading);
}

}  // namespace

struct TracingGuard::Providers {
  asio::any_io_executor ex;
  Running parts;
  std::shared_ptr<MeterProvider> meter;
  std::atomic<bool> stopping{false};

  ~Providers() {
    // Without a processor there is nothing to stop here. Otherwise the exchange lets only one of
    // shutdown() and this destructor stop the parts.
    if (!parts.processor || stopping.exchange(true)) return;
    // Nothing can await here: the shutdown runs on, handed to the executor's context.
    rt::adopt(ex, stop_running(std::move(parts)), "dropped telemetry shutdown");
  }
};

TracingGuard::TracingGuard() = default;
TracingGuard::TracingGuard(std::shared_ptr<Providers> providers)
    : providers_(std::move(providers)) {}

std::shared_ptr<TracerProvider> TracingGuard::tracer_provider() const {
  return providers_ ? providers_->parts.tracer : nullptr;
}

std::shared_ptr<MeterProvider> TracingGuard::meter_provider() const {
  return providers_ ? providers_->meter : nullptr;
}

asio::awaitable<bool> TracingGuard::force_flush() const {
  std::shared_ptr<Providers> p = providers_;
  if (!p || p->stopping.load()) co_return false;
  auto flushing = p->parts.processor->force_flush();
  co_await std::move(flushing);
  co_return true;
}

asio::awaitable<void> TracingGuard::shutdown() const {
  // The local copy keeps the providers alive across the suspension, even if the guard is released
  // meanwhile.
  std::shared_ptr<Providers> p = providers_;
  // exchange returns the old value: the first caller sees false and goes on, a later one sees true
  // and returns without waiting for the first to finish.
  if (!p || p->stopping.exchange(true)) co_return;
  auto stopping = stop_running(p->parts);
  co_await std::move(stopping);
}

namespace {

// build_providers: the tracer provider over a batch span processor and the meter provider
// over a periodic reader, both exporting over OTLP; nullptr when an exporter cannot be built.
std::shared_ptr<TracingGuard::Providers> build_providers(const OpenTelemetryConfig& config,
                                                         asio::any_io_executor ex,
                                                         rt::Clock& clock) {
  OtlpOptions otlp;
  otlp.endpoint = config.endpoint;
  Resource resource{{{"service.name", config.service_name},
                     {"service.version", config.service_version},
                     {"deployment.environment.name", config.environment}}};
  const std::string scope(kTracerName);
  auto span_exporter = make_otlp_span_exporter(ex, clock, resource, scope, otlp);
  auto metric_exporter = make_otlp_metric_exporter(ex, clock, resource, scope, otlp);
  // Both exporters are checked before the processor or the reader exists, so a failure leaves
  // neither of their tasks behind; the reason text is not passed on.
  if (!span_exporter || !metric_exporter) return nullptr;
  auto providers = std::make_shared<TracingGuard::Providers>();
  providers->ex = ex;
  Running& parts = providers->parts;
  parts.tracer = std::make_shared<TracerProvider>(resource, scope, Sampler(1.0), clock);
  parts.processor =
      std::make_shared<BatchSpanProcessor>(ex, clock, std::move(*span_exporter), BatchOptions{});
  parts.tracer->attach(parts.processor);
  providers->meter = std::make_shared<MeterProvider>(resource, scope, clock);
  parts.reader = std::make_shared<PeriodicReader>(
      ex, clock, providers->meter, std::move(*metric_exporter),
      std::chrono::seconds(config.metrics_interval_secs), otlp.call_timeout);
  return providers;
}

}  // namespace

std::expected<OpenTelemetryPipeline, TracingSetupError> build_opentelemetry(
    const OpenTelemetryConfig& config, asio::any_io_executor ex, rt::Clock& clock) {
  auto providers = build_providers(config, std::move(ex), clock);
  if (!providers) return std::unexpected(TracingSetupError{TracingSetupError::Kind::ExporterBuild});
  {
    // The latest successful build replaces the meter provider of an earlier one. Shutdown resets
    // neither value, so the meter provider outlives its guard here.
    ProcessWide& p = process_wide();
    std::lock_guard lock(p.mu);
    p.meter = providers->meter;
    p.propagator.store(true);
  }
  // The bridge takes its pointers before the next line moves providers into the guard.
  auto bridge = std::make_shared<Bridge>(providers->parts.tracer, providers->meter);
  return OpenTelemetryPipeline{TracingGuard(std::move(providers)), std::move(bridge)};
}

std::shared_ptr<MeterProvider> global_meter_provider() {
  ProcessWide& p = process_wide();
  std::lock_guard lock(p.mu);
  return p.meter;
}

void inject_trace_context(Metadata& metadata) {
  if (!process_wide().propagator.load()) return;
  const log::Span* span = log::current_span();
  if (span == nullptr) return;
  if (auto context = span_context(*span)) inject(*context, metadata);
}

std::optional<SpanContext> extract_trace_context(const Metadata& metadata) {
  // Before the first successful build a peer's context is ignored, even if the metadata carries
  // one.
  if (!process_wide().propagator.load()) return std::nullopt;
  return extract(metadata);
}

}  // namespace parlanx::telemetry
