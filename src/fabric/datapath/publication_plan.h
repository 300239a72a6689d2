#pragma once
// Where a node sends a publication it received, decided from its header and the kind of the
// connection it came on, without touching the tables: to the one connection the header names
// (forward_to, no lookup), or to the subscribers of its destination that the subscription
// table finds among the kinds allowed: one of them (fanout 1) or all of them (any other
// fanout). A publication from a peer reaches other peers only when the node forwards between
// peers. Both of the processor's routing paths carry this plan out: the one that routes in
// place when every target has room, and the one that may wait.
#include <cstdint>
#include <optional>
#include <variant>

#include "fabric/datapath/routing.h"

namespace parlanx::fabric::datapath {

/// What the decision reads of a publication and of the connection it came on.
struct PublicationFacts {
  std::optional<std::uint64_t> forward_to;
  std::uint32_t fanout = 1;
  ConnType incoming_kind = ConnType::Local;
  /// The processor's setting: a publication from a peer may go to other peers.
  bool forward_between_peers = false;
};

struct PublicationPlan {
  /// To this connection only, whatever it subscribed to (even the one it came on).
  struct ForwardTo {
    std::uint64_t conn = 0;
  };
  /// To one subscriber of the destination among `kinds` (fanout 1).
  struct MatchOne {
    ConnKinds kinds{};
  };
  /// To every subscriber of the destination among `kinds`.
  struct MatchAll {
    ConnKinds kinds{};
  };
  std::variant<ForwardTo, MatchOne, MatchAll> route;
};

PublicationPlan plan_publication(const PublicationFacts& facts);

}  // namespace parlanx::fabric::datapath
