/*
 * Holds what the coordination engines share: building announcements, admitting messages by epoch
 * and turning outcomes into text. EngineCounters counts and refuses in one step, so an engine that
 * returns the result of reject or check_epoch must not count that refusal again. An empty optional
 * from check_epoch lets the message go on to the caller's remaining checks. The describe functions
 * visit the variants and change no state.
 */
#include "korvo_mas/engines/converge.h"

#include <type_traits>

namespace parlanx::korvo_mas::engines {

ConvergeMessage make_scalar_announcement(std::string_view agent, std::uint64_t epoch, double value,
                                         std::string_view message_id, CoordinationPattern pattern) {
  // The agent's name goes into both the claim and the body. Fields not set here keep their
  // defaults, so recognised stays false.
  ConvergeMessage m;
  m.claim.value = SenderClaim::Agent{std::string(agent)};
  m.message_id = std::string(message_id);
  m.epoch = epoch;
  m.kind = kScalarAnnouncementKind;
  m.body = std::string(agent);
  m.value = value;
  m.pattern = pattern_code(pattern);
  return m;
}

std::optional<EpochReport> SubmitOutcome::finalized() const {
  if (const auto* f = std::get_if<Finalized>(&value)) return f->report;
  return std::nullopt;
}

SubmitOutcome EngineCounters::reject(RejectReason reason) {
  ++rejected;
  return SubmitOutcome{SubmitOutcome::Rejected{reason}};
}

// A stale message raises two counters, stale here and rejected inside reject, while a deferred one
// raises only deferred. With epoch 4 open, a message of epoch 3 gives Rejected(Stale(4)) and one
// of epoch 5 gives Deferred(4, 5).
std::optional<SubmitOutcome> EngineCounters::check_epoch(std::uint64_t message_epoch,
                                                         std::uint64_t open_epoch) {
  if (message_epoch < open_epoch) {
    ++stale;
    return reject(RejectReason{RejectReason::Stale{open_epoch}});
  }
  if (message_epoch > open_epoch) {
    ++deferred;
    return SubmitOutcome{SubmitOutcome::Deferred{open_epoch, message_epoch}};
  }
  return std::nullopt;
}

namespace {

std::string describe_reason(const RejectReason& reason) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        // Each alternative needs its own branch: the chain has no closing return, so a new reason
        // must be added here too.
        if constexpr (std::is_same_v<R, RejectReason::Duplicate>) return "Duplicate";
        if constexpr (std::is_same_v<R, RejectReason::Stale>)
          return "Stale(" + std::to_string(r.current_epoch) + ")";
        if constexpr (std::is_same_v<R, RejectReason::AlreadyFinalized>)
          return "AlreadyFinalized(" + std::to_string(r.epoch) + ")";
        if constexpr (std::is_same_v<R, RejectReason::WrongPattern>) return "WrongPattern";
        if constexpr (std::is_same_v<R, RejectReason::Invalid>) return "Invalid";
        if constexpr (std::is_same_v<R, RejectReason::UnknownSender>) return "UnknownSender";
      },
      reason.value);
}

}  // namespace

std::string describe_outcome(const SubmitOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, SubmitOutcome::Applied>) return "Applied";
        if constexpr (std::is_same_v<O, SubmitOutcome::Deferred>)
          return "Deferred(" + std::to_string(o.current_epoch) + ", " +
                 std::to_string(o.announced_epoch) + ")";
        if constexpr (std::is_same_v<O, SubmitOutcome::Finalized>)
          return "Finalized(epoch=" + std::to_string(o.report.epoch) +
                 ", updated=" + std::to_string(o.report.updated) +
                 ", participants=" + std::to_string(o.report.participants) + ")";
        if constexpr (std::is_same_v<O, SubmitOutcome::Rejected>)
          return "Rejected(" + describe_reason(o.reason) + ")";
      },
      outcome.value);
}

}  // namespace parlanx::korvo_mas::engines
