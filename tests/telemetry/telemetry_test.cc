// The OpenTelemetry pieces: the W3C trace context and its propagation through metadata, the
// parent-based sampler, the batch span processor and the periodic reader on the virtual clock,
// metric aggregation, the bridge from the logging facade (which sees only the spans the filter
// lets through), the rate-limited report of failed exports, and the pipeline's resource,
// endpoints and shutdown.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "log/capture.h"
#include "rt/spawn.h"
#include "telemetry/bridge.h"
#include "telemetry/metrics.h"
#include "telemetry/pipeline.h"
#include "telemetry/spans.h"

namespace parlanx::telemetry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// finishes runs `op` on `ctx` until nothing is ready: whether it returned by then.
bool finishes(rt::VirtualClock& clock, asio::io_context& ctx, asio::awaitable<void> op) {
  bool done = false;
  // The lambda takes its operation and flag as parameters, not captures: parameters are kept in
  // the coroutine's frame, while the closure itself is a temporary that is gone once this
  // statement ends.
  asio::co_spawn(
      ctx,
      [](asio::awaitable<void> op, bool& done) -> asio::awaitable<void> {
        co_await std::move(op);
        done = true;
      }(std::move(op), done),
      asio::detached);
  // Virtual time is not advanced here, so an operation that still needs a timer to fire leaves
  // done false. Callers use this for work that can end without time passing.
  clock.run_until_idle();
  return done;
}

// Fills each id with one repeated byte, so contexts made from different bytes are easy to tell
// apart. Both bytes have to be nonzero for a valid context, because an id of all zeros is refused;
// flags 1 means sampled and 0 not sampled.
SpanContext context_of(std::uint8_t trace_byte, std::uint8_t span_byte, std::uint8_t flags) {
  SpanContext c;
  c.trace_id.fill(trace_byte);
  c.span_id.fill(span_byte);
  c.flags = flags;
  return c;
}

TEST(TraceContext, TraceparentTextForms) {
  SpanContext c;
  // The ids run a0 to af and 01 to 08, every byte different, so swapped, shifted or repeated bytes
  // would change the text expected below.
  for (std::size_t i = 0; i < 16; ++i) c.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (std::size_t i = 0; i < 8; ++i) c.span_id[i] = static_cast<std::uint8_t>(i + 1);
  c.flags = 1;
  const std::string text = format_traceparent(c);
  EXPECT_EQ(text, "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01");
  auto back = parse_traceparent(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->trace_id, c.trace_id);
  EXPECT_EQ(back->span_id, c.span_id);
  EXPECT_TRUE(back->sampled());
  // The local context never had this mark set; parsing adds it, since a context read from text
  // came from elsewhere.
  EXPECT_TRUE(back->remote);

  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // A version 00 value has exactly 55 characters: 2 for the version, 32 and 16 for the ids, 2 for
  // the flags, and three dashes. A later version may carry more, but only after another dash,
  // which is why "-01-later" passes and "-01x" does not.
  const struct {
    std::string value;
    bool ok;
  } kCases[] = {
      {good, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},        // not sampled
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later", true},  // a later version
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {good + "-x", false},  // version 00 carries nothing more
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},  // upper case
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"0g-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_traceparent(c.value).has_value(), c.ok);
  }
}

TEST(TraceContext, PropagatesThroughMetadata) {
  SpanContext c = context_of(0x11, 0x22, 1);
  c.trace_state = "vendor=abc";
  // The map starts with an old tracestate to show that inject overwrites it, and with an unrelated
  // key to show that other entries survive.
  Metadata metadata{{"rpc-id", "7"}, {"tracestate", "stale=1"}};
  inject(c, metadata);
  EXPECT_EQ(metadata.at("traceparent"), format_traceparent(c));
  EXPECT_EQ(metadata.at("tracestate"), "vendor=abc");
  EXPECT_EQ(metadata.at("rpc-id"), "7");
  auto back = extract(metadata);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->trace_id, c.trace_id);
  EXPECT_EQ(back->span_id, c.span_id);
  EXPECT_EQ(back->trace_state, "vendor=abc");

  // A context without state drops a state left in the map; an invalid one writes nothing.
  inject(context_of(0x11, 0x33, 0), metadata);
  EXPECT_EQ(metadata.count("tracestate"), 0u);
  Metadata untouched;
  inject(SpanContext{}, untouched);
  EXPECT_TRUE(untouched.empty());
  EXPECT_FALSE(extract(untouched).has_value());
  EXPECT_FALSE(extract({{"traceparent", "garbage"}}).has_value());
}

