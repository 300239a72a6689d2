#pragma once
// SessionController: the shared handle of one session, kept in the session layer's table and
// held by whoever publishes on the session. Everything reaches the session's processing loop
// through its bounded command channel; the controller adds the operations around it: publish
// (layered down to enqueue_message), routes and subscriptions with their acknowledgement waits,
// and close. Dropping the last handle cancels the loop.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/proto/messages.h"
#include "fabric/session/error.h"
#include "fabric/session/subscription_manager.h"
#include "fabric/session/types.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/oneshot.h"

namespace parlanx::fabric::session {

/// TaskDone: held by a task; done() at its normal end. Dropped without done(), the waiting
/// side learns that the task was cancelled or failed.
class TaskDone {
 public:
  explicit TaskDone(rt::OneshotSender<bool> tx) : tx_(std::move(tx)) {}
  void done() { (void)tx_.send(true); }

 private:
  rt::OneshotSender<bool> tx_;
};

/// TaskHandle: waits for the end of one task.
class TaskHandle {
 public:
  static std::pair<TaskDone, TaskHandle> make();
  /// wait: success at a normal end; AckReception "Join handle error: task was cancelled" when
  /// the task was dropped before its end.
  boost::asio::awaitable<SessionResult<void>> wait();
  /// on_done: wait's result handed to `done` as rt::OneshotReceiver::on_ready hands a value.
  template <class F>
  void on_done(F done) && {
    std::move(rx_).on_ready([done = std::move(done)](std::optional<bool> got) mutable {
      if (!got)
        done(SessionResult<void>(
            std::unexpected(SessionError::AckReception{"Join handle error: task was cancelled"})));
      else
        done(SessionResult<void>{});
    });
  }

 private:
  explicit TaskHandle(rt::OneshotReceiver<bool> rx) : rx_(std::move(rx)) {}
  rt::OneshotReceiver<bool> rx_;
};

/// CompletionHandle: how a caller learns that work handed to a session has run its course.
class CompletionHandle {
 public:
  explicit CompletionHandle(AckReceiver ack) : kind_(std::move(ack)) {}
  explicit CompletionHandle(TaskHandle task) : kind_(std::move(task)) {}
  /// wait: the session's answer (AckReception "channel closed" when it dropped the sender
  /// unanswered), or the task's end.
  boost::asio::awaitable<SessionResult<void>> wait();
  /// on_done gives up the handle and hands wait's result to `done` without a coroutine: at once
  /// when it is in, otherwise on the thread of the session (or task) that reports it, as it does
  /// so. `done` must neither block nor wait.
  template <class F>
  void on_done(F done) && {
    if (auto* task = std::get_if<TaskHandle>(&kind_)) {
      std::move(*task).on_done(std::move(done));
      return;
    }
    std::move(std::get<AckReceiver>(kind_))
        .on_ready([done = std::move(done)](std::optional<AckResult> got) mutable {
          if (!got)
            done(
                SessionResult<void>(std::unexpected(SessionError::AckReception{"channel closed"})));
          else
            done(std::move(*got));
        });
  }
  bool is_task() const { return std::holds_alternative<TaskHandle>(kind_); }

 private:
  std::variant<AckReceiver, TaskHandle> kind_;
};

/// SessionRoutes: a session's routes and subscriptions on connections, and the subscription ids
/// that let it withdraw them. Used from the session's processing task.
class SessionRoutes {
 public:
  SessionRoutes(proto::Name source, SubscriptionManager manager, rt::Clock& clock)
      : source_(std::move(source)), manager_(std::move(manager)), clock_(clock) {}

  boost::asio::awaitable<SessionResult<void>> add_route(const proto::Name& name,
                                                        std::uint64_t conn);
  boost::asio::awaitable<SessionResult<void>> delete_route(const proto::Name& name,
                                                           std::uint64_t conn);
  boost::asio::awaitable<SessionResult<void>> add_subscription(const proto::Name& name,
                                                               std::uint64_t conn);
  boost::asio::awaitable<SessionResult<void>> delete_subscription(const proto::Name& name,
                                                                  std::uint64_t conn);
  boost::asio::awaitable<SessionResult<void>> wait_for_subscription_ack(AckWaiter waiter);
  std::optional<std::uint64_t> subscription_id(const proto::Name& name, bool subscription,
                                               std::uint64_t conn) const;
  const SubscriptionManager& manager() const { return manager_; }

