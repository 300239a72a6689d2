/*
 * Runs a shared-stock harvest model in epochs. Messages enter through `submit`, where the shared
 * `ScalarEngineState` judges them and calls `advance_model` once every agent has announced. That
 * step reads the engine's own extractions, stock and price, not the announced numbers, so
 * announcements only decide when an epoch closes.
 */
#include "korvo_mas/engines/resource.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace parlanx::korvo_mas::engines {

namespace {

// max(x, 0) where a NaN becomes 0.
double non_negative(double x) {
  // The NaN test has to come first: `std::max(NaN, 0.0)` compares false and would return the NaN.
  return std::isnan(x) ? 0.0 : std::max(x, 0.0);
}

}  // namespace

std::expected<ResourceInstance, common::MessageError> ResourceInstance::standard(
    const std::vector<std::string>& names) {
  if (names.size() < 2)
    return std::unexpected(common::MessageError{"resource needs at least two agents"});
  ResourceInstance out;
  out.agents = names;
  out.desired_extraction.reserve(names.size());
  // Indices 1, 4, 7 and so on want 2.5, so four names get 2.0, 2.5, 2.0, 2.0.
  for (std::size_t i = 0; i < names.size(); ++i)
    out.desired_extraction.push_back(i % 3 == 1 ? 2.5 : 2.0);
  return out;
}

// `extraction_` copies from the member `instance_`, not the moved-from parameter; this relies on
// `instance_` being declared first.
ResourceEngine::ResourceEngine(ResourceInstance instance, std::uint64_t start_epoch)
    : instance_(std::move(instance)),
      extraction_(instance_.desired_extraction),
      state_(start_epoch) {}

double ResourceEngine::next_extraction(std::size_t i) const {
  const double q = instance_.desired_extraction[i];
  const double e = extraction_[i];
  // With q = 2, e = 2 and a price of 0.5 the step gives (2 - 2 - 0.5) * 0.4 + 2 = 1.8.
  double step = (q - e - price_) * instance_.extraction_step + e;
  if (0.0 > step) step = 0.0;
  // The cap is the whole stock for each agent, not a share, so the joint harvest can still exceed
  // it; `advance_model` then floors the stock at 0.
  const double cap = std::fmax(stock_, 0.0);
  return std::fmin(step, cap);
}

std::string ResourceEngine::local_view(std::string_view agent) const {
  auto i = find_participant(instance_.agents, agent);
  if (!i) return {};
  return "agent=" + instance_.agents[*i] + "\nlast_e_i=" + format_fixed6(extraction_[*i]) +
         "\nR=" + format_fixed6(stock_) + "\nlambda=" + format_fixed6(price_) +
         "\nC_R=" + format_fixed6(0.25 * stock_);
}

std::optional<double> ResourceEngine::local_value(std::string_view agent) const {
  auto i = find_participant(instance_.agents, agent);
  if (!i) return std::nullopt;
  return extraction_[*i];
}

ConvergeMessage ResourceEngine::announcement(std::string_view agent, std::uint64_t epoch,
                                             double value, std::string_view message_id) const {
  return make_scalar_announcement(agent, epoch, value, message_id, CoordinationPattern::Resource);
}

void ResourceEngine::advance_model() {
  const std::size_t n = instance_.agents.size();
  // Every step is taken from the stock and price before this epoch.
  std::vector<double> next(n);
  for (std::size_t i = 0; i < n; ++i) next[i] = next_extraction(i);
  extraction_ = std::move(next);
  double harvest = -0.0;
  for (double e : extraction_) harvest = harvest + e;
  const double r = stock_;
  const double lambda = price_;
  // From a stock of 24 and a harvest of 6.5, growth is 0.2 * 24 * (1 - 24/30) = 0.96, leaving
  // 18.46; the price rises by (6.5 - 6) * 0.35 = 0.175, as the quota uses the stock before the
  // harvest.
  const double regrown = ((r / -30.0 + 1.0) * (0.2 * r) + r) - harvest;
  const double priced = (-0.25 * r + harvest) * instance_.price_step + lambda;
  stock_ = non_negative(regrown);
  price_ = non_negative(priced);
  if (stock_ < 1.0) ++collapses_;
}

SubmitOutcome ResourceEngine::submit(const ConvergeMessage& message) {
  return state_.submit(message, CoordinationPattern::Resource, instance_.agents,
                       ValueCheck::DuplicateBeforeInvalid, [this] { advance_model(); });
}

std::optional<double> engine_agent_value(const ResourceEngine& engine, std::string_view name) {
  return engine.local_value(name);
}

}  // namespace parlanx::korvo_mas::engines
