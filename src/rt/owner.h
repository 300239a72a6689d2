#pragma once
// Owner: where code that starts a long-lived task for someone else (a server's main loop, a
// call's pumps, a link's relays) puts that task: the rt::TaskScope of the object it works for,
// or the rt::JoinSet of a coroutine or object that joins its tasks by hand. It refers to one of
// them and cannot be empty, so it is taken as a required parameter and never forgotten:
//
//   setup_server(config, routes, drain, scope_);   // the main loop is one of scope_'s tasks
//
// The scope or set must outlive the Owner and every copy of it.
//
// Which owner serves which case: an object that starts tasks and shuts down with a grace holds
// an rt::TaskScope; one coroutine (or an object that joins by hand, with no grace) that starts
// children and waits for them holds an rt::JoinSet itself; rt::adopt is only the runtime
// finishing what a dropped object leaves (its shutdown, say).
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/join_set.h"
#include "rt/task_scope.h"

namespace parlanx::rt {

class Owner {
 public:
  Owner(TaskScope& scope) : scope_(&scope) {}  // NOLINT(google-explicit-constructor)
  Owner(JoinSet& set) : set_(&set) {}          // NOLINT(google-explicit-constructor)

  /// spawn starts `task` in the scope or set, named `name` in failure reports. A scope whose
  /// grace is over refuses it (see TaskScope::spawn): `task` is destroyed without running.
  void spawn(boost::asio::awaitable<void> task, std::string name) const;

 private:
  TaskScope* scope_ = nullptr;
  JoinSet* set_ = nullptr;
};

}  // namespace parlanx::rt
