/*
 * Records spans and metrics from the logging facade and exports them in the background. Bridge
 * turns an opened log span into a RecordingSpan; when a sampled one ends, TracerProvider passes
 * its data to the attached BatchSpanProcessor, whose run coroutine sends batches to a
 * SpanExporter. Metric fields of events go to MeterProvider, which keeps running totals that
 * PeriodicReader snapshots and exports. Trace context travels in message metadata through inject
 * and extract, and RemoteParent makes a received context the parent of spans opened without a
 * local one. Mutexes guard the shared queue and totals and are released before a coroutine
 * suspends.
 */
#include "fabric/service/tracing_otel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "rt/select.h"

namespace parlanx::fabric::service::otel {

namespace asio = boost::asio;

// ---- trace context ---------------------------------------------------------------------------

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

constexpr char kHex[] = "0123456789abcdef";

template <std::size_t N>
void append_hex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  // The high nibble comes first, so the byte 0xab is written as "ab" and the output is always 2*N
  // characters.
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused, as the format asks
}

// read_hex fills `out` from exactly 2*N lower-case hex digits.
template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    // Both digits are checked before the byte is stored. A bad digit further on leaves the earlier
    // bytes of `out` already written, so callers must discard it when the result is false.
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::mt19937_64& random_engine() {
  // One engine per thread, seeded on first use, so drawing an id needs no lock.
  thread_local std::mt19937_64 engine([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  return engine;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  // The zero-initialised id makes the loop run at least once, and an all-zero draw is repeated
  // because SpanContext::valid refuses such an id. Each 64-bit draw fills up to 8 bytes: a trace
  // id takes two draws, a span id one.
  while (all_zero(id)) {
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t r = random_engine()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  }
  return id;
}

}  // namespace

bool SpanContext::valid() const {
  return !all_zero(trace_id) && !all_zero(span_id);
}

std::string format_traceparent(const SpanContext& context) {
  std::string out = "00-";
  append_hex(out, context.trace_id);
  out += '-';
  append_hex(out, context.span_id);
  out += '-';
  out += kHex[context.flags >> 4];
  out += kHex[context.flags & 0xf];
  return out;
}

std::optional<SpanContext> parse_traceparent(std::string_view value) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
  constexpr std::size_t kLength = 55;
  // The length check comes first because the fixed offsets below index straight into the text:
  // dashes at 2, 35 and 52, the trace id at 3 to 34, the span id at 36 to 51, the flags at 53 and
  // 54.
  if (value.size() < kLength) return std::nullopt;
  std::array<std::uint8_t, 1> version{}, flags{};
  if (!read_hex(value.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 must be exactly 55 characters. A higher version may be longer, provided the extra
  // part starts with a dash, so that later formats can still be read by their first four fields.
  if (version[0] == 0 ? value.size() != kLength : value.size() > kLength && value[kLength] != '-')
    return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  SpanContext context;
  if (!read_hex(value.substr(3, 32), context.trace_id) ||
      !read_hex(value.substr(36, 16), context.span_id) || !read_hex(value.substr(53, 2), flags))
    return std::nullopt;
  if (!context.valid()) return std::nullopt;
  context.flags = flags[0];
  context.remote = true;
  return context;
}

void inject(const SpanContext& context, proto::MetadataMap& metadata) {
  // An invalid context leaves the metadata untouched, including a traceparent that is already
  // there.
  if (!context.valid()) return;
  metadata[std::string(kTraceparent)] = format_traceparent(context);
  // Without a trace state of its own the context removes an existing entry, which would otherwise
  // be paired with a traceparent it does not belong to.
  if (!context.trace_state.empty())
    metadata[std::string(kTracestate)] = context.trace_state;
  else
    metadata.erase(std::string(kTracestate));
}

std::optional<SpanContext> extract(const proto::MetadataMap& metadata) {
  const auto parent = metadata.find(std::string(kTraceparent));
  if (parent == metadata.end()) return std::nullopt;
  // A missing or malformed traceparent ends the extraction, so a tracestate is never used by
  // itself.
  auto context = parse_traceparent(parent->second);
  if (!context) return std::nullopt;
  if (const auto state = metadata.find(std::string(kTracestate)); state != metadata.end())
    context->trace_state = state->second;
  return context;
}

bool Sampler::should_sample(const SpanContext* parent, const TraceId& trace_id) const {
  // A valid parent decides alone, whatever the ratio, so a trace is not recorded in part when its
  // caller has already chosen.
  if (parent != nullptr && parent->valid()) return parent->sampled();
  if (ratio_ >= 1.0) return true;
  // Written as a negated comparison so that a NaN ratio also samples nothing and never reaches the
  // conversion to an integer below.
  if (!(ratio_ > 0.0)) return false;
  // The trace id's last 8 bytes, as a number below 2^63, against the ratio's share of it.
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = low << 8 | trace_id[i];
  low >>= 1;
  // The factor is 2^63. A ratio of 0.25 gives a bound of 2^61, which a quarter of the possible
  // values of `low` lie under. The answer depends on the trace id and the ratio alone, so it is
  // repeatable for one trace.
  const auto bound = static_cast<std::uint64_t>(ratio_ * 9223372036854775808.0);
  return low < bound;
}

// ---- values ----------------------------------------------------------------------------------

ValueKind value_kind(std::string_view value) {
  if (value == "true" || value == "false") return ValueKind::Bool;
  if (value.empty()) return ValueKind::Text;
  const char* end = value.data() + value.size();
  std::int64_t i = 0;
  // The whole text must be consumed: "12" is Int, while "1.5" stops at the dot and goes on to the
  // double attempt. An integer too large for 64 bits fails here with a range error and is then
  // taken as a Double.
  if (auto r = std::from_chars(value.data(), end, i); r.ec == std::errc() && r.ptr == end)
    return ValueKind::Int;
  double d = 0;
  // "inf" and "nan" parse as doubles but are not finite, so they stay Text and
  // MeterProvider::record ignores them.
  if (auto r = std::from_chars(value.data(), end, d);
      r.ec == std::errc() && r.ptr == end && std::isfinite(d))
    return ValueKind::Double;
  return ValueKind::Text;
}

// ---- batch span processor --------------------------------------------------------------------

BatchSpanProcessor::BatchSpanProcessor(asio::any_io_executor ex, rt::Clock& clock,
                                       std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : clock_(clock),
      exporter_(std::move(exporter)),
      options_(options),
      scope_(ex, clock, "batch span processor") {
  // A batch larger than the queue could never fill and would leave size-triggered exports unused;
  // a batch of zero would make run take empty batches and export nothing. The clamp must precede
  // the spawn, as run reads these options.
  options_.max_batch = std::max<std::size_t>(1, std::min(options_.max_batch, options_.max_queue));
  scope_.spawn(run(), "batch span export");
}

BatchSpanProcessor::~BatchSpanProcessor() = default;

void BatchSpanProcessor::on_end(SpanData span) {
  bool full_batch = false;
  {
    std::lock_guard lock(mu_);
    // A full queue drops the new span and counts it, so the code that ends a span never waits for
    // the exporter.
    if (closed_ || queue_.size() >= options_.max_queue) {
      dropped_.fetch_add(1);
      return;
    }
    queue_.push_back(std::move(span));
    full_batch = queue_.size() >= options_.max_batch;
  }
  if (full_batch) wake_.notify();
}

asio::awaitable<void> BatchSpanProcessor::force_flush() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    // Each flush takes the next ticket and waits until flush_done_ reaches it. If run noted 3
    // before emptying the queue and flush 4 arrives during the export, flush_done_ becomes 3 and
    // flush 4 waits for another round. A closed processor also ends the wait.
    ticket = ++flush_asked_;
  }
  wake_.notify();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (flush_done_ >= ticket || closed_) co_return;
    }
    co_await flushed_.wait();
  }
}

