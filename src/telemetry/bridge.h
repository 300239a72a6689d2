#pragma once
// The bridge from the logging facade to the tracer and meter providers.
//
// A metric event is an event with a field named "monotonic_counter.<name>" (a counter that only
// grows), "counter.<name>" (one that may go down) or "histogram.<name>" (a distribution), whose
// value is a number; the event's other fields are the data point's attributes.
#include <memory>
#include <optional>

#include "log/log.h"
#include "telemetry/metrics.h"
#include "telemetry/spans.h"
#include "telemetry/trace_context.h"

namespace parlanx::telemetry {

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

}  // namespace parlanx::telemetry
