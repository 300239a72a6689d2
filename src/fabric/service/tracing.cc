#include "fabric/service/tracing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/env.h"
#include "rt/runtime.h"

namespace parlanx::fabric::service {

std::vector<std::string> default_tracing_filters() {
  return {"kova_datapath", "kova_service", "kova_controller", "kova_auth",      "kova_config",
          "kova_mls",      "kova_session", "kova_tracing",    "_kova_bindings", "kova"};
}

std::string TracingConfiguration::debug_text() const {
  std::string filters_text = "[";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) filters_text += ", ";
    filters_text += "\"" + filters[i] + "\"";
  }
  filters_text += "]";
  const auto& o = opentelemetry;
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return "TracingConfiguration { log_level: \"" + log_level +
         "\", display_thread_names: " + flag(display_thread_names) +
         ", display_thread_ids: " + flag(display_thread_ids) + ", filters: " + filters_text +
         ", opentelemetry: OpenTelemetryConfig { enabled: " + flag(o.enabled) + ", grpc: \"" +
         o.endpoint + "\", service_name: \"" + o.service_name + "\", service_version: \"" +
         o.service_version + "\", environment: \"" + o.environment +
         "\", metrics_interval_secs: " + std::to_string(o.metrics_interval_secs) + " } }";
}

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

bool is_bare_level(std::string_view piece) {
  return piece == "off" || piece == "error" || piece == "warn" || piece == "info" ||
         piece == "debug" || piece == "trace";
}

log::Level fallback_level(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "trace") return log::Level::Trace;
  if (text == "debug") return log::Level::Debug;
  if (text == "warn") return log::Level::Warn;
  if (text == "error") return log::Level::Error;
  return log::Level::Info;
}

}  // namespace

log::Filter tracing_filter(const TracingConfiguration& config,
                           const std::optional<std::string>& env_value) {
  if (env_value) {
    bool has_level = false;
    std::string_view rest = *env_value;
    for (;;) {
      const auto comma = rest.find(',');
      if (is_bare_level(rest.substr(0, comma))) has_level = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::string spec = *env_value;
    if (!has_level) spec += ",off";
    return log::Filter::from_spec(spec, nullptr);
  }
  std::string spec;
  for (const auto& f : config.filters) {
    if (!spec.empty()) spec += ",";
    spec += f.find('=') != std::string::npos ? f : f + "=" + config.log_level;
  }
  log::Filter filter = log::Filter::from_spec(spec, nullptr);
  if (filter.empty()) filter.add(log::Directive{std::nullopt, fallback_level(config.log_level)});
  return filter;
}

log::LineFormat tracing_line_format(const TracingConfiguration& config, bool color) {
  return log::LineFormat{.color = color,
                         .thread_names = config.display_thread_names,
                         .thread_ids = config.display_thread_ids,
                         .line_numbers = true};
}

// ---- OpenTelemetry -------------------------------------------------------------------------

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr std::string_view kTracerName = "tracing-otel-subscriber";

struct ProcessWide {
  std::mutex mu;
  std::shared_ptr<otel::MeterProvider> meter;  // guarded by mu
  std::atomic<bool> propagator{false};
};

ProcessWide& process_wide() {
  static ProcessWide* p = new ProcessWide();  // never destroyed: read until the process ends
  return *p;
}

}  // namespace

// The providers and what runs them: one thread of their own, so that exporting never takes a
// thread of the program's work.
struct TracingGuard::Providers {
  std::mutex mu;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<otel::TracerProvider> tracer;
  std::shared_ptr<otel::MeterProvider> meter;
  std::shared_ptr<otel::BatchSpanProcessor> processor;
  std::unique_ptr<otel::PeriodicReader> reader;

  ~Providers() { shut_down(); }

  // shut_down: once; later calls find nothing left to stop.
  void shut_down() {
    std::lock_guard lock(mu);
    if (tracer) tracer->detach();
    if (runtime && (processor || reader)) {
      runtime->block_on(
          [](otel::BatchSpanProcessor* p, otel::PeriodicReader* r) -> boost::asio::awaitable<void> {
            if (p) co_await p->shutdown(kShutdownGrace);
            if (r) co_await r->shutdown(kShutdownGrace);
          }(processor.get(), reader.get()));
    }
    processor.reset();
    reader.reset();
    runtime.reset();
  }
};

TracingGuard::TracingGuard() = default;
TracingGuard::TracingGuard(std::shared_ptr<Providers> providers)
    : providers_(std::move(providers)) {}