TEST(Sampler, FollowsTheParentElseTheRatio) {
  // The ratio decision depends on the trace id: at 0.5 the id near zero is taken and the one of
  // all ones is refused. Using the two extremes keeps the expected answers clear of any rounding
  // near the threshold.
  TraceId low{}, high{};
  low[15] = 2;
  high.fill(0xff);
  const SpanContext sampled = context_of(1, 1, 1), unsampled = context_of(1, 1, 0);
  // At 1.0 even the highest id must pass, and at 0.0 even a very low one must fail. The rows with
  // a parent pair it with the opposite ratio, so the answer can have come only from the parent's
  // flag.
  const struct {
    double ratio;
    const SpanContext* parent;
    const TraceId* id;
    bool sampled;
  } kCases[] = {
      {1.0, nullptr, &high, true},    {1.0, nullptr, &low, true},
      {1.0, &unsampled, &low, false},  // a parent's decision wins over the ratio
      {0.0, &sampled, &high, true},   {0.0, nullptr, &low, false},
      {0.5, nullptr, &low, true},     {0.5, nullptr, &high, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.ratio));
    EXPECT_EQ(Sampler(c.ratio).should_sample(c.parent, *c.id), c.sampled);
  }
  // An invalid parent counts as none.
  const SpanContext none;
  // A root is sampled at ratio 1.0, so true here shows that the ratio decided and not the flags of
  // the empty context.
  EXPECT_TRUE(Sampler(1.0).should_sample(&none, low));
}

// Records the batches it is given; answers at once, or only when told to.
class FakeSpanExporter final : public SpanExporter {
 public:
  asio::awaitable<bool> export_batch(std::vector<SpanData> batch) override {
    // The batch is recorded before the wait, so a test can see an export that has begun but not
    // answered. The wait sits in a loop that checks hold again, so a notify alone does not free
    // it: clear hold first, then notify.
    batches.push_back(std::move(batch));
    while (hold) co_await release.wait();
    co_return true;
  }
  asio::awaitable<void> shutdown() override {
    shut = true;
    co_return;
  }
  // Gives the batch sizes in export order, so one comparison checks both how spans were grouped
  // and how many exports took place.
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
  std::vector<std::vector<SpanData>> batches;
  bool hold = false;
  bool shut = false;
  rt::Notify release;
};

// Every span made here has the same sampled context; the tests tell them apart by name or by count
// only.
SpanData span_named(std::string name) {
  SpanData s;
  s.context = context_of(1, 1, 1);
  s.name = std::move(name);
  return s;
}

// The clock is built on ctx, so ctx must be declared before it and is destroyed after it. The
// exporter is shared with the processor, which lets a test read the batches while the processor is
// still using it.
struct BatchTest : ::testing::Test {
  asio::io_context ctx;
  rt::VirtualClock clock{ctx};
  std::shared_ptr<FakeSpanExporter> exporter = std::make_shared<FakeSpanExporter>();

  // Tests run the context until idle after this call and before the first span, so that work the
  // processor has queued on ctx is done and the delay is measured from a known moment.
  std::unique_ptr<BatchSpanProcessor> make(BatchOptions options) {
    return std::make_unique<BatchSpanProcessor>(ctx.get_executor(), clock, exporter, options);
  }
  // run `op` on the context; `done` is set when it returns.
  void start(asio::awaitable<void> op, bool& done) {
    // As in finishes, parameters carry the state into the coroutine. The flag is held by
    // reference, so the caller's variable has to outlive the operation.
    asio::co_spawn(
        ctx,
        [](asio::awaitable<void> op, bool& done) -> asio::awaitable<void> {
          co_await std::move(op);
          done = true;
        }(std::move(op), done),
        asio::detached);
  }
  // Returns void because a fatal assertion can only be used in such a function. When it fails it
  // leaves this helper only, and the calling test goes on.
  void shutdown(BatchSpanProcessor& p) {
    bool done = false;
    start(p.shutdown(5s), done);
    // Time moves in steps of 100 ms, at most 100 of them, which makes 10 s or twice the grace of 5
    // s. The loop stops as soon as the shutdown returns, so a quick one uses up little virtual
    // time.
    for (int i = 0; i < 100 && !done; ++i) clock.advance(100ms);
    ASSERT_TRUE(done);
  }
};

