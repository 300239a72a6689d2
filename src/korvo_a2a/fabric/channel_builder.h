#pragma once
// A2AChannelBuilder: the A2A channel to a peer reached over the KOVA fabric. Such a peer has no
// URL: it is addressed by its fabric name and reached through the caller's own node, over an
// application already connected to that node. The built channel is an ordinary A2AChannel
// whose transport is the A2A client over one KOVARPC channel, so the access policy and the
// typed calls work on it as on the official bindings.
#include <cstdint>
#include <memory>
#include <optional>

#include "fabric/proto/messages.h"
#include "korvo_a2a/channel.h"
#include "rt/clock.h"

namespace parlanx::fabric::service {
class App;
}

namespace parlanx::korvo_a2a::fabric {

/// How often a command's invitation of the peer into a session is sent again, a second apart,
/// before the peer is taken as absent: a name nobody serves and a listener that does not admit
/// the caller both stay silent, and the caller learns so within about 5 s.
inline constexpr std::uint32_t kKovaInvitationRetries = 4;

struct A2AChannelBuilder {
  /// The local application on the fabric service, connected to the local node.
  std::shared_ptr<::parlanx::fabric::service::App> app;
  /// The peer agent's fabric name.
  ::parlanx::fabric::proto::Name remote;
  /// The connection the KOVARPC channel uses for the peer.
  std::optional<std::uint64_t> connection_id;
  A2aCallContext context;
  std::shared_ptr<const A2aAccessPolicy> policy;
  /// The deadline of each KOVARPC call of the channel; unset: the KOVARPC default.
  std::optional<rt::Duration> call_timeout;

  /// build makes the channel; it does no I/O and cannot fail. Its sessions invite the peer
  /// kKovaInvitationRetries times at most. Its calls run on whichever
  /// executor awaits them, the KOVARPC channel's own tasks on the application's runtime. Every
  /// call is first admitted by `policy`; SendMessage, GetTask, ListTasks, CancelTask and
  /// GetExtendedAgentCard are one KOVARPC call each, and close sends nothing.
  A2AChannel build() &&;
};

}  // namespace parlanx::korvo_a2a::fabric
