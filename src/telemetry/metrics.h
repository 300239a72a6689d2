#pragma once
// Metrics: cumulative totals and distributions per instrument and attribute set, and the
// periodic reader that exports them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "rt/clock.h"
#include "rt/task_scope.h"
#include "telemetry/export.h"

namespace parlanx::telemetry {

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

}  // namespace parlanx::telemetry
