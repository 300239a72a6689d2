#pragma once
// The cascade engine: the agents are the stages of a serial supply chain facing an external
// demand series at its last stage; every epoch each stage orders by an order-up-to rule smoothed
// towards the demand it sees, goods move after a fixed lead time, and holding, backlog and
// order-change costs accumulate into the run's metric.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "korvo_mas/engines/converge.h"
#include "korvo_mas/engines/scalar_engine.h"

namespace parlanx::korvo_mas::engines {

struct CascadeInstance {
  std::vector<std::string> stages;
  std::vector<double> demand;
  std::uint64_t lead_time = 2;
  double order_up_to = 8.0;        // S
  double holding_cost = 1.0;       // h
  double backlog_cost = 2.0;       // b
  double order_change_cost = 0.5;  // e
  double anchor_weight = 1.0;      // o
  double inertia_weight = 0.0;     // r

  /// standard builds the instance used by the driver; fewer than two names fail with
  /// "cascade needs at least two stages".
  static std::expected<CascadeInstance, common::MessageError> standard(
      const std::vector<std::string>& names);

  /// horizon is the number of epochs the instance offers: the length of the demand series.
  std::uint64_t horizon() const { return demand.size(); }
};

class CascadeEngine {
 public:
  CascadeEngine(CascadeInstance instance, std::uint64_t start_epoch);

  /// order_for is the order stage `i` would place now, from the current state.
  double order_for(std::size_t i) const;

  /// local_view: inventory, pipeline sum, last order and demand signal; empty for a name that is
  /// not a stage.
  std::string local_view(std::string_view agent) const;
  /// local_value is the stage's last order, or nothing for a non-participant.
  std::optional<double> local_value(std::string_view agent) const;
  /// announcement builds the agent's kind-3 message with pattern code 1.
  ConvergeMessage announcement(std::string_view agent, std::uint64_t epoch, double value,
                               std::string_view message_id) const;
  SubmitOutcome submit(const ConvergeMessage& message);

  /// total_cost is the cost accumulated over the closed epochs; lower is better.
  double total_cost() const { return total_cost_; }

  const CascadeInstance& instance() const { return instance_; }
  const std::vector<double>& inventory() const { return inventory_; }
  const std::vector<double>& last_order() const { return last_order_; }
  const std::vector<std::deque<double>>& pipelines() const { return pipelines_; }
  const std::vector<double>& observed_demand() const { return observed_demand_; }
  std::uint64_t period() const { return period_; }
  std::uint64_t epoch() const { return state_.epoch(); }
  const EngineCounters& counters() const { return state_.counters(); }

 private:
  double demand_at(std::uint64_t period) const;
  double demand_signal(std::size_t i) const;
  double pipeline_sum(std::size_t i) const;
  // advance_model computes the next state once every participant has announced.
  void advance_model();

  CascadeInstance instance_;
  std::vector<double> inventory_;
  std::vector<double> last_order_;
  std::vector<std::deque<double>> pipelines_;
  std::vector<double> observed_demand_;
  double total_cost_ = 0.0;
  std::uint64_t period_ = 0;
  ScalarEngineState state_;
};

/// engine_agent_value is the engine's last order for `name` (its `local_value`).
std::optional<double> engine_agent_value(const CascadeEngine& engine, std::string_view name);

}  // namespace parlanx::korvo_mas::engines
