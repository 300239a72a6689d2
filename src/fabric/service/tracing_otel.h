#pragma once
// The fabric's OpenTelemetry export: trace context and its W3C text form, the sampler, spans
// recorded from the logging facade's spans, the batch span processor, metrics aggregated from
// the facade's metric events, the periodic reader, and the bridge that feeds them from the
// facade. The exporters that send batches to an OTLP collector are in tracing_otlp.cc.
//
// A metric event is an event with a field named "monotonic_counter.<name>" (a counter that only
// grows), "counter.<name>" (one that may go down) or "histogram.<name>" (a distribution), whose
// value is a number; the event's other fields are the data point's attributes.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/task_scope.h"

namespace parlanx::fabric::service::otel {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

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

/// The W3C Trace Context propagator over a fabric message's metadata.
inline constexpr std::string_view kTraceparent = "traceparent";
inline constexpr std::string_view kTracestate = "tracestate";
/// inject writes "traceparent" (and "tracestate" when there is one) for `context`.
void inject(const SpanContext& context, proto::MetadataMap& metadata);
/// extract reads them back: a remote context, or nullopt without a valid "traceparent".
std::optional<SpanContext> extract(const proto::MetadataMap& metadata);

/// A parent-based sampler: a span with a parent is sampled when its parent is; a new trace is
/// sampled when its trace id falls under `ratio` (1.0 samples every trace, 0 none).
class Sampler {
 public:
  explicit Sampler(double ratio) : ratio_(ratio) {}
  bool should_sample(const SpanContext* parent, const TraceId& trace_id) const;

 private:
  double ratio_;
};

struct SpanEvent {
  std::int64_t time_unix_nano = 0;
  std::string name;
  std::vector<log::Field> attributes;
};

/// A span that has ended, as it is exported.
struct SpanData {
  SpanContext context;
  std::optional<SpanId> parent_span_id;
  std::string name;
  std::int64_t start_unix_nano = 0;
  std::int64_t end_unix_nano = 0;
  std::vector<log::Field> attributes;
  std::vector<SpanEvent> events;
  bool error = false;  // an error event was recorded in it
};

/// An exporter of one kind of telemetry (spans, metrics).
template <class Batch>
class Exporter {
 public:
  virtual ~Exporter() = default;
  /// export_batch sends one batch; false when it did not arrive (the exporter reports why).
  virtual boost::asio::awaitable<bool> export_batch(Batch batch) = 0;
  /// shutdown ends what the exporter holds open.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};
using SpanExporter = Exporter<std::vector<SpanData>>;

struct BatchOptions {
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  rt::Duration delay = std::chrono::seconds(5);
  rt::Duration export_timeout = std::chrono::seconds(30);
};

/// The batch span processor: ended spans wait in a bounded queue, and one task exports them in
/// batches of at most max_batch, when a batch is full or `delay` after the last export began,
/// whichever comes first. A full queue drops the span (counted); nothing here ever waits for
/// the exporter.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(boost::asio::any_io_executor ex, rt::Clock& clock,
                     std::shared_ptr<SpanExporter> exporter, BatchOptions options);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  /// on_end queues an ended span; from any thread, never waiting. Refused after shutdown.
  void on_end(SpanData span);
  /// force_flush returns once every span queued before the call was handed to the exporter.
  boost::asio::awaitable<void> force_flush();
  /// shutdown exports what is queued (each export bounded by export_timeout, the whole by
  /// `grace`), then ends the task and the exporter.
  boost::asio::awaitable<void> shutdown(rt::Duration grace);
  /// dropped: spans refused because the queue was full or the processor shut down.
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> export_batch(std::vector<SpanData> batch);

  rt::Clock& clock_;
  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  std::mutex mu_;
  std::vector<SpanData> queue_;    // guarded by mu_
  std::uint64_t flush_asked_ = 0;  // guarded by mu_
  std::uint64_t flush_done_ = 0;   // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};
  rt::Notify wake_;
  rt::Notify flushed_;
  rt::TaskScope scope_;
};

/// The resource and the tracer that spans are recorded under.
struct Resource {
  std::vector<log::Field> attributes;
};

/// A span being recorded. Ending it (end(), or its release) hands it to the provider's
/// processor when it is sampled.
class TracerProvider;
class RecordingSpan {
 public:
  RecordingSpan(std::shared_ptr<TracerProvider> provider, SpanData data, bool sampled);
  ~RecordingSpan();
  RecordingSpan(const RecordingSpan&) = delete;
  RecordingSpan& operator=(const RecordingSpan&) = delete;

  const SpanContext& context() const { return context_; }
  void add_event(SpanEvent event);
  void set_error();
  void end();

 private:
  std::shared_ptr<TracerProvider> provider_;
  const SpanContext context_;  // read without the lock: it never changes
  std::mutex mu_;
  SpanData data_;
  bool sampled_;
  bool ended_ = false;
};

/// The tracer provider: the resource, the sampler and the processor of the spans it records.
/// It may outlive its processor: once detached, ended spans are dropped.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(Resource resource, std::string tracer_name, Sampler sampler, rt::Clock& clock);
  const Resource& resource() const { return resource_; }
  const std::string& tracer_name() const { return tracer_name_; }
  rt::Clock& clock() const { return clock_; }

  /// attach and detach the processor that ended spans go to.
  void attach(std::shared_ptr<BatchSpanProcessor> processor);
  void detach();

  /// start_span begins a span under `parent` (a new trace when null).
  std::shared_ptr<RecordingSpan> start_span(std::string name, std::vector<log::Field> attributes,
                                            const SpanContext* parent);
  std::int64_t now_unix_nano() const;

 private:
  friend class RecordingSpan;
  void on_end(SpanData data);

  Resource resource_;
  std::string tracer_name_;
  Sampler sampler_;
  rt::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<BatchSpanProcessor> processor_;  // guarded by mu_
};

