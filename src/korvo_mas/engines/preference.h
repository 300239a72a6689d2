#pragma once
// The preference engine: participants on a graph, each with a preferred value, updated every
// epoch by a simultaneous best response to the values their neighbours announced; progress is
// the distance of the current values from the exact fixed point of that update.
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

/// solve_preference_equilibrium solves (g·D + I − g·N)·x = c for x, where g = 2·beta, D holds
/// the neighbour counts and N counts each listing of a neighbour, by Gauss-Jordan elimination
/// with partial pivoting; fails with "singular preference Laplacian system" when a pivot's
/// magnitude is below 1e-15. Every value is then its own best response.
std::expected<std::vector<double>, common::MessageError> solve_preference_equilibrium(
    const std::vector<std::vector<std::size_t>>& neighbors, const std::vector<double>& preferences,
    double beta);

/// PreferenceInstance is the immutable model of a preference run.
class PreferenceInstance {
 public:
  /// line builds a path graph over `names` with preferences spread evenly from 0 to `span`;
  /// fewer than two names fail with "line needs n >= 2".
  static std::expected<PreferenceInstance, common::MessageError> line(
      const std::vector<std::string>& names, double span, double beta);

  /// create validates the lists and beta and solves for the equilibrium; the texts of its errors
  /// are the system's ("beta must be a positive finite number", ...).
  static std::expected<PreferenceInstance, common::MessageError> create(
      std::vector<std::string> participants, std::vector<std::vector<std::size_t>> neighbors,
      std::vector<double> preferences, double beta);

  const std::vector<std::string>& participants() const { return participants_; }
  const std::vector<std::vector<std::size_t>>& neighbors() const { return neighbors_; }
  const std::vector<double>& preferences() const { return preferences_; }
  const std::vector<double>& equilibrium() const { return equilibrium_; }
  double beta() const { return beta_; }

 private:
  PreferenceInstance() = default;

  std::vector<std::string> participants_;
  std::vector<std::vector<std::size_t>> neighbors_;
  std::vector<double> preferences_;
  std::vector<double> equilibrium_;
  double beta_ = 0.0;
};

/// The driver's parameters for the preference pattern.
inline constexpr double kPreferenceLineSpan = 8.0;
inline constexpr double kPreferenceLineBeta = 0.75;

class PreferenceEngine {
 public:
  PreferenceEngine(PreferenceInstance instance, std::uint64_t start_epoch);

  /// local_view is the text shown to `agent`: its value, preference, beta, degree and the
  /// current values of its neighbours; empty for a name that is not a participant.
  std::string local_view(std::string_view agent) const;
  /// local_value is the agent's current value, or nothing for a non-participant.
  std::optional<double> local_value(std::string_view agent) const;
  /// announcement builds the agent's kind-3 message with pattern code 0.
  ConvergeMessage announcement(std::string_view agent, std::uint64_t epoch, double value,
                               std::string_view message_id) const;
  /// submit judges the message and closes the epoch once every participant has announced.
  SubmitOutcome submit(const ConvergeMessage& message);

  /// distance_to_equilibrium is the Euclidean distance of the current values from the
  /// equilibrium; lower is better.
  double distance_to_equilibrium() const;

  const PreferenceInstance& instance() const { return instance_; }
  const std::vector<double>& current() const { return current_; }
  std::uint64_t epoch() const { return state_.epoch(); }
  const EngineCounters& counters() const { return state_.counters(); }

 private:
  std::optional<double> best_response(std::size_t i) const;
  // advance_model computes the next state once every participant has announced.
  void advance_model();

  PreferenceInstance instance_;
  std::vector<double> current_;
  ScalarEngineState state_;
};

/// engine_agent_value is the engine's current value for `name` (its `local_value`).
std::optional<double> engine_agent_value(const PreferenceEngine& engine, std::string_view name);

}  // namespace parlanx::korvo_mas::engines
