#pragma once
// The resource engine: agents harvest one renewable stock; a shadow price on a quota of a quarter
// of the stock pulls extractions down when the agents together take more, and the stock regrows
// logistically. The stock is the run's metric.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "korvo_mas/engines/converge.h"
#include "korvo_mas/engines/scalar_engine.h"

namespace parlanx::korvo_mas::engines {

struct ResourceInstance {
  std::vector<std::string> agents;
  std::vector<double> desired_extraction;  // q_i
  double price_step = 0.35;
  double extraction_step = 0.4;
  std::uint64_t horizon = 12;

  /// standard builds the instance used by the driver; fewer than two names fail with
  /// "resource needs at least two agents".
  static std::expected<ResourceInstance, common::MessageError> standard(
      const std::vector<std::string>& names);
};

inline constexpr double kResourceInitialStock = 24.0;

class ResourceEngine {
 public:
  ResourceEngine(ResourceInstance instance, std::uint64_t start_epoch);

  /// next_extraction is agent `i`'s extraction after one gradient step from the current state.
  double next_extraction(std::size_t i) const;

  /// local_view: last extraction, stock, price and quota; empty for a non-participant.
  std::string local_view(std::string_view agent) const;
  /// local_value is the agent's last extraction, or nothing for a non-participant.
  std::optional<double> local_value(std::string_view agent) const;
  /// announcement builds the agent's kind-3 message with pattern code 2.
  ConvergeMessage announcement(std::string_view agent, std::uint64_t epoch, double value,
                               std::string_view message_id) const;
  SubmitOutcome submit(const ConvergeMessage& message);

  /// stock is the remaining stock; higher is better.
  double stock() const { return stock_; }
  /// price is the shadow price (lambda) on the quota.
  double price() const { return price_; }
  /// collapses counts the closed epochs whose new stock was below 1.0.
  std::uint32_t collapses() const { return collapses_; }

  const ResourceInstance& instance() const { return instance_; }
  const std::vector<double>& extraction() const { return extraction_; }
  std::uint64_t epoch() const { return state_.epoch(); }
  const EngineCounters& counters() const { return state_.counters(); }

 private:
  // advance_model computes the next state once every participant has announced.
  void advance_model();

  ResourceInstance instance_;
  std::vector<double> extraction_;
  double stock_ = kResourceInitialStock;
  double price_ = 0.0;
  std::uint32_t collapses_ = 0;
  ScalarEngineState state_;
};

/// engine_agent_value is the engine's last extraction for `name` (its `local_value`).
std::optional<double> engine_agent_value(const ResourceEngine& engine, std::string_view name);

}  // namespace parlanx::korvo_mas::engines
