#pragma once
// The request side of a client call: its request and request end-of-stream marker handed to the
// session, the closing marker once both are through, and the one report the call hears of it.
// Also the cancel a dropped call sends. Not a public API: the channel's calls use it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/rpc/channel_state.h"

namespace parlanx::fabric::rpc::channel_internal {

/// SendOutcome: what a call learns of its request sender: nothing while the sender runs or once
/// it has sent everything, else the failure that ended it.
class SendOutcome {
 public:
  void fail(RpcError error);
  std::optional<RpcError> failure() const;

 private:
  mutable std::mutex mu_;
  std::optional<RpcError> failure_;
};

/// SendReport: the sender's one report to its call. A failure is recorded, then the call's
/// reply queue is ended, which wakes the call's wait for replies: the call needs no second wait
/// for its sender. A sender that goes without reporting (its task was stopped) reports that.
class SendReport {
 public:
  SendReport(std::shared_ptr<SendOutcome> outcome, std::shared_ptr<PendingResponseTable> pending,
             std::string rpc_id);
  SendReport(SendReport&& o) noexcept = default;
  SendReport(const SendReport&) = delete;
  ~SendReport();
  void report(RpcResult<void> result);

 private:
  std::shared_ptr<SendOutcome> outcome_;
  std::shared_ptr<PendingResponseTable> pending_;
  std::string rpc_id_;
};

/// send_request publishes a call's request and its request end-of-stream marker, at once where
/// the session's channel has room for them (the common case: no task), else through a task of
/// the channel that waits for room; their completions then lead to the closing marker. The
/// error: the session refused a message at once. Later failures go to `report`.
RpcResult<void> send_request(const std::shared_ptr<RpcChannel::State>& channel,
                             std::shared_ptr<session::SessionController> session,
                             proto::MetadataMap call, const std::string& service,
                             const std::string& method, const std::string& rpc_id,
                             proto::Bytes request, SendReport report);

/// send_cancel tells the server that the caller dropped call `rpc_id`.
boost::asio::awaitable<void> send_cancel(std::shared_ptr<session::SessionController> session,
                                         proto::Name destination, std::string rpc_id);

}  // namespace parlanx::fabric::rpc::channel_internal
