/*
 * Models participants who each weigh a preference of their own against the values of their
 * neighbours. PreferenceInstance::create validates the graph and solves the linear system for the
 * equilibrium up front, so an instance it returns carries its target. PreferenceEngine starts from
 * the preferences, passes announcements to state_ and moves all values by one simultaneous best
 * response in advance_model. The equilibrium serves only to measure distance and does not steer
 * the updates.
 */
#include "korvo_mas/engines/preference.h"

#include <cassert>
#include <cmath>
#include <utility>

namespace parlanx::korvo_mas::engines {

namespace {

common::MessageError error(std::string text) {
  return common::MessageError{std::move(text)};
}

// Magnitudes ordered so that a NaN is larger than every number, as the pivot search needs.
bool magnitude_at_least(double candidate, double best) {
  // Accepting a NaN makes it the pivot, and it then passes the test against 1e-15 as well, so NaN
  // input spreads into the result and is not reported as a singular system.
  if (std::isnan(candidate)) return true;
  if (std::isnan(best)) return false;
  return candidate >= best;
}

}  // namespace

// Gauss-Jordan elimination with row pivoting. Neighbour indices must be below n, which create
// checks before calling. For two mutual neighbours with preferences 0 and 1 and beta 0.5, g is 1
// and the rows are [2, -1 | 0] and [-1, 2 | 1]; the solution is 1/3 and 2/3.
std::expected<std::vector<double>, common::MessageError> solve_preference_equilibrium(
    const std::vector<std::vector<std::size_t>>& neighbors, const std::vector<double>& preferences,
    double beta) {
  const std::size_t n = preferences.size();
  const double g = beta + beta;
  // The augmented matrix [A | c], with A = g·D + I − g·(adjacency, counted per listing).
  std::vector<std::vector<double>> m(n, std::vector<double>(n + 1, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    m[i][i] = g * static_cast<double>(neighbors[i].size()) + 1.0;
    // Subtracting once per listing matches the diagonal, which counts listings too: a neighbour
    // listed twice weighs double on both sides.
    for (std::size_t j : neighbors[i]) m[i][j] = m[i][j] - g;
    m[i][n] = preferences[i];
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t pivot = j;
    double best = std::fabs(m[j][j]);
    for (std::size_t k = j + 1; k < n; ++k) {
      const double mag = std::fabs(m[k][j]);
      if (magnitude_at_least(mag, best)) {
        pivot = k;
        best = mag;
      }
    }
    if (best < 1e-15) return std::unexpected(error("singular preference Laplacian system"));
    std::swap(m[pivot], m[j]);
    const double p = m[j][j];
    for (std::size_t k = j; k <= n; ++k) m[j][k] = m[j][k] / p;
    // Column j is cleared in the rows above as well as below, so no back substitution is needed
    // and the last column ends up holding the solution.
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      // The factor is copied first because the inner loop overwrites m[l][j] in its first step.
      const double w = m[l][j];
      for (std::size_t k = j; k <= n; ++k) m[l][k] = m[l][k] - m[j][k] * w;
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = m[i][n];
  return x;
}

std::expected<PreferenceInstance, common::MessageError> PreferenceInstance::line(
    const std::vector<std::string>& names, double span, double beta) {
  const std::size_t n = names.size();
  // A single name would make the divisor n - 1 zero.
  if (n < 2) return std::unexpected(error("line needs n >= 2"));
  std::vector<std::vector<std::size_t>> neighbors(n);
  std::vector<double> preferences(n);
  const double last = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    // Four names and a span of 6 give the preferences 0, 2, 4 and 6.
    preferences[i] = (static_cast<double>(i) * span) / last;
    if (i > 0) neighbors[i].push_back(i - 1);
    if (i + 1 < n) neighbors[i].push_back(i + 1);
  }
  return create(names, std::move(neighbors), std::move(preferences), beta);
}

std::expected<PreferenceInstance, common::MessageError> PreferenceInstance::create(
    std::vector<std::string> participants, std::vector<std::vector<std::size_t>> neighbors,
    std::vector<double> preferences, double beta) {
  const std::size_t n = participants.size();
  if (n == 0) return std::unexpected(error("preference instance needs at least one participant"));
  if (neighbors.size() != n || preferences.size() != n)
    return std::unexpected(
        error("participants, neighbors, and preferences must have the same length"));
  // Written as a negation so that a NaN, for which beta > 0.0 is false, is refused too.
  if (!(beta > 0.0) || !std::isfinite(beta))
    return std::unexpected(error("beta must be a positive finite number"));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j : neighbors[i])
      if (j >= n || j == i)
        return std::unexpected(
            error("invalid neighbor " + std::to_string(j) + " of node " + std::to_string(i)));
  auto equilibrium = solve_preference_equilibrium(neighbors, preferences, beta);
  if (!equilibrium) return std::unexpected(equilibrium.error());

  PreferenceInstance out;
  out.participants_ = std::move(participants);
  out.neighbors_ = std::move(neighbors);
  out.preferences_ = std::move(preferences);
  out.equilibrium_ = *std::move(equilibrium);
  out.beta_ = beta;
  return out;
}

// The starting values are read from instance_, not from the parameter, which has been moved from
// by then.
PreferenceEngine::PreferenceEngine(PreferenceInstance instance, std::uint64_t start_epoch)
    : instance_(std::move(instance)), current_(instance_.preferences()), state_(start_epoch) {}

// Shows the values of current_, which change only when advance_model runs, so announcements of the
// open epoch do not appear. An unknown agent gets an empty string.
std::string PreferenceEngine::local_view(std::string_view agent) const {
  const auto& names = instance_.participants();
  auto i = find_participant(names, agent);
  if (!i) return {};
  const auto& list = instance_.neighbors()[*i];
  std::string inbound;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k > 0) inbound += ',';
    inbound += names[list[k]] + "=" + format_fixed6(current_[list[k]]);
  }
  return "agent=" + names[*i] + "\nz_i=" + format_fixed6(current_[*i]) +
         "\nc_i=" + format_fixed6(instance_.preferences()[*i]) +
         "\nbeta=" + format_fixed6(instance_.beta()) + "\nd_i=" + std::to_string(list.size()) +
         "\ninbound=" + inbound;
}