enum class InstrumentKind : std::uint8_t { MonotonicCounter, UpDownCounter, Histogram };

/// The histogram's bucket bounds.
const std::vector<double>& default_histogram_bounds();

/// One data point of a collected metric: the total so far (counters) or the distribution
/// (histograms), since `start_unix_nano`.
struct MetricPoint {
  std::vector<log::Field> attributes;
  std::int64_t int_value = 0;
  double double_value = 0;
  std::uint64_t count = 0;
  double sum = 0, min = 0, max = 0;
  std::vector<std::uint64_t> bucket_counts;
};

struct MetricData {
  std::string name;
  InstrumentKind kind;
  bool is_double = false;  // counters: the values were not all integers
  std::vector<MetricPoint> points;
};

struct MetricsSnapshot {
  std::int64_t start_unix_nano = 0;
  std::int64_t time_unix_nano = 0;
  std::vector<MetricData> metrics;
};

/// The meter provider: aggregates the values recorded into cumulative totals per instrument and
/// attribute set. Thread-safe; it holds no task and may outlive its reader.
class MeterProvider {
 public:
  MeterProvider(Resource resource, std::string meter_name, rt::Clock& clock);
  const Resource& resource() const { return resource_; }
  const std::string& meter_name() const { return meter_name_; }

  /// record adds `value` (the text of an integer or a decimal number) to the instrument; a
  /// value that is no number is ignored.
  void record(InstrumentKind kind, std::string_view name, std::string_view value,
              std::vector<log::Field> attributes);
  MetricsSnapshot collect() const;

 private:
  struct Point {
    std::int64_t int_total = 0;
    double double_total = 0;
    std::uint64_t count = 0;
    double sum = 0, min = 0, max = 0;
    std::vector<std::uint64_t> buckets;
  };
  struct Instrument {
    bool is_double = false;
    std::map<std::vector<std::pair<std::string, std::string>>, Point> points;
  };

  Resource resource_;
  std::string meter_name_;
  rt::Clock& clock_;
  std::int64_t start_unix_nano_;
  mutable std::mutex mu_;
  std::map<std::pair<InstrumentKind, std::string>, Instrument> instruments_;
};

using MetricExporter = Exporter<MetricsSnapshot>;

/// The periodic reader: every `interval` it collects the meter provider and exports what it
/// holds (nothing when no instrument has been recorded yet); at shutdown once more.
class PeriodicReader {
 public:
  static constexpr rt::Duration kDefaultInterval = std::chrono::seconds(60);
  PeriodicReader(boost::asio::any_io_executor ex, rt::Clock& clock,
                 std::shared_ptr<MeterProvider> provider, std::shared_ptr<MetricExporter> exporter,
                 rt::Duration interval, rt::Duration export_timeout);
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  rt::Duration interval() const { return interval_; }
  boost::asio::awaitable<void> shutdown(rt::Duration grace);

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> export_once();

  rt::Clock& clock_;
  std::shared_ptr<MeterProvider> provider_;
  std::shared_ptr<MetricExporter> exporter_;
  rt::Duration interval_;
  rt::Duration export_timeout_;
  rt::TaskScope scope_;
};

/// The bridge from the logging facade: each span becomes a recorded span (a child of the span
/// it was made in, else of the remote context in force on the thread, else a new trace); each
/// event inside a span becomes an event of it; each metric event is recorded.
class Bridge final : public log::Bridge {
 public:
  Bridge(std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter);
  std::shared_ptr<void> span_opened(const log::Span& span, const log::Span* parent) override;
  void on_event(const log::Sink::Event& event, const log::Span* span) override;

 private:
  std::shared_ptr<TracerProvider> tracer_;
  std::shared_ptr<MeterProvider> meter_;
};

/// span_context: the context of the span the bridge records for `span`, if it records one.
std::optional<SpanContext> span_context(const log::Span& span);

/// RemoteParent: while one is alive on a thread, spans made there outside any span continue
/// `context` (a context read from a peer). Nested ones stack.
class RemoteParent {
 public:
  explicit RemoteParent(std::optional<SpanContext> context);
  ~RemoteParent();
  RemoteParent(const RemoteParent&) = delete;
  RemoteParent& operator=(const RemoteParent&) = delete;

 private:
  std::optional<SpanContext> previous_;
};

/// ExportFailures: the rate-limited report of exports that failed. The first failure is told
/// at once, later ones at most once per `every`, with the number of failures since.
class ExportFailures {
 public:
  ExportFailures(rt::Clock& clock, std::string signal, rt::Duration every);
  void failed(std::string_view error);

 private:
  rt::Clock& clock_;
  std::string signal_;
  rt::Duration every_;
  std::mutex mu_;
  std::optional<rt::TimePoint> last_;
  std::uint64_t since_ = 0;
};

/// Attribute values: the text of an integer goes as an integer, "true" and "false" as booleans,
/// a decimal number as a double, anything else as text.
enum class ValueKind : std::uint8_t { Int, Double, Bool, Text };
ValueKind value_kind(std::string_view value);

}  // namespace parlanx::fabric::service::otel

namespace parlanx::fabric::service::otel {

/// How the OTLP exporters reach the collector.
struct OtlpOptions {
  /// "http://host:port" (TLS is not spoken to a collector).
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
/// limited). Building fails (with the reason) only for an endpoint that is no URI.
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

}  // namespace parlanx::fabric::service::otel
