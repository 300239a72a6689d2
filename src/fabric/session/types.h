#pragma once
// The vocabulary every part of a session exchanges: the commands of a processing loop
// (SessionMessage), a session's configuration, what a session produces for the fabric and the
// application (SessionOutputBatch), and the channels between them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/session/error.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/oneshot.h"

namespace parlanx::fabric::session {

/// The capacities of the channels around a session.
inline constexpr std::size_t kSessionChannelCapacity = 256;
inline constexpr std::size_t kLayerChannelCapacity = 16;
inline constexpr std::size_t kAppNotifyCapacity = 128;
/// The backlog of results a session holds for an application that does not read them; past it
/// the session waits for room (AppChannel::send) before it acknowledges more.
inline constexpr std::size_t kAppChannelCapacity = 4096;

/// Hashes of names, over every part equality compares.
struct EncodedNameHash {
  std::size_t operator()(const proto::EncodedName& n) const;
};
struct NameHash {
  std::size_t operator()(const proto::Name& n) const;
};

/// North: from the fabric towards the application; South: from the application to the fabric.
enum class MessageDirection : std::uint8_t { North = 0, South = 1 };
std::string_view direction_name(MessageDirection d);

/// The outcome a session reports for one message handed to it.
using AckResult = SessionResult<void>;
using AckSender = rt::OneshotSender<AckResult>;
using AckReceiver = rt::OneshotReceiver<AckResult>;

/// SessionMessage: one command of a session's processing loop.
struct SessionMessage {
  struct OnMessage {
    proto::Message message;
    MessageDirection direction = MessageDirection::North;
    std::optional<AckSender> ack_tx;
  };
  struct MessageError {
    SessionError error;
  };
  struct TimerTimeout {
    std::uint32_t message_id = 0;
    proto::SessionMessageType message_type = proto::SessionMessageType::Unspecified;
    std::optional<proto::EncodedName> name;
    std::uint32_t timeouts = 0;
  };
  struct TimerFailure {
    std::uint32_t message_id = 0;
    proto::SessionMessageType message_type = proto::SessionMessageType::Unspecified;
    std::optional<proto::EncodedName> name;
    std::uint32_t timeouts = 0;
  };
  struct ParticipantDisconnected {
    std::optional<proto::Name> name;
  };
  struct StartDrain {
    rt::Duration grace_period{};
  };
  struct DeleteSession {
    std::uint32_t session_id = 0;
  };
  struct GetParticipantsList {
    rt::OneshotSender<std::vector<proto::Participant>> tx;
  };
  struct LeaveCleanup {};

  using Kind =
      std::variant<OnMessage, MessageError, TimerTimeout, TimerFailure, ParticipantDisconnected,
                   StartDrain, DeleteSession, GetParticipantsList, LeaveCleanup>;
  Kind kind;

  /// An OnMessage command, its message moved in once.
  SessionMessage(proto::Message&& message, MessageDirection direction,
                 std::optional<AckSender> ack_tx)
      : kind(std::in_place_type<OnMessage>, std::move(message), direction, std::move(ack_tx)) {}
  template <class T>
  SessionMessage(T&& k)  // NOLINT: converting
      requires(!std::is_same_v<std::remove_cvref_t<T>, SessionMessage> &&
               std::is_constructible_v<Kind, T&&>)
      : kind(std::forward<T>(k)) {}

  /// debug_text is the diagnostic rendering: the variant name and its fields by name. A
  /// message prints in its structural form, whose identity token reads <redacted>.
  std::string debug_text() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&kind);
  }
};

using CommandSender = rt::Sender<SessionMessage>;
using CommandReceiver = rt::Receiver<SessionMessage>;

/// An item of the session layer's channel: a command (DeleteSession) or an error to log.
using LayerItem = std::variant<SessionMessage, SessionError>;
using LayerSender = rt::Sender<LayerItem>;

/// What a session hands its application: a received message or an error.
using AppItem = std::expected<proto::Message, SessionError>;

/// AppChannel: the sending side of a session's application channel. push never waits: past
/// kAppChannelCapacity held items a result is dropped, and the next result that finds room is
/// preceded by one MessageLost carrying the session id, so the application learns of the loss
/// where it happened. send waits for room instead. Thread-safe; shared by the session and the
/// dispatch.
class AppChannel {
 public:
  AppChannel(rt::Sender<AppItem> tx, std::uint32_t session_id)
      : tx_(std::move(tx)), session_id_(session_id) {}
  /// push: false when the application's end is gone (the item is dropped) or the item was
  /// dropped for lack of room.
  bool push(AppItem item);
  /// send puts `item` on the channel, waiting for room (after the MessageLost a push still owes
  /// the application); false when the application's end is gone. Cancelled, it drops `item`.
  boost::asio::awaitable<bool> send(AppItem item);
  /// try_send puts `item` on the channel if there is room (after the MessageLost a push still
  /// owes); otherwise hands it back, Full or Closed.
  std::expected<void, rt::TrySendError<AppItem>> try_send(AppItem&& item);
  bool is_closed() const { return tx_.is_closed(); }
  std::size_t num_dropped() const;

