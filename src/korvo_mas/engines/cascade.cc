/*
 * Simulates a serial supply chain, one period per closed epoch. submit passes announcements to the
 * shared epoch state together with a callback to advance_model, which works out every stage's
 * order with order_for and then moves goods, costs and history forward. The callback takes no
 * values, so the announced numbers do not enter the model. Stage i supplies stage i + 1, and the
 * last stage serves the external demand.
 */
#include "korvo_mas/engines/cascade.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace parlanx::korvo_mas::engines {

std::expected<CascadeInstance, common::MessageError> CascadeInstance::standard(
    const std::vector<std::string>& names) {
  if (names.size() < 2)
    return std::unexpected(common::MessageError{"cascade needs at least two stages"});
  CascadeInstance out;
  out.stages = names;
  // The series also sets the horizon. Up to five stages keep these 8 periods; six stages need 9,
  // so one more 4.0 is added.
  out.demand = {4.0, 4.0, 4.0, 8.0, 8.0, 8.0, 4.0, 4.0};
  while (out.demand.size() < names.size() + 3) out.demand.push_back(4.0);
  return out;
}

CascadeEngine::CascadeEngine(CascadeInstance instance, std::uint64_t start_epoch)
    : instance_(std::move(instance)), state_(start_epoch) {
  const std::size_t n = instance_.stages.size();
  inventory_.assign(n, 8.0);
  last_order_.assign(n, 4.0);
  // At least one slot, so even with lead time 0 an order arrives a period after it was placed.
  // advance_model pops one entry and pushes one, which keeps this depth.
  const std::uint64_t depth = std::max<std::uint64_t>(instance_.lead_time, 1);
  pipelines_.assign(n, std::deque<double>(depth, 4.0));
  observed_demand_.assign(n, 4.0);
}

double CascadeEngine::demand_at(std::uint64_t period) const {
  const auto& d = instance_.demand;
  if (d.empty()) return 0.0;
  // Past the end of the series the last demand goes on.
  return d[std::min<std::uint64_t>(period, d.size() - 1)];
}

double CascadeEngine::demand_signal(std::size_t i) const {
  const std::size_t n = instance_.stages.size();
  return i + 1 == n ? demand_at(period_) : last_order_[i + 1];
}

double CascadeEngine::pipeline_sum(std::size_t i) const {
  // Negative zero is the neutral start of a floating-point sum: 0.0 would turn a sum of negative
  // zeros positive.
  double p = -0.0;
  for (double v : pipelines_[i]) p = p + v;
  return p;
}

double CascadeEngine::order_for(std::size_t i) const {
  const auto& c = instance_;
  const std::size_t n = c.stages.size();
  const double g = demand_signal(i);
  const double p = pipeline_sum(i);
  double base = c.order_up_to + g * static_cast<double>(c.lead_time) - inventory_[i] - p;
  // Surplus stock or a NaN gives a base of zero, not a negative one.
  base = std::isnan(base) ? 0.0 : std::max(0.0, base);
  // The last stage anchors on the demand it served last, while `g` is already the current one: in
  // period 3 of the standard series the anchor is 4 and `g` is 8.
  const double anchor = i + 1 == n ? observed_demand_[i] : last_order_[i + 1];
  const double o = c.anchor_weight;
  const double r = c.inertia_weight;
  // A weighted mean in which the base has weight 1. With the defaults in period 0, base is 8 + 4*2
  // - 8 - 8 = 0 and the order is (1*4 + 0) / 2 = 2.
  return (o * anchor + (r * last_order_[i] + base)) / (r + 1.0 + o);
}

std::string CascadeEngine::local_view(std::string_view agent) const {
  auto i = find_participant(instance_.stages, agent);
  if (!i) return {};
  // The observed_demand line shows demand_signal, not the observed_demand_ field.
  return "agent=" + instance_.stages[*i] + "\nI_i=" + format_fixed6(inventory_[*i]) +
         "\npipeline_sum=" + format_fixed6(pipeline_sum(*i)) +
         "\nlast_order=" + format_fixed6(last_order_[*i]) +
         "\nobserved_demand=" + format_fixed6(demand_signal(*i));
}

std::optional<double> CascadeEngine::local_value(std::string_view agent) const {
  auto i = find_participant(instance_.stages, agent);
  if (!i) return std::nullopt;
  return last_order_[*i];
}

ConvergeMessage CascadeEngine::announcement(std::string_view agent, std::uint64_t epoch,
                                            double value, std::string_view message_id) const {
  return make_scalar_announcement(agent, epoch, value, message_id, CoordinationPattern::Cascade);
}

void CascadeEngine::advance_model() {
  const auto& c = instance_;
  const std::size_t n = c.stages.size();
  // Every order comes from the state before this epoch.
  std::vector<double> orders(n);
  for (std::size_t i = 0; i < n; ++i) orders[i] = order_for(i);
  const double d = demand_at(period_);
  for (std::size_t i = 0; i < n; ++i) {
    double arrival = 0.0;
    if (!pipelines_[i].empty()) {
      arrival = pipelines_[i].front();
      pipelines_[i].pop_front();
    }
    const double outgoing = i + 1 == n ? d : orders[i + 1];
    // Inventory may fall below zero; the negative part is the backlog charged below.
    inventory_[i] = (arrival - outgoing) + inventory_[i];
    const double change = orders[i] - last_order_[i];
    // For the last stage in the standard period 0, the order drops from 4 to 2 and inventory stays
    // 8, so it adds 4*0.5 + 8*1 = 10.
    total_cost_ = ((change * change) * c.order_change_cost +
                   (std::fmax(-inventory_[i], 0.0) * c.backlog_cost +
                    std::fmax(inventory_[i], 0.0) * c.holding_cost)) +
                  total_cost_;
    observed_demand_[i] = outgoing;
    pipelines_[i].push_back(orders[i]);
    last_order_[i] = orders[i];
  }
  // Moves on only after the loop, since the orders and `d` above belong to the period being
  // closed.
  ++period_;
}

SubmitOutcome CascadeEngine::submit(const ConvergeMessage& message) {
  return state_.submit(message, CoordinationPattern::Cascade, instance_.stages,
                       ValueCheck::DuplicateBeforeInvalid, [this] { advance_model(); });
}

std::optional<double> engine_agent_value(const CascadeEngine& engine, std::string_view name) {
  return engine.local_value(name);
}

}  // namespace parlanx::korvo_mas::engines
