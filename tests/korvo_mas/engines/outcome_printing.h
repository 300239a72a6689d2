/*
 * Builds the expected results that engine tests compare with what submit returns, and prints both
 * sides when a comparison fails.
 */
#pragma once
// Readable GoogleTest output for engine outcomes.
#include <ostream>

#include "korvo_mas/engines/converge.h"

namespace parlanx::korvo_mas::engines {

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of SubmitOutcome.
inline void PrintTo(const SubmitOutcome& outcome, std::ostream* os) {
  *os << describe_outcome(outcome);
}

inline SubmitOutcome applied() {
  return SubmitOutcome{SubmitOutcome::Applied{}};
}
inline SubmitOutcome deferred(std::uint64_t current, std::uint64_t announced) {
  return SubmitOutcome{SubmitOutcome::Deferred{current, announced}};
}
inline SubmitOutcome finalized(std::uint64_t epoch, std::uint64_t updated,
                               std::uint64_t participants) {
  return SubmitOutcome{SubmitOutcome::Finalized{EpochReport{epoch, updated, participants}}};
}
template <class R>
SubmitOutcome rejected(R reason) {
  return SubmitOutcome{SubmitOutcome::Rejected{RejectReason{reason}}};
}

}  // namespace parlanx::korvo_mas::engines
