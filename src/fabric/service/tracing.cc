/*
 * Turns a TracingConfiguration into the process's logging: it builds a filter from the environment
 * value or from the configured targets, picks a line format, and installs both with a
 * standard-output sink through log::install_global. setup_tracing drives the other steps in that
 * order and returns the guard. With OpenTelemetry enabled it builds the export pipeline before the
 * install, because the pipeline's bridge is handed over in the same call.
 */
#include "fabric/service/tracing.h"

#include <algorithm>
#include <cctype>

#include "platform/env.h"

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

namespace {

// The whole piece has to match, in lower case: "warn" is a bare level, "WARN" and "kova=warn" are
// not.
bool is_bare_level(std::string_view piece) {
  return piece == "off" || piece == "error" || piece == "warn" || piece == "info" ||
         piece == "debug" || piece == "trace";
}

// Text that names none of the four levels below gives Info. The lambda takes an unsigned char
// because std::tolower is undefined for negative char values.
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
    // Walks the comma-separated pieces; on the last one comma is npos and substr takes the rest.
    // "kova=debug" holds no bare level and becomes "kova=debug,off", while "kova=debug,warn" is
    // used as it stands.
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
    // With log_level "info", the filters "kova" and "kova_mls=trace" become
    // "kova=info,kova_mls=trace": a filter that carries its own level keeps it.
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

std::expected<TracingGuard, TracingSetupError> setup_tracing(const TracingConfiguration& config,
                                                             rt::Runtime& runtime) {
  const bool color = log::color_from_no_color(platform::get_env_text("NO_COLOR"));
  log::Filter filter = tracing_filter(config, platform::get_env_text(log::kFilterEnvVar));
  auto sink = log::make_stdout_sink(tracing_line_format(config, color));
  if (!config.opentelemetry.enabled) {
    if (!log::install_global(std::move(filter), std::move(sink)))
      return std::unexpected(TracingSetupError{TracingSetupError::Kind::SubscriberSetup});
    return TracingGuard{};
  }
  // A failed build returns before install_global is called, so this function leaves no
  // half-configured subscriber behind.
  auto pipeline =
      telemetry::build_opentelemetry(config.opentelemetry, runtime.executor(), runtime.clock());
  if (!pipeline) return std::unexpected(pipeline.error());
  if (!log::install_global(std::move(filter), std::move(sink), std::move(pipeline->bridge)))
    return std::unexpected(TracingSetupError{TracingSetupError::Kind::SubscriberSetup});
  // The guard is handed out after the install succeeded; on the failure path above it is destroyed
  // together with the pipeline.
  return std::move(pipeline->guard);
}

}  // namespace parlanx::fabric::service