asio::awaitable<void> BatchSpanProcessor::export_batch(std::vector<SpanData> batch) {
  struct Exported {
    bool value;
  };
  auto exporting = rt::named<Exported>(exporter_->export_batch(std::move(batch)));
  auto waiting = clock_.sleep(options_.export_timeout);
  // The result is not looked at: a batch that fails or exceeds export_timeout is not put back in
  // the queue, and run goes on with the next one.
  co_await rt::select(std::move(exporting), std::move(waiting));
}

asio::awaitable<void> BatchSpanProcessor::run() {
  struct Woken {};
  for (;;) {
    // The deadline is fixed once per round, so repeated wake-ups cannot keep postponing the export
    // of a small batch.
    const rt::TimePoint due = rt::deadline_after(clock_.now(), options_.delay);
    bool draining = scope_.drain().is_started();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // The conditions are rechecked after each wake-up, since a notification says only that
        // something may have changed. Draining is tested here too, so a drain leads to one last
        // export before the coroutine returns.
        if (queue_.size() >= options_.max_batch || flush_asked_ > flush_done_ || draining) break;
      }
      auto woken = rt::named<Woken>(wake_.wait());
      auto timer = clock_.sleep_to(due);
      auto ev = co_await rt::select(std::move(woken), std::move(timer), scope_.drain().started());
      if (std::holds_alternative<rt::Elapsed>(ev)) break;
      if (std::holds_alternative<rt::Draining>(ev)) draining = true;
    }
    // Export everything queued now, batch by batch, then mark the flushes asked so far done.
    std::uint64_t asked;
    {
      std::lock_guard lock(mu_);
      // Noted before the queue is emptied: spans queued ahead of these flush requests are then
      // sure to be taken by the loop below. A request that comes later keeps flush_asked_ above
      // flush_done_ and starts the next round at once.
      asked = flush_asked_;
    }
    for (;;) {
      std::vector<SpanData> batch;
      {
        std::lock_guard lock(mu_);
        const std::size_t n = std::min(queue_.size(), options_.max_batch);
        // Moves the oldest spans out under the lock, so on_end can keep queueing while the export
        // is awaited. With 5 spans and max_batch 2 the loop takes 2, 2 and 1, then stops on an
        // empty batch.
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (batch.empty()) break;
      co_await export_batch(std::move(batch));
    }
    {
      std::lock_guard lock(mu_);
      flush_done_ = std::max(flush_done_, asked);
      // Closing comes after the last pass over the queue; from here on_end counts spans as
      // dropped.
      if (draining) closed_ = true;
    }
    flushed_.notify();
    if (draining) co_return;
  }
}