TEST_F(BatchTest, ExportsAfterTheDelayOrWhenABatchIsFull) {
  // With a batch of 3, the single span "a" can leave only through the delay, while "b", "c" and
  // "d" together fill a batch. The queue of 8 is large enough that nothing is dropped.
  auto p = make(BatchOptions{.max_queue = 8, .max_batch = 3, .delay = 5s});
  clock.run_until_idle();
  p->on_end(span_named("a"));
  clock.advance(4999ms);
  EXPECT_TRUE(exporter->batches.empty()) << "nothing before the delay";
  clock.advance(1ms);
  EXPECT_EQ(exporter->sizes(), (std::vector<std::size_t>{1}));

  // A full batch goes at once, without waiting for the delay.
  for (const char* n : {"b", "c", "d"}) p->on_end(span_named(n));
  clock.run_until_idle();
  EXPECT_EQ(exporter->sizes(), (std::vector<std::size_t>{1, 3}));
  // The last span of the second batch is the last one queued, so order is kept within a batch.
  EXPECT_EQ(exporter->batches[1][2].name, "d");

  // With nothing queued the delay passes without an export.
  clock.advance(10s);
  EXPECT_EQ(exporter->batches.size(), 2u);
  shutdown(*p);
  EXPECT_TRUE(exporter->shut);
}

TEST_F(BatchTest, AFullQueueDropsAndNeverWaits) {
  auto p = make(BatchOptions{.max_queue = 4, .max_batch = 4, .delay = 5s});
  exporter->hold = true;  // the collector does not answer
  clock.run_until_idle();
  // Four spans make exactly one full batch, which is handed to the exporter at once and hangs
  // there, leaving the queue empty for the next step.
  for (int i = 0; i < 4; ++i) p->on_end(span_named("first"));
  clock.run_until_idle();
  ASSERT_EQ(exporter->sizes(), (std::vector<std::size_t>{4}));
  // The export hangs; the queue fills again and then drops, the caller never waiting.
  for (int i = 0; i < 6; ++i) p->on_end(span_named("more"));
  // Six spans are offered to a queue of 4: the first four fit and the other two are counted as
  // dropped. The four in the hanging export take no room in the queue.
  EXPECT_EQ(p->dropped(), 2u);
  // The hanging export is given up after export_timeout (30 s), and the queue goes out.
  clock.advance(29s);
  // The 5 s delay has passed several times by now, yet there is still one batch: a new export does
  // not start while another is running.
  EXPECT_EQ(exporter->batches.size(), 1u);
  clock.advance(1s);
  EXPECT_EQ(exporter->sizes(), (std::vector<std::size_t>{4, 4}));
  // The second batch is hanging as well. Clearing hold before the notify lets it finish, and lets
  // any export during shutdown answer at once.
  exporter->hold = false;
  exporter->release.notify();
  shutdown(*p);
}

TEST_F(BatchTest, FlushAndShutdownExportWhatIsQueued) {
  auto p = make(BatchOptions{.max_queue = 100, .max_batch = 2, .delay = 5s});
  clock.run_until_idle();
  // Three spans with a batch limit of 2 split into one full batch and a remainder of one, hence
  // the sizes 2 and 1 below.
  for (int i = 0; i < 3; ++i) p->on_end(span_named("x"));
  bool flushed = false;
  start(p->force_flush(), flushed);
  clock.run_until_idle();
  EXPECT_TRUE(flushed) << "a flush does not wait for the delay";
  EXPECT_EQ(exporter->sizes(), (std::vector<std::size_t>{2, 1}));

  p->on_end(span_named("last"));
  shutdown(*p);
  EXPECT_EQ(exporter->sizes(), (std::vector<std::size_t>{2, 1, 1})) << "shutdown flushed it";
  // The processor object is still alive after its shutdown, so on_end may be called; the span is
  // counted instead of queued.
  p->on_end(span_named("late"));
  EXPECT_EQ(p->dropped(), 1u) << "after shutdown spans are dropped";
}

