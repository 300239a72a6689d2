#pragma once
// ConnectionVouch: a call's word for the connection it came on. A service whose callers prove
// themselves on a call of their own (a completed handshake of the application's, for instance)
// vouches for the connection once one has; the server closes a connection that no call vouched
// for once it has sat with no open stream for a short time (ServerOptions::unvouched_idle), may
// close it sooner to make room for a newcomer when descriptors run short, and leaves one
// vouched for to its usual limits.
#include <atomic>
#include <functional>
#include <memory>

namespace parlanx::net::grpc {

class ConnectionVouch {
 public:
  /// What the copies of a connection's vouch share: whether a call has vouched, and what the
  /// server does at the first vouch (set before any call runs).
  struct State {
    std::atomic<bool> vouched{false};
    std::function<void()> on_first_vouch;
  };

  /// A vouch for no connection: vouch() does nothing.
  ConnectionVouch() = default;
  explicit ConnectionVouch(std::shared_ptr<State> state) : state_(std::move(state)) {}

  /// vouch marks the connection as vouched for; from any thread, any number of times. It does
  /// not keep the connection alive.
  void vouch() const {
    if (!state_ || state_->vouched.exchange(true, std::memory_order_acq_rel)) return;
    if (state_->on_first_vouch) state_->on_first_vouch();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::net::grpc