asio::awaitable<void> BatchSpanProcessor::shutdown(rt::Duration grace) {
  auto stopping = scope_.shutdown(grace);
  co_await std::move(stopping);
  {
    // Whatever run did not take, such as a span queued after its last pass, is counted as dropped.
    // Setting closed_ here as well frees force_flush callers even if run did not reach its own
    // end.
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped_.fetch_add(queue_.size());
    queue_.clear();
  }
  flushed_.notify();
  // The exporter is shut down last, once run can no longer hand it a batch.
  co_await exporter_->shutdown();
}

// ---- spans -----------------------------------------------------------------------------------

RecordingSpan::RecordingSpan(std::shared_ptr<TracerProvider> provider, SpanData data, bool sampled)
    : provider_(std::move(provider)),
      context_(data.context),
      data_(std::move(data)),
      sampled_(sampled) {}

RecordingSpan::~RecordingSpan() {
  // A span nobody ended explicitly ends with its last owner; after an earlier end() this call does
  // nothing.
  end();
}

void RecordingSpan::add_event(SpanEvent event) {
  if (!sampled_) return;
  std::lock_guard lock(mu_);
  if (!ended_) data_.events.push_back(std::move(event));
}

void RecordingSpan::set_error() {
  std::lock_guard lock(mu_);
  // Also set on an unsampled span, where it has no effect because end() never hands that data on.
  data_.error = true;
}

