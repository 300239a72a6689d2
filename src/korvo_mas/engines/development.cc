/*
 * Runs proposal rounds: submit screens a message by pattern, epoch and identifier, then stores it
 * as a vote or a proposal. Only an accepted proposal can close the epoch, because accept_vote does
 * not call try_finalize; votes therefore have to arrive before the proposal that completes the
 * quorum. Closing stores the winning text, empties both maps and opens the next epoch, while the
 * seen identifiers carry over from epoch to epoch.
 */
#include "korvo_mas/engines/development.h"

#include <utility>

namespace parlanx::korvo_mas::engines {

namespace {

constexpr std::string_view kLocalSender = "local";

}  // namespace

DevelopmentEngine::DevelopmentEngine(std::set<std::string> participants, std::uint64_t quorum)
    : participants_(std::move(participants)), quorum_(quorum) {}

SubmitOutcome DevelopmentEngine::submit(const ConvergeMessage& message) {
  auto& c = counters_;
  if (message.pattern != pattern_code(CoordinationPattern::Development))
    return c.reject(RejectReason{RejectReason::WrongPattern{}});
  // This test must come before check_epoch, which would report a closed epoch as Stale. After
  // epoch 0 closes, a late message for it gives AlreadyFinalized(0) instead of Stale(1).
  if (artifacts_.contains(message.epoch)) {
    ++c.stale;
    return c.reject(RejectReason{RejectReason::AlreadyFinalized{message.epoch}});
  }
  if (auto outcome = c.check_epoch(message.epoch, epoch_)) return *outcome;
  // The identifier is recorded only once the epoch matches, so a deferred message can be sent
  // again under the same identifier when its epoch opens. A proposal refused further down has
  // already used its identifier up.
  if (auto outcome = c.check_new_id(seen_ids_, message.message_id)) return *outcome;
  const auto* agent = std::get_if<SenderClaim::Agent>(&message.claim.value);
  if (message.kind == kDevelopmentProposalKind) {
    if (agent != nullptr) return accept_proposal(agent->name, message.body);
    if (std::holds_alternative<SenderClaim::Unclaimed>(message.claim.value))
      return accept_proposal(std::string(kLocalSender), message.body);
    return c.reject(RejectReason{RejectReason::UnknownSender{}});
  }
  if (message.kind == kDevelopmentVoteKind && message.recognised)
    return accept_vote(agent != nullptr ? agent->name : std::string(kLocalSender), message.body);
  // Unrecognised votes and other kinds are acknowledged without being stored.
  ++c.applied;
  return SubmitOutcome{SubmitOutcome::Applied{}};
}

SubmitOutcome DevelopmentEngine::accept_vote(const std::string& voter, const std::string& target) {
  votes_[voter] = target;
  ++counters_.applied;
  return SubmitOutcome{SubmitOutcome::Applied{}};
}

SubmitOutcome DevelopmentEngine::accept_proposal(const std::string& author,
                                                 const std::string& text) {
  if (!participants_.empty() && !participants_.contains(author))
    return counters_.reject(RejectReason{RejectReason::UnknownSender{}});
  // A second proposal by the same author replaces the first, so it does not bring the quorum any
  // closer.
  proposals_[author] = Proposal{text, 0};
  ++counters_.applied;
  if (auto report = try_finalize()) return SubmitOutcome{SubmitOutcome::Finalized{*report}};
  return SubmitOutcome{SubmitOutcome::Applied{}};
}

std::optional<EpochReport> DevelopmentEngine::try_finalize() {
  // The caller has just stored a proposal, so the map is not empty here even with a quorum of 0,
  // and begin() below can be dereferenced.
  if (proposals_.size() < quorum_) return std::nullopt;
  // Endorsements are tallied only now, so a vote may come before the proposal it names. Votes for
  // a name without a proposal are passed over.
  for (const auto& [voter, target] : votes_) {
    auto it = proposals_.find(target);
    if (it != proposals_.end()) ++it->second.endorsements;
  }
  // Most endorsements wins; on a tie the author that sorts last, which the ascending scan with
  // ">=" picks.
  auto winner = proposals_.begin();
  // With endorsements a=1, b=2 and c=2 the winner moves from a to b and then to c.
  for (auto it = proposals_.begin(); it != proposals_.end(); ++it)
    if (it->second.endorsements >= winner->second.endorsements) winner = it;
  // The text is copied before the map is cleared, since winner points into it, and before epoch_
  // moves on, since that is the key.
  artifacts_[epoch_] = winner->second.text;

  const std::uint64_t n = proposals_.size();
  proposals_.clear();
  votes_.clear();
  ++counters_.finalized;
  const std::uint64_t closed = epoch_;
  ++epoch_;
  return EpochReport{closed, n, n};
}

std::optional<std::string> DevelopmentEngine::artifact(std::uint64_t epoch) const {
  auto it = artifacts_.find(epoch);
  if (it == artifacts_.end()) return std::nullopt;
  return it->second;
}

SubmitOutcome apply_coordination_message(DevelopmentEngine& engine, ConvergeMessage message) {
  return engine.submit(message);
}

}  // namespace parlanx::korvo_mas::engines
