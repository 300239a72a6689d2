#pragma once
// The halt monitor of a CONVERGE run: the votes of the current round and the history of the
// pattern's metric, and the decision when the run halts and why.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlanx::korvo_mas::engines {

enum class VoteDecision : std::uint8_t { Continue = 0, Stop = 1 };

enum class HaltReason : std::uint8_t { MajorityStop, Plateau, PaperHorizon, Unmapped, NoSolution };

/// halt_reason_name is the printed name of a halt reason; "max-rounds" when there is none.
std::string_view halt_reason_name(std::optional<HaltReason> reason);

/// Observation is what `HaltMonitor::observe` reports for a metric.
struct Observation {
  double delta = 0.0;
  bool improved = false;
  bool operator==(const Observation&) const = default;
};

/// The patience the driver gives its monitor.
inline constexpr std::uint32_t kDefaultPatience = 3;

class HaltMonitor {
 public:
  /// A horizon or patience of 0 counts as 1.
  HaltMonitor(std::vector<std::string> agents, std::uint64_t horizon, bool lower_is_better,
              std::uint32_t patience);

  /// clear_votes forgets the votes of the round.
  void clear_votes() { votes_.clear(); }
  /// record_vote stores the vote of `name` for the round, replacing its earlier one; names that
  /// are not agents are ignored.
  void record_vote(std::string_view name, VoteDecision vote);
  /// majority_stop halts with MajorityStop when a strict majority of all agents voted Stop; it
  /// returns a reason already set unchanged.
  std::optional<HaltReason> majority_stop();
  /// observe records the metric of an epoch that just closed; it may set PaperHorizon (the
  /// horizon of observations is reached) or NoSolution (`patience` observations in a row without
  /// improvement).
  Observation observe(double metric);

  std::optional<HaltReason> halt() const { return halt_; }
  bool lower_is_better() const { return lower_is_better_; }
  std::uint64_t horizon() const { return horizon_; }
  std::uint32_t patience() const { return patience_; }
  std::uint32_t stagnant() const { return stagnant_; }
  std::uint64_t observed() const { return observed_; }

 private:
  std::vector<std::string> agents_;
  std::uint64_t horizon_;
  std::uint32_t patience_;
  bool lower_is_better_;
  std::optional<double> previous_;
  std::uint32_t stagnant_ = 0;
  std::uint64_t observed_ = 0;
  std::map<std::string, VoteDecision, std::less<>> votes_;
  std::optional<HaltReason> halt_;
};

/// parse_vote reads the first line that is a vote ("VOTE STOP...", "VOTE CONTINUE...", "STOP",
/// "CONTINUE", any ASCII case); nothing when no line is.
std::optional<VoteDecision> parse_vote(std::string_view reply);

/// parse_announced_value reads the number after "ANNOUNCE value=", "ANNOUNCE " or
/// "COMMIT proposal=" from the leading lines that carry one of these prefixes; the first finite
/// number wins, and the scan ends at the first line without such a prefix.
std::optional<double> parse_announced_value(std::string_view reply);

/// parse_decimal reads a whole token as a decimal floating-point number (optional sign, digits
/// with an optional point, optional exponent, or inf/infinity/nan in any case).
std::optional<double> parse_decimal(std::string_view token);

}  // namespace parlanx::korvo_mas::engines