void RecordingSpan::end() {
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // Set before the sampling check, so a second end() returns early for sampled and unsampled
    // spans alike and a span is delivered at most once.
    ended_ = true;
    if (!sampled_) return;
    data_.end_unix_nano = provider_->now_unix_nano();
    done = std::move(data_);
  }
  // Called after the lock is released, so the span's mutex is never held while the provider and
  // processor take theirs.
  provider_->on_end(std::move(done));
}

TracerProvider::TracerProvider(Resource resource, std::string tracer_name, Sampler sampler,
                               rt::Clock& clock)
    : resource_(std::move(resource)),
      tracer_name_(std::move(tracer_name)),
      sampler_(sampler),
      clock_(clock) {}

void TracerProvider::attach(std::shared_ptr<BatchSpanProcessor> processor) {
  std::lock_guard lock(mu_);
  processor_ = std::move(processor);
}

void TracerProvider::detach() {
  std::lock_guard lock(mu_);
  // Spans keep the provider alive, so releasing the processor here is what lets it go while spans
  // are still open. Those that end later are discarded.
  processor_.reset();
}

std::int64_t TracerProvider::now_unix_nano() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(clock_.wall_now().time_since_epoch()).count();
}

std::shared_ptr<RecordingSpan> TracerProvider::start_span(std::string name,
                                                          std::vector<log::Field> attributes,
                                                          const SpanContext* parent) {
  SpanData data;
  // An invalid parent counts as none: the span then starts a new trace and the sampler falls back
  // to its ratio.
  const bool has_parent = parent != nullptr && parent->valid();
  data.context.trace_id = has_parent ? parent->trace_id : random_id<16>();
  data.context.span_id = random_id<8>();
  if (has_parent) {
    data.parent_span_id = parent->span_id;
    data.context.trace_state = parent->trace_state;
  }
  const bool sampled = sampler_.should_sample(has_parent ? parent : nullptr, data.context.trace_id);
  // The flags are rebuilt from the sampling decision alone; other bits of the parent's flags are
  // not carried over.
  data.context.flags = sampled ? 1 : 0;
  data.name = std::move(name);
  data.attributes = std::move(attributes);
  data.start_unix_nano = now_unix_nano();
  // An unsampled span is created too, so its context can still be propagated and its children
  // inherit the decision. shared_from_this requires the provider to be owned by a shared_ptr.
  return std::make_shared<RecordingSpan>(shared_from_this(), std::move(data), sampled);
}

void TracerProvider::on_end(SpanData data) {
  std::shared_ptr<BatchSpanProcessor> processor;
  {
    std::lock_guard lock(mu_);
    // The local copy keeps the processor alive through the call even if detach runs at the same
    // time.
    processor = processor_;
  }
  if (processor) processor->on_end(std::move(data));
}

// ---- metrics ---------------------------------------------------------------------------------

