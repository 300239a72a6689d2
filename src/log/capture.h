#pragma once
// The test hook of the logging facade: a sink that records events, and a guard that makes it the
// process-wide subscriber for its lifetime. Tests assert on the recorded events instead of on
// standard output.
//
//   log::ScopedCapture capture;               // everything, down to trace
//   code_under_test();
//   EXPECT_EQ(capture.count(log::Level::Warn, "peer closed"), 1u);
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace parlanx::log {

/// One recorded event: the span fields (outermost first), then the event's own fields.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  /// field gives the value of `key`; when several fields share the key, the innermost one.
  std::optional<std::string> field(std::string_view key) const;
};

/// CapturingSink keeps every event written to it, safely from several threads.
class CapturingSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<CapturedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

/// ScopedCapture replaces the process-wide subscriber with a CapturingSink behind `filter` (by
/// default everything, down to trace) until it is destroyed; then the previous subscriber (or
/// the global one, if it was installed in the meantime) is back. Captures nest; end them in
/// reverse order.
class ScopedCapture {
 public:
  ScopedCapture();
  explicit ScopedCapture(Filter filter);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  /// count is the number of events with this level and message.
  std::size_t count(Level level, std::string_view message) const;
  /// find gives the first event with this message.
  std::optional<CapturedEvent> find(std::string_view message) const;
  void clear() { sink_.clear(); }

 private:
  struct State;
  CapturingSink sink_;
  std::unique_ptr<State> state_;
};

/// ScopedBridge makes `bridge` the bridge in force (see install_global) until it is destroyed;
/// then the previous one is back. Spans made meanwhile keep what the bridge gave them.
class ScopedBridge {
 public:
  explicit ScopedBridge(std::shared_ptr<Bridge> bridge);
  ~ScopedBridge();
  ScopedBridge(const ScopedBridge&) = delete;
  ScopedBridge& operator=(const ScopedBridge&) = delete;

 private:
  std::shared_ptr<Bridge> bridge_;
  Bridge* previous_ = nullptr;
};

}  // namespace parlanx::log
