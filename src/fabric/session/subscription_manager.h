#pragma once
// SubscriptionManager: pairs the subscription, unsubscription and route requests sent into the
// datapath with the SubscriptionAck that answers each. It hands out subscription ids, keeps one
// waiter per pending id, completes it when the acknowledgement arrives, and sends the four
// requests after registering their waiter. Copies share one registry. The table is bounded:
// waiters whose requester stopped waiting are dropped first, then the oldest.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/link.h"
#include "fabric/proto/messages.h"
#include "fabric/session/error.h"
#include "rt/clock.h"
#include "rt/oneshot.h"

namespace parlanx::fabric::session {

/// What the datapath answered: success, or its rejection text.
using SubscriptionAckResult = std::expected<void, std::string>;
using AckWaiter = rt::OneshotReceiver<SubscriptionAckResult>;

/// The sender into the datapath that sessions and the layer share.
using KovaSender = datapath::InboundWriter;

/// How long a wait for an acknowledgement lasts.
inline constexpr rt::Duration kAckWaitLimit = std::chrono::seconds(10);
/// The most waiters a registry keeps.
inline constexpr std::size_t kMaxWaiters = 4096;

class SubscriptionManager {
 public:
  explicit SubscriptionManager(KovaSender kova_tx);
  static SubscriptionManager from_kova_tx(const KovaSender& kova_tx) {
    return SubscriptionManager(kova_tx);
  }

  std::pair<std::uint64_t, AckWaiter> new_waiter() const;
  AckWaiter register_waiter(std::uint64_t subscription_id) const;
  void remove_waiter(std::uint64_t subscription_id) const;
  void on_subscription_ack(const proto::SubscriptionAck& ack) const;

  boost::asio::awaitable<std::expected<std::pair<std::uint64_t, AckWaiter>, AckError>>
  add_subscription(proto::Name source, proto::Name name, std::optional<std::uint64_t> conn) const;
  boost::asio::awaitable<std::expected<AckWaiter, AckError>> delete_subscription(
      proto::Name source, proto::Name name, std::uint64_t subscription_id,
      std::optional<std::uint64_t> conn) const;
  boost::asio::awaitable<std::expected<std::pair<std::uint64_t, AckWaiter>, AckError>> add_route(
      proto::Name source, proto::Name name, std::uint64_t conn) const;
  boost::asio::awaitable<std::expected<AckWaiter, AckError>> delete_route(
      proto::Name source, proto::Name name, std::uint64_t subscription_id,
      std::uint64_t conn) const;

  /// wait_for_ack races `waiter` against 10 seconds on `clock`.
  static boost::asio::awaitable<std::expected<void, AckError>> wait_for_ack(AckWaiter waiter,
                                                                            rt::Clock& clock);

  std::size_t num_waiters() const;
  /// set_next_id places the counter (tests of wrap-around).
  void set_next_id(std::uint64_t v) const;
  const KovaSender& kova_tx() const;

  struct State;

 private:
  boost::asio::awaitable<std::expected<void, AckError>> send(proto::Message m,
                                                             std::uint64_t id) const;
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::fabric::session
