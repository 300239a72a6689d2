#pragma once
// The contract between the CONVERGE drivers and the coordination engines: the message an engine
// accepts, the outcome of submitting it, the report of a closed epoch and the engine counters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvo_mas/pattern.h"

namespace parlanx::korvo_mas::engines {

/// Message kinds understood by the engines.
inline constexpr std::uint8_t kScalarAnnouncementKind = 3;
inline constexpr std::uint8_t kDevelopmentVoteKind = 5;
inline constexpr std::uint8_t kDevelopmentProposalKind = 7;

/// pattern_code is the numeric code of a pattern as carried in `ConvergeMessage::pattern`.
constexpr std::uint8_t pattern_code(CoordinationPattern pattern) {
  return static_cast<std::uint8_t>(pattern);
}

/// SenderClaim says whom a message claims to come from. The scalar engines accept only
/// `Unclaimed`, `Agent` and `AgentText`; `Node` and `Did` are claim forms of other senders that
/// they always refuse.
struct SenderClaim {
  struct Unclaimed {
    bool operator==(const Unclaimed&) const = default;
  };
  struct Agent {
    std::string name;
    bool operator==(const Agent&) const = default;
  };
  struct AgentText {
    std::string name;
    bool operator==(const AgentText&) const = default;
  };
  struct Node {
    std::string id;
    bool operator==(const Node&) const = default;
  };
  struct Did {
    std::string did;
    bool operator==(const Did&) const = default;
  };
  std::variant<Unclaimed, Agent, AgentText, Node, Did> value;
  bool operator==(const SenderClaim&) const = default;
};

/// ConvergeMessage is one message to an engine: a scalar announcement (kind 3), or a development
/// vote (kind 5) or proposal (kind 7).
struct ConvergeMessage {
  SenderClaim claim;
  std::string message_id;
  /// Never set by the program and never read by an engine; kept so the record is complete.
  std::optional<std::string> in_reply_to;
  std::uint64_t epoch = 0;
  std::uint8_t kind = 0;
  /// Development votes only: whether the vote names a proposal author of the round.
  bool recognised = false;
  /// Kind 3: the sender's name; kind 5: the vote's target; kind 7: the proposed text.
  std::string body;
  /// Kind 3 only: the announced number.
  double value = 0.0;
  /// `CoordinationPattern` code of the engine the message is meant for.
  std::uint8_t pattern = 0;
};

/// make_scalar_announcement builds the kind-3 announcement of `agent` for `epoch`, claimed by the
/// agent and carrying `value`, for the engine of `pattern`.
ConvergeMessage make_scalar_announcement(std::string_view agent, std::uint64_t epoch, double value,
                                         std::string_view message_id, CoordinationPattern pattern);

/// EpochReport describes an epoch that an engine closed.
struct EpochReport {
  std::uint64_t epoch = 0;         // the epoch that was closed
  std::uint64_t updated = 0;       // participant values recomputed (proposals, for development)
  std::uint64_t participants = 0;  // participants of the epoch
  bool operator==(const EpochReport&) const = default;
};

/// RejectReason tells why an engine refused a message; `code()` gives its number (0 to 5).
struct RejectReason {
  struct Duplicate {
    bool operator==(const Duplicate&) const = default;
  };
  struct Stale {
    std::uint64_t current_epoch = 0;
    bool operator==(const Stale&) const = default;
  };
  /// Development engine only: the message's epoch already has an artifact.
  struct AlreadyFinalized {
    std::uint64_t epoch = 0;
    bool operator==(const AlreadyFinalized&) const = default;
  };
  struct WrongPattern {
    bool operator==(const WrongPattern&) const = default;
  };
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };
  struct UnknownSender {
    bool operator==(const UnknownSender&) const = default;
  };
  std::variant<Duplicate, Stale, AlreadyFinalized, WrongPattern, Invalid, UnknownSender> value;

  std::uint8_t code() const { return static_cast<std::uint8_t>(value.index()); }
  bool operator==(const RejectReason&) const = default;
};

/// SubmitOutcome is the result of handing a message to an engine; `tag()` gives its number:
/// 0 Applied, 1 Deferred, 2 Finalized, 3 Rejected.
struct SubmitOutcome {
  /// The value was stored; the epoch is still open.
  struct Applied {
    bool operator==(const Applied&) const = default;
  };
  /// The message belongs to a later epoch; it was dropped, not queued.
  struct Deferred {
    std::uint64_t current_epoch = 0;
    std::uint64_t announced_epoch = 0;
    bool operator==(const Deferred&) const = default;
  };
  /// The message completed the epoch and the engine closed it.
  struct Finalized {
    EpochReport report;
    bool operator==(const Finalized&) const = default;
  };
  struct Rejected {
    RejectReason reason;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Applied, Deferred, Finalized, Rejected> value;

  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  /// finalized gives the report when the outcome is `Finalized`.
  std::optional<EpochReport> finalized() const;
  bool operator==(const SubmitOutcome&) const = default;
};

/// describe_outcome renders an outcome for diagnostics ("Applied", "Deferred(3, 5)",
/// "Finalized(epoch=0, updated=2, participants=2)", "Rejected(Stale(4))").
std::string describe_outcome(const SubmitOutcome& outcome);

/// EngineCounters are the six counters every engine keeps, all starting at 0.
struct EngineCounters {
  std::uint64_t applied = 0;
  std::uint64_t rejected = 0;
  std::uint64_t deferred = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t stale = 0;
  std::uint64_t finalized = 0;  // epochs closed
  bool operator==(const EngineCounters&) const = default;

  /// reject counts a refusal and returns it as an outcome.
  SubmitOutcome reject(RejectReason reason);
  /// check_epoch refuses a message of an earlier epoch than `open_epoch` as Stale and defers one
  /// of a later epoch, counting either; nothing for a message of the open epoch.
  std::optional<SubmitOutcome> check_epoch(std::uint64_t message_epoch, std::uint64_t open_epoch);
  /// check_new_id records `message_id` in `seen_ids`; an identifier seen before is a Duplicate.
  template <class IdSet>
  std::optional<SubmitOutcome> check_new_id(IdSet& seen_ids, const std::string& message_id) {
    if (seen_ids.insert(message_id).second) return std::nullopt;
    ++duplicates;
    return reject(RejectReason{RejectReason::Duplicate{}});
  }
};

}  // namespace parlanx::korvo_mas::engines
