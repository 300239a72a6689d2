#pragma once
// CancellationToken: a shared "stop now" flag that tasks can wait on.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/flag_wait.h"

namespace parlanx::rt {

/// What CancellationToken::cancelled yields, so a select branch is told apart from the others.
struct Cancelled {};

/// Copies of a token share one state: cancelling any copy cancels them all. A child token is
/// cancelled when its parent is (at once if the parent already is); cancelling a child leaves
/// the parent and the child's siblings alone. Thread-safe.
class CancellationToken {
 public:
  CancellationToken();

  /// child makes a new token cancelled together with this one.
  CancellationToken child() const;
  /// cancel cancels this token and every descendant, waking all their waiters. Idempotent.
  void cancel() const;
  bool is_cancelled() const;
  /// cancelled completes once the token is cancelled (at once if it already is). It honours
  /// Asio per-operation cancellation.
  FlagWait<Cancelled> cancelled() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::rt
