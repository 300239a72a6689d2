#pragma once
// The OTLP/gRPC exporters of traces and metrics.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "rt/clock.h"
#include "telemetry/export.h"
#include "telemetry/metrics.h"
#include "telemetry/spans.h"

namespace parlanx::telemetry {

/// How the OTLP exporters reach the collector.
struct OtlpOptions {
  /// "http://host:port" (clear text) or "https://host:port" (TLS, the server's certificate
  /// checked against the system's trust anchors and its name).
  std::string endpoint;
  /// Bounds the connection to the collector.
  rt::Duration connect_timeout = std::chrono::seconds(5);
  /// Bounds each export call.
  rt::Duration call_timeout = std::chrono::seconds(10);
  /// At most one line per this time tells that exports fail.
  rt::Duration report_every = std::chrono::seconds(60);
};

/// The OTLP/gRPC exporters: each sends its requests to the collector's Export method over a
/// channel of its own, opened at the first export and again after it is lost. A collector that
/// is down or answers with an error costs only the batch: it is dropped and reported (rate
/// limited). Building fails (with the reason) only for an endpoint that is no http:// or
/// https:// URI, or when the system's TLS settings cannot be loaded.
std::expected<std::shared_ptr<SpanExporter>, std::string> make_otlp_span_exporter(
    boost::asio::any_io_executor ex, rt::Clock& clock, Resource resource, std::string scope,
    OtlpOptions options);
std::expected<std::shared_ptr<MetricExporter>, std::string> make_otlp_metric_exporter(
    boost::asio::any_io_executor ex, rt::Clock& clock, Resource resource, std::string scope,
    OtlpOptions options);

/// The request bodies the exporters send.
std::string encode_trace_request(const Resource& resource, std::string_view scope,
                                 const std::vector<SpanData>& spans);
std::string encode_metrics_request(const Resource& resource, std::string_view scope,
                                   const MetricsSnapshot& snapshot);

}  // namespace parlanx::telemetry