// A collector that never answers holds shutdown no longer than its grace.
TEST_F(BatchTest, ShutdownIsBoundedByItsGrace) {
  // The export timeout of an hour is far beyond the 5 s grace, so only the grace can end the wait.
  // One span in a batch of 10 does not trigger an export by itself, which leaves it to the
  // shutdown to send it.
  auto p =
      make(BatchOptions{.max_queue = 10, .max_batch = 10, .delay = 5s, .export_timeout = 3600s});
  exporter->hold = true;
  clock.run_until_idle();
  p->on_end(span_named("stuck"));
  bool done = false;
  start(p->shutdown(5s), done);
  clock.advance(4s);
  EXPECT_FALSE(done);
  clock.advance(1s);
  clock.run_until_idle();
  EXPECT_TRUE(done);
  // The stuck span was handed over once and not tried again.
  EXPECT_EQ(exporter->batches.size(), 1u);
}

class FakeMetricExporter final : public MetricExporter {
 public:
  asio::awaitable<bool> export_batch(MetricsSnapshot snapshot) override {
    snapshots.push_back(std::move(snapshot));
    co_return true;
  }
  asio::awaitable<void> shutdown() override { co_return; }
  std::vector<MetricsSnapshot> snapshots;
};

TEST(Metrics, AggregatesCountersAndHistogramsPerAttributeSet) {
  rt::VirtualClock clock;
  MeterProvider meter(Resource{}, "m", clock);
  // Values arrive as text. An instrument given whole numbers only is summed as an integer, while
  // "1.5" makes "open" a double. Points are kept per attribute set, so peers "a" and "b" are added
  // up separately.
  meter.record(InstrumentKind::MonotonicCounter, "calls", "2", {{"peer", "a"}});
  meter.record(InstrumentKind::MonotonicCounter, "calls", "3", {{"peer", "a"}});
  meter.record(InstrumentKind::MonotonicCounter, "calls", "-1", {{"peer", "a"}});  // refused
  meter.record(InstrumentKind::MonotonicCounter, "calls", "1", {{"peer", "b"}});
  meter.record(InstrumentKind::UpDownCounter, "open", "1.5", {});
  meter.record(InstrumentKind::UpDownCounter, "open", "-2", {});
  meter.record(InstrumentKind::UpDownCounter, "open", "many", {});  // no number
  for (const char* v : {"3", "7", "7000", "20000"})
    meter.record(InstrumentKind::Histogram, "latency", v, {});
  const MetricsSnapshot s = meter.collect();
  // Instruments, and the points within them, come out in the order they were first recorded, which
  // the indexes below rely on.
  ASSERT_EQ(s.metrics.size(), 3u);

  const MetricData& calls = s.metrics[0];
  EXPECT_EQ(calls.name, "calls");
  EXPECT_FALSE(calls.is_double);
  ASSERT_EQ(calls.points.size(), 2u);
  EXPECT_EQ(calls.points[0].attributes[0].value, "a");
  // 2 + 3 = 5; had the -1 been accepted, this would be 4.
  EXPECT_EQ(calls.points[0].int_value, 5);
  EXPECT_EQ(calls.points[1].int_value, 1);

  const MetricData& open = s.metrics[1];
  EXPECT_TRUE(open.is_double);
  // 1.5 - 2 = -0.5; the text that is no number leaves the sum as it was.
  EXPECT_DOUBLE_EQ(open.points.at(0).double_value, -0.5);

  const MetricData& latency = s.metrics[2];
  const MetricPoint& h = latency.points.at(0);
  EXPECT_EQ(h.count, 4u);
  // 3 + 7 + 7000 + 20000 = 27010.
  EXPECT_DOUBLE_EQ(h.sum, 27010);
  EXPECT_DOUBLE_EQ(h.min, 3);
  EXPECT_DOUBLE_EQ(h.max, 20000);
  // There is one bucket more than there are bounds, for values above the last bound. Bucket i ends
  // at bound i and includes it, so 3 falls in bucket 1, and bucket 0 holds what is not above zero.
  ASSERT_EQ(h.bucket_counts.size(), default_histogram_bounds().size() + 1);
  EXPECT_EQ(h.bucket_counts[1], 1u);      // (0, 5]
  EXPECT_EQ(h.bucket_counts[2], 1u);      // (5, 10]
  EXPECT_EQ(h.bucket_counts[13], 1u);     // (5000, 7500]
  EXPECT_EQ(h.bucket_counts.back(), 1u);  // above 10000
}

