#include "fabric/service/link_states.h"

namespace parlanx::fabric::service {

rt::WatchSender<bool>& LinkStates::entry(std::uint64_t conn) {
  auto it = links_.find(conn);
  if (it == links_.end()) it = links_.emplace(conn, rt::WatchSender<bool>(true)).first;
  return it->second;
}

void LinkStates::report(std::uint64_t conn, bool up) {
  rt::WatchSender<bool>* link;
  Observer observer;
  {
    std::lock_guard lock(mu_);
    link = &entry(conn);  // entries stay where they are: none is ever erased
    observer = observer_;
  }
  // Outside the lock: a woken watcher may ask for another watch at once.
  if (link->get() == up) return;
  link->send(up);
  if (observer) observer(conn, up);
}

void LinkStates::set_observer(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

rt::WatchReceiver<bool> LinkStates::watch(std::uint64_t conn) {
  std::lock_guard lock(mu_);
  return entry(conn).subscribe();
}

}  // namespace parlanx::fabric::service
