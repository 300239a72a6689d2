// Where a publication goes, from its header and the kind of connection it came on: the one
// connection it names, or one or all subscribers of its destination among the kinds allowed.
#include <gtest/gtest.h>

#include <string>

#include "fabric/datapath/publication_plan.h"

namespace parlanx::fabric::datapath {
namespace {

// Flattens the variant route of a plan into a short string, so that a table of facts can be
// checked against plain text. Each row goes through plan_publication, then route_of, and the
// result is compared whole, so a wrong choice between one and all shows up as well as a wrong set
// of kinds.
std::string route_of(const PublicationPlan& plan) {
  if (const auto* to = std::get_if<PublicationPlan::ForwardTo>(&plan.route))
    return "to " + std::to_string(to->conn);
  const bool one = std::holds_alternative<PublicationPlan::MatchOne>(plan.route);
  // Past the ForwardTo return, a route that is not MatchOne must be MatchAll; any other
  // alternative would make std::get throw.
  const ConnKinds& kinds = one ? std::get<PublicationPlan::MatchOne>(plan.route).kinds
                               : std::get<PublicationPlan::MatchAll>(plan.route).kinds;
  std::string out = one ? "one of " : "all of ";
  // Letters follow the index order of ConnKinds, so a kind added there needs its letter here. With
  // the third flag unset, a MatchAll route reads "all of LRE".
  const char* names[] = {"L", "R", "P", "E"};
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i]) out += names[i];
  return out;
}

TEST(PublicationPlan, RouteByHeaderAndIncomingKind) {
  // Rows that give only three facts rely on the default of the fourth.
  const struct {
    const char* title;
    PublicationFacts facts;
    const char* want;
  } cases[] = {
      {"forward_to names the target: no lookup, fanout ignored", {7, 3, ConnType::Remote}, "to 7"},
      {"forward_to from a peer is kept too", {9, 1, ConnType::Peer, false}, "to 9"},
      {"fanout 1 from an application: one subscriber of any kind",
       {std::nullopt, 1, ConnType::Local},
       "one of LRPE"},
      {"fanout 0 is a fan-out to all", {std::nullopt, 0, ConnType::Remote}, "all of LRPE"},
      {"fanout 2 is a fan-out to all", {std::nullopt, 2, ConnType::Edge}, "all of LRPE"},
      {"from a peer, not forwarded between peers: no peer chosen",
       {std::nullopt, 1, ConnType::Peer, false},
       "one of LRE"},
      {"from a peer, forwarded between peers",
       {std::nullopt, 1, ConnType::Peer, true},
       "one of LRPE"},
      {"a fan-out from a peer, not forwarded between peers",
       {std::nullopt, 256, ConnType::Peer, false},
       "all of LRE"},
      {"forwarding between peers changes nothing for a publication from a remote",
       {std::nullopt, 1, ConnType::Remote, false},
       "one of LRPE"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the title tells which row failed.
    SCOPED_TRACE(c.title);
    EXPECT_EQ(route_of(plan_publication(c.facts)), c.want);
  }
}

}  // namespace
}  // namespace parlanx::fabric::datapath