TEST(PeriodicReader, ExportsEveryIntervalAndOnceMoreAtShutdown) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto meter = std::make_shared<MeterProvider>(Resource{}, "m", clock);
  auto exporter = std::make_shared<FakeMetricExporter>();
  PeriodicReader reader(ctx.get_executor(), clock, meter, exporter, 30s, 10s);
  EXPECT_EQ(reader.interval(), 30s);
  // This reader shares the meter but has an exporter of its own, so its exports do not disturb the
  // snapshot counts checked below.
  PeriodicReader defaulted(ctx.get_executor(), clock, meter, std::make_shared<FakeMetricExporter>(),
                           0s, 10s);
  EXPECT_EQ(defaulted.interval(), 60s) << "0 leaves the reader's default";
  clock.run_until_idle();
  clock.advance(30s);
  EXPECT_TRUE(exporter->snapshots.empty()) << "nothing recorded, nothing sent";
  meter->record(InstrumentKind::MonotonicCounter, "events", "1", {});
  // The event was recorded at 30 s, just after a tick, so it waits for the tick at 60 s: nothing
  // at 59 s, one snapshot a second later.
  clock.advance(29s);
  EXPECT_TRUE(exporter->snapshots.empty());
  clock.advance(1s);
  ASSERT_EQ(exporter->snapshots.size(), 1u) << "within one interval of the event";
  meter->record(InstrumentKind::MonotonicCounter, "events", "1", {});
  clock.advance(30s);
  ASSERT_EQ(exporter->snapshots.size(), 2u);
  EXPECT_EQ(exporter->snapshots[1].metrics[0].points[0].int_value, 2) << "cumulative";

  bool done = false;
  // The lambda is passed without being called, so co_spawn keeps it, captures included, until the
  // coroutine ends.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await reader.shutdown(5s);
        co_await defaulted.shutdown(5s);
        done = true;
      },
      asio::detached);
  clock.run_until_idle();
  EXPECT_TRUE(done);
  // Two periodic snapshots and a final one from the shutdown. Time did not move and nothing new
  // was recorded, so the last export comes from the shutdown alone.
  EXPECT_EQ(exporter->snapshots.size(), 3u);
}

