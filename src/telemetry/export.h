#pragma once
// What every exporter shares: the resource that telemetry is exported under, the face of an
// exporter of one kind of telemetry, how attribute values are typed, and the rate-limited report
// of exports that failed.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "rt/clock.h"

namespace parlanx::telemetry {

/// The resource that telemetry is exported under: the attributes naming the program.
struct Resource {
  std::vector<log::Field> attributes;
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

/// Attribute values: the text of an integer goes as an integer, "true" and "false" as booleans,
/// a decimal number as a double, anything else as text.
enum class ValueKind : std::uint8_t { Int, Double, Bool, Text };
ValueKind value_kind(std::string_view value);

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

}  // namespace parlanx::telemetry