 private:
  using Key = std::tuple<proto::Name, bool, std::uint64_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return NameHash{}(std::get<0>(k)) * 31 + std::get<1>(k) * 7 + std::get<2>(k);
    }
  };
  std::optional<std::uint64_t> take(const Key& k);
  void put(Key k, std::uint64_t id);

  proto::Name source_;
  SubscriptionManager manager_;
  rt::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<Key, std::uint64_t, KeyHash> ids_;
};

/// OutgoingMessage: a command built for a session's processing loop and not yet queued, with
/// the receiving end of the completion that the session will report for it.
struct OutgoingMessage {
  std::unique_ptr<SessionMessage> command;
  AckReceiver ack;
};

/// What a SessionController is made of.
struct ControllerParts {
  proto::Name source;
  proto::Name destination;
  proto::Name control;
  SessionConfig config;
  std::uint32_t session_id = 0;
  CommandSender tx_session;
  rt::CancellationToken token;
  std::shared_ptr<AppChannel> app;
  std::shared_ptr<SessionRoutes> routes;
};

class SessionController {
 public:
  explicit SessionController(ControllerParts parts);
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  /// set_task gives the controller the handle of its processing task (once, at build).
  void set_task(TaskHandle task);

  const proto::Name& source() const { return p_.source; }
  const proto::Name& destination() const { return p_.destination; }
  const proto::Name& control() const { return p_.control; }
  const SessionConfig& config() const { return p_.config; }
  proto::SessionType session_type() const { return p_.config.session_type; }
  std::uint32_t session_id() const { return p_.session_id; }
  proto::MetadataMap metadata() const { return p_.config.metadata; }
  const CommandSender& tx_session() const { return p_.tx_session; }
  const rt::CancellationToken& token() const { return p_.token; }
  const std::shared_ptr<AppChannel>& app_channel() const { return p_.app; }
  SessionRoutes& routes() const { return *p_.routes; }

  /// publish sends application data to `destination`: payload type "msg" unless given,
  /// default header flags, session message type Msg, a random message id.
  boost::asio::awaitable<SessionResult<CompletionHandle>> publish(
      const proto::Name& destination, proto::Bytes payload,
      std::optional<std::string> payload_type = std::nullopt,
      std::optional<proto::MetadataMap> metadata = std::nullopt) const;
  boost::asio::awaitable<SessionResult<CompletionHandle>> publish_with_flags(
      const proto::Name& destination, proto::KovaHeaderFlags flags, proto::Bytes payload,
      std::optional<std::string> payload_type, std::optional<proto::MetadataMap> metadata) const;
  /// prepare_publish builds what publish would queue, without queueing it: queue it with
  /// try_queue, or with queue where it may wait for room.
  OutgoingMessage prepare_publish(const proto::Name& destination, proto::Bytes payload,
                                  std::optional<std::string> payload_type,
                                  std::optional<proto::MetadataMap> metadata) const;
  /// try_queue queues `message` if the session's channel has room: its completion handle, or
  /// SessionControllerSendFailed once the loop has ended. nullopt when the channel is full:
  /// `message` is left as it was.
  std::optional<SessionResult<CompletionHandle>> try_queue(OutgoingMessage& message) const;
  /// queue queues `message`, waiting for room.
  boost::asio::awaitable<SessionResult<CompletionHandle>> queue(OutgoingMessage message) const;
  boost::asio::awaitable<SessionResult<CompletionHandle>> publish_message(
      proto::Message message) const;
  boost::asio::awaitable<SessionResult<CompletionHandle>> send_with_ack(
      proto::Message message) const;
  /// enqueue_message queues OnMessage, waiting for room; SessionControllerSendFailed once the
  /// loop has ended.
  boost::asio::awaitable<SessionResult<void>> enqueue_message(std::optional<AckSender> ack,
                                                              proto::Message message,
                                                              MessageDirection direction) const;
  /// on_message: enqueue_message without an acknowledgement.
  boost::asio::awaitable<SessionResult<void>> on_message(proto::Message message,
                                                         MessageDirection direction) const {
    return enqueue_message(std::nullopt, std::move(message), direction);
  }
  /// try_enqueue_message queues without waiting: SessionControllerSendFailed when the channel
  /// is full or closed (the message is dropped).
  SessionResult<void> try_enqueue_message(proto::Message&& message,
                                          MessageDirection direction) const;

