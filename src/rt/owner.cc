/*
 * Forwards a task to the Owner's scope or set.
 */
#include "rt/owner.h"

#include <utility>

namespace parlanx::rt {

void Owner::spawn(boost::asio::awaitable<void> task, std::string name) const {
  // Each constructor sets just one pointer, so a null scope_ means set_ is there.
  if (scope_)
    (void)scope_->spawn(std::move(task), std::move(name));
  else
    set_->spawn(std::move(task), std::move(name));
}

}  // namespace parlanx::rt
