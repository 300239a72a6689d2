#pragma once
// LinkStates: whether each client link of a service is up, as the datapath reports a link it
// dialled going down and coming back. The RPC channels of the service's applications watch the
// link they go over, so that their calls fail at once when it is lost instead of waiting for
// the session's heartbeat to give up on the peer.
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "rt/watch.h"

namespace parlanx::fabric::service {

class LinkStates {
 public:
  /// Told of each change of a link's state, after it (the link's connection id, up or not).
  using Observer = std::function<void(std::uint64_t conn, bool up)>;

  /// report: the link under `conn` is up (true) or lost (false); the observer is told when
  /// that is a change.
  void report(std::uint64_t conn, bool up);
  void set_observer(Observer observer);
  /// watch: the state of the link under `conn`; a link nothing was reported of counts as up.
  rt::WatchReceiver<bool> watch(std::uint64_t conn);

 private:
  rt::WatchSender<bool>& entry(std::uint64_t conn);  // under mu_

  std::mutex mu_;
  std::unordered_map<std::uint64_t, rt::WatchSender<bool>> links_;
  Observer observer_;
};

}  // namespace parlanx::fabric::service