// The bridge, fed by the facade: spans nest under the span they were made in, or continue a
// remote context; events land in their span; metric events are recorded.
TEST(Bridge, FollowsTheFacadesSpansAndMetricEvents) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto tracer = std::make_shared<TracerProvider>(Resource{}, "t", Sampler(1.0), clock);
  auto exporter = std::make_shared<FakeSpanExporter>();
  auto processor =
      std::make_shared<BatchSpanProcessor>(ctx.get_executor(), clock, exporter, BatchOptions{});
  // Ended spans reach the processor, and through it the exporter, only once it is attached, so
  // this comes before any span is made.
  tracer->attach(processor);
  auto meter = std::make_shared<MeterProvider>(Resource{}, "m", clock);
  // The capture and the bridge act for as long as they are in scope. They are destroyed in reverse
  // order, so the bridge goes first, while the tracer and the meter still exist.
  log::ScopedCapture capture;
  log::ScopedBridge bridge(std::make_shared<Bridge>(tracer, meter));

  const SpanContext remote = context_of(0x42, 0x17, 1);
  std::optional<SpanContext> outer_context, inner_context;
  {
    // In force until the block ends. It gives a parent to a span that has no local one: "outer"
    // continues the remote trace, while "inner" takes "outer", the span it was made in.
    RemoteParent from_peer(remote);
    log::Span outer(log::Level::Info, "kova_service", "outer", {{"conn", 3}});
    outer_context = span_context(outer);
    // Entering is what makes a span current, so that later spans nest in it and events land in it.
    // The returned guard needs a name; an unnamed one would leave the span again at once.
    auto entered = outer.enter();
    {
      log::Span inner(log::Level::Info, "kova_service", "inner");
      inner_context = span_context(inner);
      auto in = inner.enter();
      // The prefix of a field's key chooses the instrument and the rest is its name:
      // "monotonic_counter.handled" adds 1 to "handled" and "histogram.bytes" records 12 in
      // "bytes". "peer" has no such prefix and becomes an attribute.
      log::info("kova_service", "handled",
                {{"monotonic_counter.handled", 1}, {"histogram.bytes", 12}, {"peer", "x"}});
      log::error("kova_service", "went wrong");
    }
  }
  {
    log::Span root(log::Level::Info, "kova_service",
                   "root");  // the remote context is gone: a new trace
    EXPECT_NE(span_context(root)->trace_id, remote.trace_id);
  }
  ASSERT_TRUE(outer_context && inner_context);
  EXPECT_EQ(outer_context->trace_id, remote.trace_id);
  EXPECT_EQ(inner_context->trace_id, remote.trace_id);

  ASSERT_TRUE(finishes(clock, ctx, processor->force_flush()));
  ASSERT_EQ(exporter->batches.size(), 1u);
  const auto& spans = exporter->batches[0];
  // "inner" is destroyed before "outer", which encloses it, and "root" is made only after both.
  ASSERT_EQ(spans.size(), 3u);  // in the order they ended
  EXPECT_EQ(spans[0].name, "inner");
  EXPECT_EQ(spans[0].parent_span_id, outer_context->span_id);
  ASSERT_EQ(spans[0].events.size(), 2u);
  EXPECT_EQ(spans[0].events[0].name, "handled");
  // The error event marks the span it was logged in and does not spread to the parent, as the
  // check on "outer" shows.
  EXPECT_TRUE(spans[0].error);
  EXPECT_EQ(spans[1].name, "outer");
  EXPECT_EQ(spans[1].parent_span_id, remote.span_id);
  EXPECT_EQ(spans[1].attributes.at(0).key, "conn");
  EXPECT_FALSE(spans[1].error);
  EXPECT_FALSE(spans[2].parent_span_id.has_value());

  const MetricsSnapshot s = meter->collect();
  ASSERT_EQ(s.metrics.size(), 2u);
  EXPECT_EQ(s.metrics[0].name, "handled");
  ASSERT_EQ(s.metrics[0].points.size(), 1u);
  // The event's own fields other than metrics are the attributes, not the spans' fields.
  ASSERT_EQ(s.metrics[0].points[0].attributes.size(), 1u);
  EXPECT_EQ(s.metrics[0].points[0].attributes[0].key, "peer");
  EXPECT_EQ(s.metrics[1].name, "bytes");

  EXPECT_TRUE(finishes(clock, ctx, processor->shutdown(1s)));
}

TEST(ExportFailures, ToldAtOnceThenAtMostOncePerPeriod) {
  rt::VirtualClock clock;
  log::ScopedCapture capture;
  ExportFailures failures(clock, "traces", 60s);
  const std::string_view kLine = "OpenTelemetry export failed, dropping what it carried";
  failures.failed("connection refused");
  EXPECT_EQ(capture.count(log::Level::Warn, kLine), 1u);
  // These five fall at time zero and one more at 59 s, all silent because the 60 s period has not
  // passed. The failure at 60 s is reported and counts them all: 5 + 1 + 1 = 7.
  for (int i = 0; i < 5; ++i) failures.failed("connection refused");
  clock.advance(59s);
  failures.failed("connection refused");
  EXPECT_EQ(capture.count(log::Level::Warn, kLine), 1u);
  clock.advance(1s);
  failures.failed("UNAVAILABLE: down");
  ASSERT_EQ(capture.count(log::Level::Warn, kLine), 2u);
  const auto last = capture.events().back();
  EXPECT_EQ(last.target, "kova_tracing");
  EXPECT_EQ(last.field("signal"), "traces");
  EXPECT_EQ(last.field("error"), "UNAVAILABLE: down");
  EXPECT_EQ(last.field("failures"), "7") << "the failures since the last line, this one too";
}