std::shared_ptr<otel::TracerProvider> TracingGuard::tracer_provider() const {
  return providers_ ? providers_->tracer : nullptr;
}

std::shared_ptr<otel::MeterProvider> TracingGuard::meter_provider() const {
  return providers_ ? providers_->meter : nullptr;
}

bool TracingGuard::force_flush() {
  if (!providers_) return false;
  std::lock_guard lock(providers_->mu);
  if (!providers_->processor) return false;
  providers_->runtime->block_on(providers_->processor->force_flush());
  return true;
}

void TracingGuard::shutdown() {
  if (providers_) providers_->shut_down();
}

std::expected<OpenTelemetryPipeline, TracingSetupError> build_opentelemetry(
    const OpenTelemetryConfig& config) {
  auto failed = [] {
    return std::unexpected(TracingSetupError{TracingSetupError::Kind::ExporterBuild});
  };
  otel::OtlpOptions otlp;
  otlp.endpoint = config.endpoint;
  otel::Resource resource{{{"service.name", config.service_name},
                           {"service.version", config.service_version},
                           {"deployment.environment.name", config.environment}}};
  auto providers = std::make_unique<TracingGuard::Providers>();
  providers->runtime = std::make_unique<rt::Runtime>(1);
  rt::Clock& clock = providers->runtime->clock();
  const auto ex = providers->runtime->executor();

  auto span_exporter =
      otel::make_otlp_span_exporter(ex, clock, resource, std::string(kTracerName), otlp);
  if (!span_exporter) return failed();
  providers->tracer = std::make_shared<otel::TracerProvider>(resource, std::string(kTracerName),
                                                             otel::Sampler(1.0), clock);
  providers->processor = std::make_shared<otel::BatchSpanProcessor>(
      ex, clock, std::move(*span_exporter), otel::BatchOptions{});
  providers->tracer->attach(providers->processor);

  auto metric_exporter =
      otel::make_otlp_metric_exporter(ex, clock, resource, std::string(kTracerName), otlp);
  if (!metric_exporter) return failed();  // the tracer provider goes with `providers`
  providers->meter =
      std::make_shared<otel::MeterProvider>(resource, std::string(kTracerName), clock);
  providers->reader = std::make_unique<otel::PeriodicReader>(
      ex, clock, providers->meter, std::move(*metric_exporter),
      std::chrono::seconds(config.metrics_interval_secs), otlp.call_timeout);

  {
    ProcessWide& p = process_wide();
    std::lock_guard lock(p.mu);
    p.meter = providers->meter;
    p.propagator.store(true);
  }
  auto bridge = std::make_shared<otel::Bridge>(providers->tracer, providers->meter);
  return OpenTelemetryPipeline{
      TracingGuard(std::shared_ptr<TracingGuard::Providers>(std::move(providers))),
      std::move(bridge)};
}

std::shared_ptr<otel::MeterProvider> global_meter_provider() {
  ProcessWide& p = process_wide();
  std::lock_guard lock(p.mu);
  return p.meter;
}

void inject_trace_context(proto::MetadataMap& metadata) {
  if (!process_wide().propagator.load()) return;
  const log::Span* span = log::current_span();
  if (span == nullptr) return;
  if (auto context = otel::span_context(*span)) otel::inject(*context, metadata);
}

std::optional<otel::SpanContext> extract_trace_context(const proto::MetadataMap& metadata) {
  if (!process_wide().propagator.load()) return std::nullopt;
  return otel::extract(metadata);
}

std::expected<TracingGuard, TracingSetupError> setup_tracing(const TracingConfiguration& config) {
  const bool color = log::color_from_no_color(platform::get_env_text("NO_COLOR"));
  log::Filter filter = tracing_filter(config, platform::get_env_text(log::kFilterEnvVar));
  auto sink = log::make_stdout_sink(tracing_line_format(config, color));
  if (!config.opentelemetry.enabled) {
    if (!log::install_global(std::move(filter), std::move(sink)))
      return std::unexpected(TracingSetupError{TracingSetupError::Kind::SubscriberSetup});
    return TracingGuard{};
  }
  auto pipeline = build_opentelemetry(config.opentelemetry);
  if (!pipeline) return std::unexpected(pipeline.error());
  if (!log::install_global(std::move(filter), std::move(sink), std::move(pipeline->bridge)))
    return std::unexpected(TracingSetupError{TracingSetupError::Kind::SubscriberSetup});
  return std::move(pipeline->guard);
}

}  // namespace parlanx::fabric::service