 private:
  mutable std::mutex mu_;
  rt::Sender<AppItem> tx_;
  std::uint32_t session_id_;
  bool lost_pending_ = false;
  std::size_t dropped_ = 0;
};

/// make_app_channel: a bounded application channel of kAppChannelCapacity (or `capacity`).
std::pair<std::shared_ptr<AppChannel>, rt::Receiver<AppItem>> make_app_channel(
    std::uint32_t session_id, std::size_t capacity = kAppChannelCapacity);

/// SessionOutput: a message for the fabric (ToKova) or a result for the application (ToApp).
struct ToKova {
  proto::Message message;
};
struct ToApp {
  AppItem item;
};
using SessionOutput = std::variant<ToKova, ToApp>;

/// SessionOutputBatch: ordered outputs. Held on the heap, so that handing a batch on (out of a
/// role, through an awaitable, into the loop) moves no message.
using SessionOutputBatch = std::vector<SessionOutput>;

inline SessionOutputBatch kova_batch(proto::Message&& m) {
  SessionOutputBatch b;
  b.emplace_back(std::in_place_type<ToKova>, std::move(m));
  return b;
}
inline SessionOutputBatch kova_batch(const proto::Message& m) {
  return kova_batch(proto::Message(m));
}
inline SessionOutputBatch app_batch(AppItem&& item) {
  SessionOutputBatch b;
  b.emplace_back(std::in_place_type<ToApp>, std::move(item));
  return b;
}
/// append moves `more` after the items of `into`.
void append(SessionOutputBatch& into, SessionOutputBatch&& more);

/// Which halves of a session exist.
enum class SessionDirection : std::uint8_t {
  SendOnly = 0,
  ReceiveOnly = 1,
  Bidirectional = 2,
  Inactive = 3,
};

struct SessionMlsSettings {
  std::optional<std::uint64_t> max_seen_control_message_ids_size;
  std::uint32_t header_integrity_validation_percent = 100;
  bool operator==(const SessionMlsSettings&) const = default;
};

/// Bounds a join request's timer settings are clamped to: a peer cannot make a session resend
/// in a busy loop, nor keep a request alive for hours.
inline constexpr rt::Duration kMinJoinInterval = std::chrono::milliseconds(50);
inline constexpr rt::Duration kMaxJoinInterval = std::chrono::seconds(60);
inline constexpr std::uint32_t kMaxJoinRetries = 100;

struct SessionConfig {
  proto::SessionType session_type = proto::SessionType::Unspecified;
  std::optional<std::uint32_t> max_retries;
  std::optional<rt::Duration> interval;
  bool initiator = false;
  proto::MetadataMap metadata;
  std::optional<SessionMlsSettings> mls;
  /// discovery_retries: how often an invitation (discovery request) is sent again before its
  /// invitee is taken as absent, at `interval`; `max_retries` when unset. Only the initiator
  /// sends invitations, and the setting never leaves the session.
  std::optional<std::uint32_t> discovery_retries;

  /// from_join_request derives the configuration of a session a join request asks for: the
  /// timer settings (timeout milliseconds and retries, clamped to kMinJoinInterval ..
  /// kMaxJoinInterval and at most kMaxJoinRetries), and the MLS settings (a percent capped at
  /// 100; 0, the unset value, means 100). MessageError when the payload is no join request.
  static SessionResult<SessionConfig> from_join_request(proto::SessionType session_type,
                                                        const proto::CommandPayload& payload,
                                                        proto::MetadataMap metadata,
                                                        bool initiator);
  bool operator==(const SessionConfig&) const = default;
};

/// Control-message and heartbeat defaults.
inline constexpr rt::Duration kDefaultControlInterval = std::chrono::seconds(1);
inline constexpr std::uint32_t kDefaultControlRetries = 10;
/// The heartbeat of a group session (see kMissedHeartbeatsOffline).
inline constexpr rt::Duration kHeartbeatInterval = std::chrono::seconds(10);
/// The heartbeat of a point-to-point session: a caller waiting on a listener that vanished
/// without a word learns it within about 14 s (see kMinPeerSilence).
inline constexpr rt::Duration kPointToPointHeartbeatInterval = std::chrono::seconds(2);
/// heartbeat_interval: the heartbeat of a session of `type`.
constexpr rt::Duration heartbeat_interval(proto::SessionType type) {
  return type == proto::SessionType::PointToPoint ? kPointToPointHeartbeatInterval
                                                  : kHeartbeatInterval;
}
inline constexpr rt::Duration kDefaultGracePeriod = std::chrono::seconds(60);
inline constexpr std::uint64_t kDefaultReplayMemorySize = 1000;
/// Session ids above this are never used.
inline constexpr std::uint32_t kMaxSessionId = 4294966294u;

}  // namespace parlanx::fabric::session