std::optional<double> PreferenceEngine::local_value(std::string_view agent) const {
  auto i = find_participant(instance_.participants(), agent);
  if (!i) return std::nullopt;
  return current_[*i];
}

ConvergeMessage PreferenceEngine::announcement(std::string_view agent, std::uint64_t epoch,
                                               double value, std::string_view message_id) const {
  return make_scalar_announcement(agent, epoch, value, message_id, CoordinationPattern::Preference);
}

// Solves row i of the equilibrium system for its own value while the neighbours stay at their
// announced values, so the equilibrium is a fixed point of this step. With beta 0.5, preference 0
// and one neighbour announcing 1, the result is (1 * 1 + 0) / (1 + 1) = 0.5. Nothing is returned
// while a neighbour's announcement is missing.
std::optional<double> PreferenceEngine::best_response(std::size_t i) const {
  const double g = instance_.beta() + instance_.beta();
  const auto& list = instance_.neighbors()[i];
  const auto& inbox = state_.inbox();
  double s = 0.0;
  for (std::size_t j : list) {
    auto it = inbox.find(j);
    if (it == inbox.end()) return std::nullopt;
    s = s + it->second;
  }
  return (s * g + instance_.preferences()[i]) / (g * static_cast<double>(list.size()) + 1.0);
}

void PreferenceEngine::advance_model() {
  const std::size_t n = instance_.participants().size();
  // Every response is computed from the same inbox before any value is replaced, so no update
  // sees another update of the same epoch.
  std::vector<double> next(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = best_response(i);
    // A full inbox holds every neighbour; anything else is a broken invariant.
    assert(r.has_value() && "full announcement set implies a complete inbox");
    // Where assert is compiled out, a participant without a response keeps its old value.
    next[i] = r ? *r : current_[i];
  }
  current_ = std::move(next);
}

// The callback reads state_.inbox(), so the announcements of the closing epoch must still be there
// when it runs.
SubmitOutcome PreferenceEngine::submit(const ConvergeMessage& message) {
  return state_.submit(message, CoordinationPattern::Preference, instance_.participants(),
                       ValueCheck::InvalidBeforeDuplicate, [this] { advance_model(); });
}

// Euclidean distance over all participants. In the case of two neighbours with preferences 0 and 1
// and beta 0.5, the start lies 1/3 off on each side, which gives sqrt(2/9), about 0.471.
double PreferenceEngine::distance_to_equilibrium() const {
  const auto& x = instance_.equilibrium();
  double sum = 0.0;
  for (std::size_t i = 0; i < current_.size(); ++i) {
    const double d = current_[i] - x[i];
    sum = sum + d * d;
  }
  return std::sqrt(sum);
}

std::optional<double> engine_agent_value(const PreferenceEngine& engine, std::string_view name) {
  return engine.local_value(name);
}

}  // namespace parlanx::korvo_mas::engines
