/*
 * Adds recorded numbers into running totals and sends them out on a timer. record parses the text
 * and updates one point under the mutex; collect copies the points under the same mutex and resets
 * nothing, so the next export makes up for a lost one. The reader's task waits, collects and
 * exports in a loop until its scope drains. Await shutdown before destroying the reader, because
 * that task uses its members.
 */
#include "telemetry/metrics.h"

#include <algorithm>
#include <charconv>

#include "rt/select.h"

namespace parlanx::telemetry {

namespace asio = boost::asio;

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
  // Sorting makes field order irrelevant: a=1,b=2 and b=2,a=1 reach the same point. Pairs with
  // equal keys sort by value, so of duplicates the smallest value text is kept.
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }),
            key.end());

  std::lock_guard lock(mu_);
  // The kind is part of the key, so a counter and a histogram with the same name are separate
  // instruments.
  Instrument& instrument = instruments_[{kind, std::string(name)}];
  Point& point = instrument.points[std::move(key)];
  if (kind == InstrumentKind::Histogram) {
    const auto& bounds = default_histogram_bounds();
    if (point.buckets.empty()) point.buckets.assign(bounds.size() + 1, 0);
    // Bounds are inclusive upper limits: 5 goes to bucket 1, 7 to bucket 2, and 20000 to the last
    // of the 16 buckets, past all 15 bounds.
    const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), d) - bounds.begin();
    ++point.buckets[static_cast<std::size_t>(bucket)];
    point.min = point.count == 0 ? d : std::min(point.min, d);
    point.max = point.count == 0 ? d : std::max(point.max, d);
    ++point.count;
    point.sum += d;
    return;
  }
  if (vk == ValueKind::Double) instrument.is_double = true;
  // Both totals are kept because a decimal may arrive late: 2 and then 0.5 give int_total 2 and
  // double_total 2.5, with is_double telling the encoder to use the latter.
  point.int_total += i;
  point.double_total += d;
}

MetricsSnapshot MeterProvider::collect() const {
  using namespace std::chrono;
  MetricsSnapshot snapshot;
  snapshot.start_unix_nano = start_unix_nano_;
  snapshot.time_unix_nano =
      duration_cast<nanoseconds>(clock_.wall_now().time_since_epoch()).count();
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
  // scope_ is the last member, so it is built after everything run() uses and destroyed before it;
  // keep it last.
  scope_.spawn(run(), "periodic metric export");
}

PeriodicReader::~PeriodicReader() = default;

asio::awaitable<void> PeriodicReader::export_once() {
  MetricsSnapshot snapshot = provider_->collect();
  if (snapshot.metrics.empty()) co_return;
  struct Exported {
    bool value;
  };
  auto exporting = rt::named<Exported>(exporter_->export_batch(std::move(snapshot)));
  auto waiting = clock_.sleep(export_timeout_);
  // The timeout bounds how long one export can hold up the loop. The result is not looked at,
  // since the exporter reports its own failures.
  co_await rt::select(std::move(exporting), std::move(waiting));
}

asio::awaitable<void> PeriodicReader::run() {
  // due advances from the planned time, not from the end of the export, so the schedule does not
  // drift: with a 60 s interval, an export due at 60 s and done at 63 s is followed by one due at
  // 120 s.
  rt::TimePoint due = rt::deadline_after(clock_.now(), interval_);
  for (;;) {
    auto timer = clock_.sleep_to(due);
    auto ev = co_await rt::select(std::move(timer), scope_.drain().started());
    co_await export_once();
    if (std::holds_alternative<rt::Draining>(ev)) co_return;
    // The next export is one interval after this one was due, or after now when it overran.
    due = std::max(rt::deadline_after(due, interval_), clock_.now());
  }
}

asio::awaitable<void> PeriodicReader::shutdown(rt::Duration grace) {
  auto stopping = scope_.shutdown(grace);
  // The drain wakes run() for its last export, which has to fit in the grace. The exporter is
  // closed after the scope's task has ended, so no export of this reader is still using it.
  co_await std::move(stopping);
  co_await exporter_->shutdown();
}

}  // namespace parlanx::telemetry
