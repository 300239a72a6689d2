#pragma once
// RpcSession: the server-side context of one call: everything that travels back to the caller
// goes through it, as responses and an end-of-stream marker, or as one error message. A send
// counts as complete once the session controller has reported every message of the reply.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/rpc/lib.h"
#include "fabric/session/session_controller.h"

namespace parlanx::fabric::rpc {

/// The most replies of one streaming call that wait for their completion at once.
inline constexpr std::size_t kReplyWindow = 64;

/// ResponseStream: the items of a streaming reply, in order; next() yields nullopt at the end.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual boost::asio::awaitable<std::optional<RpcResult<proto::Bytes>>> next() = 0;
};

struct RpcSession {
  std::shared_ptr<session::SessionController> session;
  std::string rpc_id;
  proto::Name requester;

  /// send_response_stream publishes each item as one response, pipelined: at most kReplyWindow
  /// completions are held, the oldest waited for before more items are taken, and the rest
  /// after the end-of-stream marker. An error item ends the reply with that error and nothing
  /// more is published for it.
  boost::asio::awaitable<RpcResult<void>> send_response_stream(ResponseStream& stream) const;
  /// send_unary_response: one response and the end-of-stream marker; an error result publishes
  /// nothing and is returned.
  boost::asio::awaitable<RpcResult<void>> send_unary_response(RpcResult<proto::Bytes> result) const;
  /// send_end_of_stream publishes the marker ("kovarpc-code" "0", "rpc-id", then `extra`
  /// written over them) to `requester` and returns its completion handle.
  boost::asio::awaitable<RpcResult<session::CompletionHandle>> send_end_of_stream(
      std::optional<proto::MetadataMap> extra = std::nullopt) const;
  /// send_error publishes one error message (code and message) to `requester` and waits for it.
  /// `queued`, when given, runs once the session has taken the message (or refused it), before
  /// the wait for its delivery.
  boost::asio::awaitable<RpcResult<void>> send_error(const RpcError& error,
                                                     std::function<void()> queued = {}) const;
};

}  // namespace parlanx::fabric::rpc
