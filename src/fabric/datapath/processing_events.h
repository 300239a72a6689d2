#pragma once
// The events the message processor writes as it handles messages: its metric counters and
// whether its debug events are on. For the processor's own sources.
#include <optional>
#include <string_view>

#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/stream_task.h"
#include "log/log.h"

namespace parlanx::fabric::datapath {

/// A counter's one label, as the texts it is made of: every message passes two counters, so
/// nothing (not even the label's fields) is built when no one would see them.
struct CounterLabel {
  std::string_view key;
  std::string_view value;
};

/// counter: one step of the counter `field`. Metrics travel as info events without a message:
/// telemetry=true, the counter, its label.
inline void counter(std::string_view field, std::optional<CounterLabel> label = std::nullopt) {
  if (!log::enabled(log::Level::Info, kMetricsFilterTarget)) return;
  if (label)
    log::info(kProcessingTarget, "", {{"telemetry", true}, {field, 1}, {label->key, label->value}});
  else
    log::info(kProcessingTarget, "", {{"telemetry", true}, {field, 1}});
}

inline bool debug_on() {
  return log::enabled(log::Level::Debug, kProcessingTarget);
}

}  // namespace parlanx::fabric::datapath