const std::vector<double>& default_histogram_bounds() {
  static const std::vector<double> bounds{0,   5,   10,   25,   50,   75,   100,  250,
                                          500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

MeterProvider::MeterProvider(Resource resource, std::string meter_name, rt::Clock& clock)
    : resource_(std::move(resource)), meter_name_(std::move(meter_name)), clock_(clock) {
  using namespace std::chrono;
  start_unix_nano_ = duration_cast<nanoseconds>(clock_.wall_now().time_since_epoch()).count();
}

void MeterProvider::record(InstrumentKind kind, std::string_view name, std::string_view value,
                           std::vector<log::Field> attributes) {
  const ValueKind vk = value_kind(value);
  // Values that are not numbers are ignored before an instrument is created, so they leave no
  // empty metric behind.
  if (vk != ValueKind::Int && vk != ValueKind::Double) return;
  std::int64_t i = 0;
  double d = 0;
  if (vk == ValueKind::Int) {
    std::from_chars(value.data(), value.data() + value.size(), i);
    d = static_cast<double>(i);
  } else {
    std::from_chars(value.data(), value.data() + value.size(), d);
  }
  // A counter that only grows takes no negative value.
  if (kind == InstrumentKind::MonotonicCounter && d < 0) return;
  std::vector<std::pair<std::string, std::string>> key;
  key.reserve(attributes.size());
  for (auto& a : attributes) key.emplace_back(std::move(a.key), std::move(a.value));
  // Sorting makes the order of attributes irrelevant: a=1,b=2 and b=2,a=1 share one point. Where a
  // key repeats, the pair with the smallest value text sorts first and is the one kept.
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }),
            key.end());

  std::lock_guard lock(mu_);
  Instrument& instrument = instruments_[{kind, std::string(name)}];
  Point& point = instrument.points[std::move(key)];
  if (kind == InstrumentKind::Histogram) {
    const auto& bounds = default_histogram_bounds();
    if (point.buckets.empty()) point.buckets.assign(bounds.size() + 1, 0);
    // Bounds are inclusive upper limits: 5 lands in bucket 1, 6 in bucket 2, and 20000 in bucket
    // 15, the extra one past the last of the 15 bounds.
    const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), d) - bounds.begin();
    ++point.buckets[static_cast<std::size_t>(bucket)];
    // The first value seeds min and max; comparing it with the initial fields could give an
    // extreme that was never recorded.
    point.min = point.count == 0 ? d : std::min(point.min, d);
    point.max = point.count == 0 ? d : std::max(point.max, d);
    ++point.count;
    point.sum += d;
    return;
  }
  // Both totals are kept so an instrument can change type midway: 2 and then 0.5 leaves
  // double_total at 2.5. Once set, is_double stays set for all of the instrument's points.
  if (vk == ValueKind::Double) instrument.is_double = true;
  point.int_total += i;
  point.double_total += d;
}

MetricsSnapshot MeterProvider::collect() const {
  using namespace std::chrono;
  MetricsSnapshot snapshot;
  snapshot.start_unix_nano = start_unix_nano_;
  snapshot.time_unix_nano =
      duration_cast<nanoseconds>(clock_.wall_now().time_since_epoch()).count();
  // Copies the totals without resetting them, so successive snapshots are cumulative from the same
  // start time, and a failed export loses no counts.
  std::lock_guard lock(mu_);
  for (const auto& [id, instrument] : instruments_) {
    MetricData metric{id.second, id.first, instrument.is_double, {}};
    for (const auto& [key, p] : instrument.points) {
      MetricPoint point;
      for (const auto& [k, v] : key) point.attributes.emplace_back(k, v);
      point.int_value = p.int_total;
      point.double_value = p.double_total;
      point.count = p.count;
      point.sum = p.sum;
      point.min = p.min;
      point.max = p.max;
      point.bucket_counts = p.buckets;
      metric.points.push_back(std::move(point));
    }
    snapshot.metrics.push_back(std::move(metric));
  }
  return snapshot;
}

PeriodicReader::PeriodicReader(asio::any_io_executor ex, rt::Clock& clock,
                               std::shared_ptr<MeterProvider> provider,
                               std::shared_ptr<MetricExporter> exporter, rt::Duration interval,
                               rt::Duration export_timeout)
    : clock_(clock),
      provider_(std::move(provider)),
      exporter_(std::move(exporter)),
      interval_(interval > rt::Duration::zero() ? interval : kDefaultInterval),
      export_timeout_(export_timeout),
      scope_(ex, clock, "periodic metric reader") {
  scope_.spawn(run(), "periodic metric export");
}

PeriodicReader::~PeriodicReader() = default;

asio::awaitable<void> PeriodicReader::export_once() {
  MetricsSnapshot snapshot = provider_->collect();
  // Nothing is sent until a first metric has been recorded.
  if (snapshot.metrics.empty()) co_return;
  struct Exported {
    bool value;
  };
  auto exporting = rt::named<Exported>(exporter_->export_batch(std::move(snapshot)));
  auto waiting = clock_.sleep(export_timeout_);
  co_await rt::select(std::move(exporting), std::move(waiting));
}

