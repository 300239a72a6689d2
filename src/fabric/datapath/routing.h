#pragma once
// The vocabulary the datapath's routing decisions share: connection kinds, the sets of kinds a
// lookup may choose, where a subscription is carried, and what a change of the subscription
// table amounted to. Plain values: the pure plans (subscription_plan.h, publication_plan.h)
// include this and no asynchronous machinery.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fabric/config/enums.h"

namespace parlanx::fabric::datapath {

using ConnType = config::ConnType;

/// ConnKinds: which kinds of connection a lookup may choose, in the order Local, Remote, Peer,
/// Edge.
using ConnKinds = std::array<bool, 4>;
inline constexpr ConnKinds kAllKinds{true, true, true, true};

struct ForwardPeers {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct ExcludeConn {
    std::uint64_t conn = 0;
    bool operator==(const ExcludeConn&) const = default;
  };
  std::variant<All, ExcludeConn> kind;
  bool operator==(const ForwardPeers&) const = default;
};

struct ForwardTargets {
  std::optional<ForwardPeers> peers;
  std::optional<std::uint64_t> forward_conn;
  bool operator==(const ForwardTargets&) const = default;
  /// debug_text: "ForwardTargets { peers: Some(All), forward_conn: None }".
  std::string debug_text() const;
};

/// The result of a subscription table update.
struct SubscriptionUpdate {
  std::optional<std::uint64_t> forward_conn;
  bool first_or_last = false;
  bool from_peer = false;
};

}  // namespace parlanx::fabric::datapath
