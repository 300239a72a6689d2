#pragma once
// SessionWrapper: the RPC layer's hold on one fabric session: the shared controller (sends go
// through it) and the receiving end of the session's delivery channel, owned by the one task
// that reads the session. ReceivedMessage is one delivery as the RPC layer sees it.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/rpc/lib.h"
#include "fabric/session/session_controller.h"
#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/drain.h"

namespace parlanx::fabric::rpc {

class RpcApp;

/// How often a reader waiting on a session looks whether its processing has ended.
inline constexpr rt::Duration kLivenessCheck = std::chrono::seconds(1);

struct ReceivedMessage {
  proto::Name source;
  proto::Bytes payload;
  proto::MetadataMap metadata;
};

/// is_end_of_stream: "kovarpc-code" present, reading as Ok, and an empty payload.
bool is_end_of_stream(const ReceivedMessage& m);

/// publish_on sends one application message on `session` to `destination` (payload type
/// "msg"); the completion handle once the controller took it, else Internal with the session
/// error's chain.
boost::asio::awaitable<RpcResult<session::CompletionHandle>> publish_on(
    const std::shared_ptr<session::SessionController>& session, const proto::Name& destination,
    proto::Bytes payload, proto::MetadataMap metadata);

class SessionWrapper {
 public:
  /// create takes over a new-session handle; nullopt when the controller is already gone (the
  /// handle's receiving end is released).
  static std::optional<SessionWrapper> create(session::AppSessionHandle handle);

  /// recv: the next delivery, or the session error that ended the wait (SessionClosed once the
  /// session has ended and what it delivered is taken; ReceiveTimeout when `timeout` passed
  /// first on `clock`).
  boost::asio::awaitable<session::SessionResult<ReceivedMessage>> recv(
      rt::Clock& clock, std::optional<rt::Duration> timeout = std::nullopt);

  /// recv_unless: what recv without a timeout yields, or nullopt once `stop` is set (at once
  /// when it already is, before anything queued). One wait covers the delivery, the session's
  /// end and `stop`, so a reader that must also watch a signal of its own needs no second race.
  boost::asio::awaitable<std::optional<session::SessionResult<ReceivedMessage>>> recv_unless(
      rt::Clock& clock, const rt::CancellationToken& stop);
  boost::asio::awaitable<std::optional<session::SessionResult<ReceivedMessage>>> recv_unless(
      rt::Clock& clock, const rt::DrainSignal& stop);

  /// try_recv: the next delivery (or the session error it carries) when one is queued already;
  /// nullopt otherwise, also once the session has ended (recv tells how).
  std::optional<session::SessionResult<ReceivedMessage>> try_recv();

  boost::asio::awaitable<RpcResult<session::CompletionHandle>> publish(
      const proto::Name& destination, proto::Bytes payload, proto::MetadataMap metadata) const {
    return publish_on(session_, destination, std::move(payload), std::move(metadata));
  }

  /// close asks the session layer to remove the session and waits for its end. A refused
  /// removal is logged and counts as success; a session that ends with an error gives Internal
  /// "Failed to delete session: {chain}".
  boost::asio::awaitable<RpcResult<void>> close(RpcApp& app) const;

  const std::shared_ptr<session::SessionController>& session() const { return session_; }
  std::uint32_t session_id() const { return session_->session_id(); }

 private:
  SessionWrapper(std::shared_ptr<session::SessionController> s, rt::Receiver<session::AppItem> rx)
      : session_(std::move(s)), rx_(std::move(rx)) {}
  /// next_item waits for the next item and hands it to `take`, whose result it yields.
  template <class Flag, class Take>
  auto next_item(rt::Clock& clock, const Flag* stop, Take take)
      -> boost::asio::awaitable<std::optional<decltype(take(std::declval<session::AppItem&&>()))>>;

  std::shared_ptr<session::SessionController> session_;
  rt::Receiver<session::AppItem> rx_;
};

}  // namespace parlanx::fabric::rpc
