/*
 * Records spans and exports the ended ones in batches from a single task.
 * TracerProvider::start_span asks the sampler once and returns a RecordingSpan; ending a sampled
 * span moves its data through the provider to BatchSpanProcessor::on_end, which queues or drops
 * it. run() sleeps until a batch is full, a flush is asked, the delay passes or its scope drains,
 * then empties the queue through the exporter. The queue, the flush counters and the closed flag
 * share one mutex, which is not held across an await.
 */
#include "telemetry/spans.h"

#include <algorithm>

#include "rt/select.h"

namespace parlanx::telemetry {

namespace asio = boost::asio;

bool Sampler::should_sample(const SpanContext* parent, const TraceId& trace_id) const {
  if (parent != nullptr && parent->valid()) return parent->sampled();
  if (ratio_ >= 1.0) return true;
  if (!(ratio_ > 0.0)) return false;
  // The trace id's last 8 bytes, as a number below 2^63, against the ratio's share of it.
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = low << 8 | trace_id[i];
  low >>= 1;
  // With ratio 0.25 the bound is 2^61: a trace whose byte 8 is 0x3f falls below it and is sampled,
  // one with 0x40 does not and is not. Ratios from 1 up returned earlier, so the product fits.
  const auto bound = static_cast<std::uint64_t>(ratio_ * 9223372036854775808.0);
  return low < bound;
}

// ---- batch span processor --------------------------------------------------------------------

BatchSpanProcessor::BatchSpanProcessor(asio::any_io_executor ex, rt::Clock& clock,
                                       std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : clock_(clock),
      exporter_(std::move(exporter)),
      options_(options),
      scope_(ex, clock, "batch span processor") {
  // Keeps the batch size between 1 and the queue's limit: with max_queue 100, a max_batch of 512
  // becomes 100, else the queue could never fill a batch. A size of 0 would make run() loop
  // without taking a span.
  options_.max_batch = std::max<std::size_t>(1, std::min(options_.max_batch, options_.max_queue));
  scope_.spawn(run(), "batch span export");
}

BatchSpanProcessor::~BatchSpanProcessor() = default;

void BatchSpanProcessor::on_end(SpanData span) {
  bool full_batch = false;
  {
    std::lock_guard lock(mu_);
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
    // Tickets count up: with flush_asked_ at 3 this caller gets 4 and waits until flush_done_
    // reaches 4. One pass can satisfy several callers.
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
  co_await rt::select(std::move(exporting), std::move(waiting));
}

asio::awaitable<void> BatchSpanProcessor::run() {
  struct Woken {};
  for (;;) {
    // Fixed once per round, so wake-ups that do not yet fill a batch cannot push the deadline
    // back.
    const rt::TimePoint due = rt::deadline_after(clock_.now(), options_.delay);
    bool draining = scope_.drain().is_started();
    for (;;) {
      {
        std::lock_guard lock(mu_);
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
      // Read before the queue is emptied: a flush asked during the exports keeps a higher ticket
      // and starts another round at once, as its spans may have missed this one.
      asked = flush_asked_;
    }
    for (;;) {
      std::vector<SpanData> batch;
      {
        std::lock_guard lock(mu_);
        // At the default size 1100 queued spans leave as batches of 512, 512 and 76. The lock is
        // released before each export, so on_end can go on queueing.
        const std::size_t n = std::min(queue_.size(), options_.max_batch);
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
    std::lock_guard lock(mu_);
    closed_ = true;
    // Spans still queued when the grace ran out, or that came after the last pass, are counted as
    // dropped.
    dropped_.fetch_add(queue_.size());
    queue_.clear();
  }
  flushed_.notify();
  co_await exporter_->shutdown();
}

// ---- spans -----------------------------------------------------------------------------------

RecordingSpan::RecordingSpan(std::shared_ptr<TracerProvider> provider, SpanData data, bool sampled)
    : provider_(std::move(provider)),
      context_(data.context),
      data_(std::move(data)),
      sampled_(sampled) {}

RecordingSpan::~RecordingSpan() {
  end();
}

void RecordingSpan::add_event(SpanEvent event) {
  if (!sampled_) return;
  std::lock_guard lock(mu_);
  if (!ended_) data_.events.push_back(std::move(event));
}

void RecordingSpan::set_error() {
  std::lock_guard lock(mu_);
  data_.error = true;
}

void RecordingSpan::end() {
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (!sampled_) return;
    data_.end_unix_nano = provider_->now_unix_nano();
    // Moved out under the lock and handed over after it, so the provider's and the processor's
    // locks are not taken while this one is held.
    done = std::move(data_);
  }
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
  const bool has_parent = parent != nullptr && parent->valid();
  data.context.trace_id = has_parent ? parent->trace_id : random_trace_id();
  data.context.span_id = random_span_id();
  if (has_parent) {
    data.parent_span_id = parent->span_id;
    data.context.trace_state = parent->trace_state;
  }
  const bool sampled = sampler_.should_sample(has_parent ? parent : nullptr, data.context.trace_id);
  data.context.flags = sampled ? 1 : 0;
  data.name = std::move(name);
  data.attributes = std::move(attributes);
  data.start_unix_nano = now_unix_nano();
  // shared_from_this needs the provider to be owned by a shared_ptr; the span then keeps the
  // provider alive.
  return std::make_shared<RecordingSpan>(shared_from_this(), std::move(data), sampled);
}

void TracerProvider::on_end(SpanData data) {
  std::shared_ptr<BatchSpanProcessor> processor;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the processor alive if detach() runs before the call below; its own closed
    // flag then decides about the span.
    processor = processor_;
  }
  if (processor) processor->on_end(std::move(data));
}

}  // namespace parlanx::telemetry
