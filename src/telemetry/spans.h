#pragma once
// Spans: the parent-based sampler, the spans being recorded and their provider, and the batch
// span processor that hands ended spans to an exporter.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/task_scope.h"
#include "telemetry/export.h"
#include "telemetry/trace_context.h"

namespace parlanx::telemetry {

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

}  // namespace parlanx::telemetry