// Spans the filter refuses are never exported: the bridge sees only the spans it lets through.
TEST(Bridge, ExportsOnlyTheSpansTheFilterLetsThrough) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  auto tracer = std::make_shared<TracerProvider>(Resource{}, "t", Sampler(1.0), clock);
  auto exporter = std::make_shared<FakeSpanExporter>();
  auto processor =
      std::make_shared<BatchSpanProcessor>(ctx.get_executor(), clock, exporter, BatchOptions{});
  tracer->attach(processor);
  // The filter names a target and a level, and "kova_service" also covers "kova_service::app". So
  // "too verbose" fails on its level and "another target" on its target.
  log::ScopedCapture capture(log::Filter::from_spec("kova_service=info", nullptr));
  // A bridge without a meter provider still exports spans, which is all this test looks at.
  log::ScopedBridge bridge(std::make_shared<Bridge>(tracer, nullptr));
  {
    log::Span kept(log::Level::Info, "kova_service::app", "kept");
    log::Span verbose(log::Level::Debug, "kova_service::app", "too verbose");
    log::Span other(log::Level::Info, "kova_datapath", "another target");
  }
  // The shutdown exports what is queued, so the names below are complete without waiting for the
  // delay.
  ASSERT_TRUE(finishes(clock, ctx, processor->shutdown(1s)));
  std::vector<std::string> names;
  for (const auto& batch : exporter->batches)
    for (const auto& span : batch) names.push_back(span.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept"}));
}

// The pipeline's resource, the endpoints its exporters take (clear text and TLS) and refuse,
// and its shutdown on the executor it was given.
TEST(Pipeline, TheResourceTheEndpointsAndTheShutdown) {
  asio::io_context ctx;
  rt::VirtualClock clock(ctx);
  OpenTelemetryConfig otel;
  // The first text is no URI at all; the other two are well formed but have a scheme other than
  // http or https. All three give the same error text.
  for (const char* endpoint : {"not a uri", "ftp://127.0.0.1:9", "unix:///run/otel.sock"}) {
    SCOPED_TRACE(endpoint);
    otel.endpoint = endpoint;
    auto refused = build_opentelemetry(otel, ctx.get_executor(), clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "error building exporter");
  }
  otel.endpoint = "https://127.0.0.1:9";
  // Only the building is checked here; no export is made to this endpoint.
  EXPECT_TRUE(build_opentelemetry(otel, ctx.get_executor(), clock).has_value()) << "TLS";

  otel.endpoint = "http://127.0.0.1:9";
  otel.service_name = "svc";
  auto built = build_opentelemetry(otel, ctx.get_executor(), clock);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->guard.tracer_provider());
  const auto& attributes = built->guard.tracer_provider()->resource().attributes;
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0].key, "service.name");
  EXPECT_EQ(attributes[0].value, "svc");
  EXPECT_EQ(attributes[1].key, "service.version");
  EXPECT_EQ(attributes[1].value, "v0.1.0");
  EXPECT_EQ(attributes[2].key, "deployment.environment.name");
  EXPECT_EQ(attributes[2].value, "development");
  // Building also installs the meter provider as the global one, so this is compared with the
  // latest pipeline built and before its shutdown.
  EXPECT_EQ(global_meter_provider(), built->guard.meter_provider());

  // Nothing to export: the shutdown ends at once, and a second one finds nothing to do.
  EXPECT_TRUE(finishes(clock, ctx, built->guard.shutdown()));
  EXPECT_TRUE(finishes(clock, ctx, built->guard.shutdown()));
  // Starts as true so that the false expected below must have come from force_flush.
  bool flushed = true;
  // This lambda is called on the spot and its captures live in a temporary, which lasts until the
  // whole expression ends. That is enough because finishes runs the coroutine before it returns.
  EXPECT_TRUE(finishes(clock, ctx, [&]() -> asio::awaitable<void> {
    flushed = co_await built->guard.force_flush();
  }()));
  EXPECT_FALSE(flushed) << "nothing to flush once shut down";
}

}  // namespace
}  // namespace parlanx::telemetry
