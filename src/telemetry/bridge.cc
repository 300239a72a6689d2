/*
 * Turns logging spans and events into telemetry. When a span opens, a parent context is chosen and
 * the tracer starts a recorded span, whose handle goes back to the logging side; later events
 * reach it again through their log span. An event is scanned for metric fields, which go to the
 * meter, and is then added to its recorded span if there is one.
 */
#include "telemetry/bridge.h"

#include <algorithm>

namespace parlanx::telemetry {

namespace {

thread_local std::optional<SpanContext> t_remote_parent;

RecordingSpan* recording_of(const log::Span* span) {
  // bridged() is type-erased, so this cast holds only as long as what span_opened returns points
  // to a RecordingSpan.
  return span ? static_cast<RecordingSpan*>(span->bridged().get()) : nullptr;
}

struct MetricPrefix {
  std::string_view prefix;
  InstrumentKind kind;
};
constexpr MetricPrefix kMetricPrefixes[] = {
    {"monotonic_counter.", InstrumentKind::MonotonicCounter},
    {"counter.", InstrumentKind::UpDownCounter},
    {"histogram.", InstrumentKind::Histogram},
};

const MetricPrefix* metric_prefix(std::string_view key) {
  // A bare "histogram." is an ordinary field, while "histogram.latency" matches and leaves
  // "latency" as the instrument name.
  for (const auto& p : kMetricPrefixes)
    if (key.starts_with(p.prefix) && key.size() > p.prefix.size()) return &p;
  return nullptr;
}

}  // namespace

std::optional<SpanContext> span_context(const log::Span& span) {
  if (const RecordingSpan* r = recording_of(&span)) return r->context();
  return std::nullopt;
}

RemoteParent::RemoteParent(std::optional<SpanContext> context)
    : previous_(std::move(t_remote_parent)) {
  t_remote_parent = std::move(context);
}

RemoteParent::~RemoteParent() {
  // Putting the saved value back makes nesting work as long as guards end in reverse order on the
  // thread that made them.
  t_remote_parent = std::move(previous_);
}

Bridge::Bridge(std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter)
    : tracer_(std::move(tracer)), meter_(std::move(meter)) {}

std::shared_ptr<void> Bridge::span_opened(const log::Span& span, const log::Span* parent) {
  const SpanContext* parent_context = nullptr;
  // A parent that exists but has no recorded span does not fall back to the remote context; the
  // new span then gets no parent.
  if (const RecordingSpan* p = recording_of(parent))
    parent_context = &p->context();
  else if (parent == nullptr && t_remote_parent)
    parent_context = &*t_remote_parent;
  return tracer_->start_span(span.name(), span.fields(), parent_context);
}

void Bridge::on_event(const log::Sink::Event& event, const log::Span* span) {
  // The first span_fields entries are left out of both the metrics and the span event; the min
  // keeps the start index within the list.
  const std::size_t own = std::min(event.span_fields, event.fields.size());
  bool has_metric = false;
  for (std::size_t i = own; i < event.fields.size() && !has_metric; ++i)
    has_metric = metric_prefix(event.fields[i].key) != nullptr;
  if (has_metric && meter_) {
    std::vector<log::Field> attributes;
    for (std::size_t i = own; i < event.fields.size(); ++i)
      if (!metric_prefix(event.fields[i].key)) attributes.push_back(event.fields[i]);
    for (std::size_t i = own; i < event.fields.size(); ++i) {
      const auto& f = event.fields[i];
      if (const MetricPrefix* p = metric_prefix(f.key))
        meter_->record(p->kind, std::string_view(f.key).substr(p->prefix.size()), f.value,
                       attributes);
    }
  }
  RecordingSpan* r = recording_of(span);
  if (r == nullptr) return;
  SpanEvent ev;
  ev.time_unix_nano = tracer_->now_unix_nano();
  ev.name = std::string(event.message);
  ev.attributes.emplace_back("level", log::level_name(event.level));
  ev.attributes.emplace_back("target", event.target);
  ev.attributes.insert(ev.attributes.end(), event.fields.begin() + static_cast<std::ptrdiff_t>(own),
                       event.fields.end());
  if (event.level == log::Level::Error) r->set_error();
  r->add_event(std::move(ev));
}

}  // namespace parlanx::telemetry
