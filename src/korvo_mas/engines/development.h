#pragma once
// The development engine: the consensus state of the development pattern. It collects proposals
// (texts) and endorsements (votes) per epoch and closes an epoch as soon as enough distinct
// authors have proposed; the most endorsed proposal becomes the epoch's artifact.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "korvo_mas/engines/converge.h"

namespace parlanx::korvo_mas::engines {

class DevelopmentEngine {
 public:
  /// `participants` may propose (empty means anyone); `quorum` distinct authors close an epoch.
  DevelopmentEngine(std::set<std::string> participants, std::uint64_t quorum);

  /// submit takes a proposal (kind 7) or a vote (kind 5) of pattern code 3; every refusal is a
  /// Rejected or Deferred outcome.
  SubmitOutcome submit(const ConvergeMessage& message);

  /// discard_votes forgets the votes held for the open epoch: a new round of votes is counted
  /// on its own, so a voter whose vote fails does not keep one from an earlier round.
  void discard_votes() { votes_.clear(); }

  /// artifact is the text chosen when `epoch` was finalized, if it was.
  std::optional<std::string> artifact(std::uint64_t epoch) const;

  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t quorum() const { return quorum_; }
  const EngineCounters& counters() const { return counters_; }

 private:
  struct Proposal {
    std::string text;
    std::uint64_t endorsements = 0;
  };

  SubmitOutcome accept_proposal(const std::string& author, const std::string& text);
  SubmitOutcome accept_vote(const std::string& voter, const std::string& target);
  std::optional<EpochReport> try_finalize();

  EngineCounters counters_;
  std::uint64_t epoch_ = 0;
  std::set<std::string> participants_;
  std::uint64_t quorum_;
  std::set<std::string> seen_ids_;
  std::map<std::string, Proposal> proposals_;
  std::map<std::string, std::string> votes_;
  std::map<std::uint64_t, std::string> artifacts_;
};

/// apply_coordination_message hands one proposal or vote to the development engine and returns
/// its outcome (tag 2, Finalized, when the message closed the epoch).
SubmitOutcome apply_coordination_message(DevelopmentEngine& engine, ConvergeMessage message);

}  // namespace parlanx::korvo_mas::engines
