/*
 * Decides whether a scalar announcement counts towards the open epoch, and closes that epoch.
 * `admit` runs the checks in a fixed order and files an accepted value under its sender's index;
 * the `submit` template then compares the inbox size with the participant count and calls
 * `close_epoch` after the model has advanced.
 */
#include "korvo_mas/engines/scalar_engine.h"

#include <cmath>
#include <cstdio>

namespace parlanx::korvo_mas::engines {

std::optional<std::size_t> find_participant(std::span<const std::string> participants,
                                            std::string_view name) {
  for (std::size_t i = 0; i < participants.size(); ++i)
    if (participants[i] == name) return i;
  return std::nullopt;
}

namespace {

// A claim passes when it is absent, or when it names the participant whose index is `index`.
bool claim_matches(const SenderClaim& claim, std::span<const std::string> participants,
                   std::size_t index) {
  const std::string* name = nullptr;
  if (std::holds_alternative<SenderClaim::Unclaimed>(claim.value)) return true;
  if (const auto* a = std::get_if<SenderClaim::Agent>(&claim.value)) name = &a->name;
  if (const auto* a = std::get_if<SenderClaim::AgentText>(&claim.value)) name = &a->name;
  // A claim of any other kind carries no name to compare, so it fails.
  if (name == nullptr) return false;
  // An unknown name yields an empty optional, which never equals an index.
  return find_participant(participants, *name) == index;
}

}  // namespace

std::variant<std::size_t, SubmitOutcome> ScalarEngineState::admit(
    const ConvergeMessage& message, CoordinationPattern pattern,
    std::span<const std::string> participants, ValueCheck value_check) {
  auto& c = counters_;
  if (message.pattern != pattern_code(pattern))
    return c.reject(RejectReason{RejectReason::WrongPattern{}});
  // This runs before the identifier is recorded, so a message turned away here can be sent again
  // under the same identifier.
  if (auto outcome = c.check_epoch(message.epoch, epoch_)) return *outcome;
  // The identifier is remembered from here on, whatever the later checks decide.
  if (auto outcome = c.check_new_id(seen_ids_, message.message_id)) return *outcome;
  if (message.kind != kScalarAnnouncementKind)
    return c.reject(RejectReason{RejectReason::Invalid{}});
  auto index = find_participant(participants, message.body);
  if (!index || !claim_matches(message.claim, participants, *index))
    return c.reject(RejectReason{RejectReason::UnknownSender{}});

  const bool finite = std::isfinite(message.value);
  const bool present = inbox_.contains(*index);
  const bool invalid_first = value_check == ValueCheck::InvalidBeforeDuplicate;
  // A NaN from a participant already in the inbox is Invalid under `InvalidBeforeDuplicate`, but
  // falls through to Duplicate under `DuplicateBeforeInvalid`.
  if (!finite && (invalid_first || !present))
    return c.reject(RejectReason{RejectReason::Invalid{}});
  if (present) {
    ++c.duplicates;
    return c.reject(RejectReason{RejectReason::Duplicate{}});
  }
  // Keying by index keeps one entry per participant, which is what lets `submit` use the inbox
  // size as its completeness test.
  inbox_[*index] = message.value;
  ++c.applied;
  return *index;
}

SubmitOutcome ScalarEngineState::close_epoch(std::size_t n) {
  // `seen_ids_` is kept, so an identifier used in one epoch stays used in later ones.
  inbox_.clear();
  const std::uint64_t closed = epoch_;
  ++epoch_;
  ++counters_.finalized;
  return SubmitOutcome{SubmitOutcome::Finalized{EpochReport{closed, n, n}}};
}

std::string format_fixed6(double value) {
  // The longest finite double needs 317 characters here (sign, 309 digits, point, six decimals),
  // so the buffer cannot truncate it.
  char buf[512];
  int len = std::snprintf(buf, sizeof buf, "%.6f", value);
  return std::string(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
}

}  // namespace parlanx::korvo_mas::engines
