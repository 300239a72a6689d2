#pragma once
// RpcChannel: the client end of KOVARPC. It names the far side of its calls (one peer, or a
// group of members) and owns one persistent session that the first call opens, later calls
// reuse, and the next call after its end opens again. Clones share the session.
//
// A call registers its fresh rpc-id in the session's PendingResponseTable, a sender task
// publishes the request and the end-of-stream markers, and the session's response dispatcher
// routes every reply to the call by its rpc-id. One deadline covers waiting for a call slot,
// set-up, sending and receiving. A call's reply queue is bounded: a caller that does not read its
// replies loses the call (ResourceExhausted), never the other calls' replies.
//
// A channel runs at most kMaxConcurrentCalls calls at once (the server's default cap per
// session); later calls wait on the client for a slot, in arrival order, each under its own
// deadline, and only past kMaxQueuedCalls waiting ones is a call refused (ResourceExhausted).
// When a point-to-point session loses its peer, every call on it fails with Unavailable and the
// session is closed; the next call opens a new one. So it goes too, for a channel over a given
// connection, when the application reports the link to its node under that connection lost;
// while it stays down, new calls fail at once. A call dropped before the server finished
// it tells the server (a cancel message), which stops the handler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/rpc/app.h"
#include "fabric/rpc/lib.h"
#include "fabric/rpc/pending_responses.h"
#include "rt/clock.h"

namespace parlanx::fabric::rpc {

/// The calls a channel runs at once, and the calls that may wait for one of those slots.
inline constexpr std::size_t kMaxConcurrentCalls = 64;
inline constexpr std::size_t kMaxQueuedCalls = 1024;

/// RpcResponseItem: one successful reply.
struct RpcResponseItem {
  proto::Name source;  // the replying member, id reset
  proto::Bytes payload;
};

/// What a call obtains from its channel.
struct AcquiredSession {
  std::shared_ptr<session::SessionController> session;
  std::shared_ptr<PendingResponseTable> pending;
  std::vector<proto::Name> members;  // ids reset
};

class RpcCallStream;

class RpcChannel {
 public:
  /// create: a point-to-point channel to `remote`. Does no I/O.
  static RpcChannel create(std::shared_ptr<RpcApp> app, proto::Name remote,
                           std::optional<std::uint64_t> connection_id);
  /// new_with_members: InvalidArgument "members must not be empty", or "P2P channel requires
  /// exactly one member" (the list's length, before duplicates collapse).
  static RpcResult<RpcChannel> new_with_members(std::shared_ptr<RpcApp> app,
                                                std::vector<proto::Name> members, bool is_group,
                                                std::optional<std::uint64_t> connection_id);

  /// streaming_call: the call's replies as a stream; nothing is sent before its first next().
  RpcCallStream streaming_call(std::string service, std::string method, proto::Bytes request,
                               std::optional<rt::Duration> timeout = std::nullopt,
                               std::optional<proto::MetadataMap> metadata = std::nullopt) const;
  /// unary_call: the first reply's payload; Internal "No response received" when the replies
  /// end without one.
  boost::asio::awaitable<RpcResult<proto::Bytes>> unary_call(
      std::string service, std::string method, proto::Bytes request,
      std::optional<rt::Duration> timeout = std::nullopt,
      std::optional<proto::MetadataMap> metadata = std::nullopt) const;

  /// acquire_session: the live persistent session, created (with its dispatcher, and for a
  /// group the members routed and invited) when there is none.
  boost::asio::awaitable<RpcResult<AcquiredSession>> acquire_session() const;

  const proto::Name& remote() const;
  bool is_group() const;
  /// num_tasks: the channel's running tasks (session creation, the response dispatcher,
  /// request senders and cancels of its calls).
  std::size_t num_tasks() const;

  struct State;

 private:
  explicit RpcChannel(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class RpcCallStream;
};

/// RpcCallStream: one call; next() yields replies, errors, then nullopt at the end. Dropping it
/// removes the call's entry (later replies are dropped); its sender task runs to its end unless
/// the channel goes first: the channel's tasks are stopped once no handle and no call holds it.
class RpcCallStream {
 public:
  RpcCallStream(RpcCallStream&&) noexcept;
  RpcCallStream& operator=(RpcCallStream&&) noexcept;
  ~RpcCallStream();
  boost::asio::awaitable<std::optional<RpcResult<RpcResponseItem>>> next();

  struct Call;

 private:
  friend class RpcChannel;
  explicit RpcCallStream(std::unique_ptr<Call> call);
  std::unique_ptr<Call> call_;
};

}  // namespace parlanx::fabric::rpc
