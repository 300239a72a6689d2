#pragma once
// The bookkeeping shared by the three scalar engines: the open epoch, the inbox of the epoch's
// announcements, the identifiers seen, the counters, and the acceptance checks every scalar
// engine applies to a message in the same order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvo_mas/engines/converge.h"

namespace parlanx::korvo_mas::engines {

/// find_participant gives the index of the first participant named exactly `name`.
std::optional<std::size_t> find_participant(std::span<const std::string> participants,
                                            std::string_view name);

/// How an engine judges an announced value that is not finite, or a second value for a
/// participant already in the inbox.
enum class ValueCheck {
  /// A non-finite value is Invalid first; only a finite second value is a Duplicate.
  InvalidBeforeDuplicate,
  /// A second value is a Duplicate whatever it is; a non-finite first value is Invalid.
  DuplicateBeforeInvalid,
};

class ScalarEngineState {
 public:
  explicit ScalarEngineState(std::uint64_t start_epoch) : epoch_(start_epoch) {}

  /// admit applies the acceptance checks to `message` for an engine of pattern `pattern` whose
  /// participants are `participants`. On acceptance it stores the value in the inbox, counts it
  /// as applied and returns the sender's participant index; otherwise it returns the Rejected or
  /// Deferred outcome, with its counters already updated.
  std::variant<std::size_t, SubmitOutcome> admit(const ConvergeMessage& message,
                                                 CoordinationPattern pattern,
                                                 std::span<const std::string> participants,
                                                 ValueCheck value_check);

  /// submit admits `message` and, once every participant has a value in the open epoch, lets
  /// `advance_model` compute the next state from the inbox, then closes the epoch: the inbox is
  /// emptied, the epoch advances and the report is {closed epoch, n, n}.
  template <class AdvanceModel>
  SubmitOutcome submit(const ConvergeMessage& message, CoordinationPattern pattern,
                       std::span<const std::string> participants, ValueCheck value_check,
                       AdvanceModel&& advance_model) {
    auto admitted = admit(message, pattern, participants, value_check);
    if (auto* outcome = std::get_if<SubmitOutcome>(&admitted)) return *outcome;
    if (inbox_.size() < participants.size()) return SubmitOutcome{SubmitOutcome::Applied{}};
    advance_model();
    return close_epoch(participants.size());
  }

  const std::map<std::size_t, double>& inbox() const { return inbox_; }
  std::uint64_t epoch() const { return epoch_; }
  const EngineCounters& counters() const { return counters_; }

 private:
  SubmitOutcome close_epoch(std::size_t n);

  std::uint64_t epoch_;
  std::map<std::size_t, double> inbox_;
  std::set<std::string> seen_ids_;
  EngineCounters counters_;
};

/// format_fixed6 prints a number in fixed notation with six digits after the point.
std::string format_fixed6(double value);

}  // namespace parlanx::korvo_mas::engines