  /// count_dropped_notice counts one error notice from the fabric that found the session's
  /// channel full and was dropped: the number dropped so far.
  std::uint64_t count_dropped_notice() const { return dropped_notices_.fetch_add(1) + 1; }

  /// close cancels the processing loop and hands out its task handle, once
  /// (SessionAlreadyClosed after).
  SessionResult<CompletionHandle> close();

  boost::asio::awaitable<SessionResult<void>> add_route(const proto::Name& n,
                                                        std::uint64_t c) const {
    return p_.routes->add_route(n, c);
  }
  boost::asio::awaitable<SessionResult<void>> delete_route(const proto::Name& n,
                                                           std::uint64_t c) const {
    return p_.routes->delete_route(n, c);
  }
  boost::asio::awaitable<SessionResult<void>> add_subscription(const proto::Name& n,
                                                               std::uint64_t c) const {
    return p_.routes->add_subscription(n, c);
  }
  boost::asio::awaitable<SessionResult<void>> delete_subscription(const proto::Name& n,
                                                                  std::uint64_t c) const {
    return p_.routes->delete_subscription(n, c);
  }

 private:
  /// send_boxed queues the message as an OnMessage with an acknowledgement once awaited. The
  /// command waits in a box meanwhile: a message handed to a coroutine by value is moved twice
  /// (into the parameter, then into the frame), a box not at all.
  boost::asio::awaitable<SessionResult<CompletionHandle>> send_boxed(
      proto::Message&& message) const;
  boost::asio::awaitable<SessionResult<CompletionHandle>> send_command(
      std::unique_ptr<SessionMessage> command, AckReceiver ack) const;

  ControllerParts p_;
  mutable CommandSender tx_;
  mutable std::atomic<std::uint64_t> dropped_notices_{0};
  std::mutex task_mu_;
  std::optional<TaskHandle> task_;
};

/// AppSessionHandle: what the application holds for one session.
struct AppSessionHandle {
  std::weak_ptr<SessionController> controller;
  rt::Receiver<AppItem> rx;
  /// session_id: the controller's id while it exists, 0 after.
  std::uint32_t session_id() const;
};

/// build_discovery_request: a DiscoveryRequest from the session's name to `destination`, with
/// the session's type and id and a random message id.
SessionResult<proto::Message> build_discovery_request(const SessionController& controller,
                                                      const proto::Name& destination);
/// build_discovery_reply answers `request` over the connection it came in on: source the
/// request's destination with `local`'s id, destination the request's source, the request's
/// message id.
proto::MessageResult<proto::Message> build_discovery_reply(const proto::Message& request,
                                                           const proto::Name& local,
                                                           std::uint32_t session_id,
                                                           proto::SessionType session_type);

/// A participant table keyed by name.
using ParticipantTable = std::unordered_map<proto::Name, proto::Participant, NameHash>;
/// mark_participant_offline marks online participants of `names` offline (keys with a reset id
/// when `reset_id`) and returns exactly those it changed, as given.
std::vector<proto::Name> mark_participant_offline(ParticipantTable& table,
                                                  const std::vector<proto::Name>& names,
                                                  bool reset_id);

/// RpcFailure: how a session failure reaches the RPC layer: code 13 (Internal) and the
/// failure's text with its chain.
struct RpcFailure {
  int code = 13;
  std::string message;
};

/// SessionWrapper: the RPC layer's sending face of a session.
class SessionWrapper {
 public:
  explicit SessionWrapper(std::shared_ptr<SessionController> controller)
      : controller_(std::move(controller)) {}
  boost::asio::awaitable<std::expected<CompletionHandle, RpcFailure>> publish(
      const proto::Name& destination, proto::Bytes payload, std::optional<std::string> payload_type,
      std::optional<proto::MetadataMap> metadata) const;
  const std::shared_ptr<SessionController>& controller() const { return controller_; }

 private:
  std::shared_ptr<SessionController> controller_;
};

/// format_error_chain: the error's text, then "Caused by:" and one "  -> " line per cause.
std::string format_error_chain(const SessionError& error);

}  // namespace parlanx::fabric::session