asio::awaitable<void> PeriodicReader::run() {
  // Deadlines advance from the previous deadline, which avoids drift. With a 60 second interval
  // and a deadline at 100, an export ending at 103 leaves the next at 160, while one ending at 175
  // makes the next due at once.
  rt::TimePoint due = rt::deadline_after(clock_.now(), interval_);
  for (;;) {
    auto timer = clock_.sleep_to(due);
    auto ev = co_await rt::select(std::move(timer), scope_.drain().started());
    // Runs on a drain as well as on the timer, so values recorded since the last tick get a final
    // export.
    co_await export_once();
    if (std::holds_alternative<rt::Draining>(ev)) co_return;
    // The next export is one interval after this one was due, or after now when it overran.
    due = std::max(rt::deadline_after(due, interval_), clock_.now());
  }
}

asio::awaitable<void> PeriodicReader::shutdown(rt::Duration grace) {
  auto stopping = scope_.shutdown(grace);
  co_await std::move(stopping);
  // Follows the end of the scope, so the final export in run still finds the exporter open.
  co_await exporter_->shutdown();
}

// ---- the bridge from the logging facade ------------------------------------------------------

namespace {

thread_local std::optional<SpanContext> t_remote_parent;

RecordingSpan* recording_of(const log::Span* span) {
  // The cast from void is valid only because Bridge::span_opened supplies a RecordingSpan; a span
  // bridged with another type must not reach it.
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
  // The previous context is kept for the destructor, so scopes nest. They must end in reverse
  // order and on the thread that opened them, since the slot is thread-local.
  t_remote_parent = std::move(context);
}

RemoteParent::~RemoteParent() {
  t_remote_parent = std::move(previous_);
}

Bridge::Bridge(std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter)
    : tracer_(std::move(tracer)), meter_(std::move(meter)) {}

std::shared_ptr<void> Bridge::span_opened(const log::Span& span, const log::Span* parent) {
  const SpanContext* parent_context = nullptr;
  if (const RecordingSpan* p = recording_of(parent))
    parent_context = &p->context();
  else if (parent == nullptr && t_remote_parent)
    parent_context = &*t_remote_parent;
  return tracer_->start_span(span.name(), span.fields(), parent_context);
}

void Bridge::on_event(const log::Sink::Event& event, const log::Span* span) {
  // The leading span_fields entries belong to the enclosing spans, so metrics and attributes are
  // read from `own` onwards; the min guards against a count larger than the list.
  const std::size_t own = std::min(event.span_fields, event.fields.size());
  bool has_metric = false;
  for (std::size_t i = own; i < event.fields.size() && !has_metric; ++i)
    has_metric = metric_prefix(event.fields[i].key) != nullptr;
  if (has_metric && meter_) {
    std::vector<log::Field> attributes;
    // The event's other fields become the attributes: monotonic_counter.sent=1 with peer=a adds 1
    // to "sent" for peer=a. Several metrics in one event share the same attributes.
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
  // Metrics were recorded above, so they count even for an event outside a bridged span.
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

// ---- export failures -------------------------------------------------------------------------

ExportFailures::ExportFailures(rt::Clock& clock, std::string signal, rt::Duration every)
    : clock_(clock), signal_(std::move(signal)), every_(every) {}

void ExportFailures::failed(std::string_view error) {
  std::uint64_t failures;
  {
    std::lock_guard lock(mu_);
    ++since_;
    const rt::TimePoint now = clock_.now();
    // Failures inside the interval are only counted. With an interval of 60 seconds, failures at
    // 0, 10, 20 and 61 give a warning at 0 reporting 1 and another at 61 reporting 3.
    if (last_ && now - *last_ < every_) return;
    last_ = now;
    failures = since_;
    since_ = 0;
  }
  log::warn("kova_tracing", "OpenTelemetry export failed, dropping what it carried",
            {{"signal", signal_}, {"error", error}, {"failures", failures}});
}

}  // namespace parlanx::fabric::service::otel
