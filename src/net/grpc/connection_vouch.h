#pragma once
// ConnectionVouch: a call's word for the connection it came on. A service whose callers prove
// themselves on a call of their own (a completed handshake of the application's, for instance)
// vouches for the connection once one has; the server closes a connection that no call vouched
// for once it has sat with no open stream for a short time (ServerOptions::unvouched_idle),
// and leaves one vouched for to its usual limits.
#include <atomic>
#include <memory>

namespace parlanx::net::grpc {

class ConnectionVouch {
 public:
  /// A vouch for no connection: vouch() does nothing.
  ConnectionVouch() = default;
  explicit ConnectionVouch(std::shared_ptr<std::atomic<bool>> vouched)
      : vouched_(std::move(vouched)) {}

  /// vouch marks the connection as vouched for; from any thread, any number of times. It does
  /// not keep the connection alive.
  void vouch() const {
    if (vouched_) vouched_->store(true, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<bool>> vouched_;
};

}  // namespace parlanx::net::grpc
