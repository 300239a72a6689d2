#pragma once
// The fabric's logging set-up: one process-wide subscriber made of a level filter (from
// PARLANX_LOG, or from the configuration's filters and level) and the standard-output
// formatter. It yields to a subscriber that is already installed (the command line's).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

/// The exporters' providers; none without OpenTelemetry export.
struct TracingGuard {};

/// tracing_filter: the filter setup_tracing installs. `env_value` is PARLANX_LOG's value: used
/// alone (with ",off" added unless one of its pieces is a bare level); without it, each
/// configured filter without "=" gets "={log_level}", and the lower-cased level is the
/// fallback when no directive results.
log::Filter tracing_filter(const TracingConfiguration& config,
                           const std::optional<std::string>& env_value);

/// setup_tracing installs the subscriber (SubscriberSetup when one is installed already).
/// OpenTelemetry export cannot be set up here: enabled is ExporterBuild.
std::expected<TracingGuard, TracingSetupError> setup_tracing(const TracingConfiguration& config);

}  // namespace parlanx::fabric::service
