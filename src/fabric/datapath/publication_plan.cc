/*
 * Picks a publication's route from its facts alone: a named connection wins over fanout and kinds.
 */
#include "fabric/datapath/publication_plan.h"

namespace parlanx::fabric::datapath {

PublicationPlan plan_publication(const PublicationFacts& facts) {
  if (facts.forward_to) return PublicationPlan{PublicationPlan::ForwardTo{*facts.forward_to}};
  ConnKinds kinds = kAllKinds;
  // Slot 2 stands for peers; other incoming kinds leave it unchanged.
  if (facts.incoming_kind == ConnType::Peer) kinds[2] = facts.forward_between_peers;
  if (facts.fanout == 1) return PublicationPlan{PublicationPlan::MatchOne{kinds}};
  // Fanout 0 also lands here, as does 2.
  return PublicationPlan{PublicationPlan::MatchAll{kinds}};
}

}  // namespace parlanx::fabric::datapath
