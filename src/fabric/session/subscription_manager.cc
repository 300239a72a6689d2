/*
 * Sends subscribe and unsubscribe requests to the fabric and matches the acks that come back to
 * whoever waits for them. A request first registers a oneshot waiter under its subscription id,
 * then goes out on the channel; on_subscription_ack later takes the waiter from the map and
 * completes it. The caller gets the waiter back as soon as the message is sent, and passes it to
 * wait_for_ack to learn the outcome. The methods are const because they work on the shared State,
 * whose mutex guards the map of waiters.
 */
#include "fabric/session/subscription_manager.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "fabric/proto/builder.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kSubscriptionTarget = "kova_session::subscription_manager";

std::uint64_t random_u64() {
  std::random_device rd;
  return (std::uint64_t(rd()) << 32) ^ rd();
}
}  // namespace

struct SubscriptionManager::State {
  explicit State(KovaSender tx) : kova_tx(std::move(tx)), next_id(random_u64()) {}
  struct Entry {
    rt::OneshotSender<SubscriptionAckResult> tx;
    // Registration order, kept apart from the id: register_waiter takes ids from the caller, so a
    // low id need not mean an old entry.
    std::uint64_t seq;
  };
  KovaSender kova_tx;
  // Atomic because new_waiter draws from it without holding mu.
  std::atomic<std::uint64_t> next_id;
  std::mutex mu;
  std::map<std::uint64_t, Entry> waiters;
  std::uint64_t seq = 0;

  // Registers a waiter under `id` and keeps the map within kMaxWaiters, giving up older entries if
  // it must. An entry pushed out loses its sender unanswered, which wait_for_ack reports as
  // ChannelClosed.
  AckWaiter insert(std::uint64_t id) {
    auto [tx, rx] = rt::oneshot<SubscriptionAckResult>();
    std::optional<Entry> replaced;
    std::vector<Entry> dropped;  // released after the lock
    {
      std::lock_guard lock(mu);
      // The old entry of the same id goes before the size is checked, so registering an id again
      // in a full map evicts nobody else.
      if (auto it = waiters.find(id); it != waiters.end()) {
        replaced.emplace(std::move(it->second));
        waiters.erase(it);
      }
      // At the limit, entries whose receiver is gone are cleared first, so that a live waiter is
      // evicted only when that frees no room.
      if (waiters.size() >= kMaxWaiters) {
        for (auto it = waiters.begin(); it != waiters.end();) {
          if (it->second.tx.is_closed()) {
            dropped.push_back(std::move(it->second));
            it = waiters.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Evicts the lowest seq: of entries with seq 4, 7 and 9, the one with 4 goes, whatever their
      // ids.
      while (waiters.size() >= kMaxWaiters) {
        auto oldest = waiters.begin();
        for (auto it = waiters.begin(); it != waiters.end(); ++it)
          if (it->second.seq < oldest->second.seq) oldest = it;
        dropped.push_back(std::move(oldest->second));
        waiters.erase(oldest);
      }
      waiters.emplace(id, Entry{std::move(tx), seq++});
    }
    return std::move(rx);
  }
  // Finds and erases under one lock, so an entry goes to one taker at most and its sender is used
  // after the lock is released.
  std::optional<Entry> take(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = waiters.find(id);
    if (it == waiters.end()) return std::nullopt;
    Entry e = std::move(it->second);
    waiters.erase(it);
    return e;
  }
};

SubscriptionManager::SubscriptionManager(KovaSender kova_tx)
    : state_(std::make_shared<State>(std::move(kova_tx))) {}

// fetch_add returns the value before the increment, hence the + 1: after set_next_id(41) the next
// id is 42.
std::pair<std::uint64_t, AckWaiter> SubscriptionManager::new_waiter() const {
  const std::uint64_t id = state_->next_id.fetch_add(1) + 1;
  return {id, state_->insert(id)};
}

AckWaiter SubscriptionManager::register_waiter(std::uint64_t subscription_id) const {
  return state_->insert(subscription_id);
}

void SubscriptionManager::remove_waiter(std::uint64_t subscription_id) const {
  (void)state_->take(subscription_id);
}

void SubscriptionManager::on_subscription_ack(const proto::SubscriptionAck& ack) const {
  log::debug(kSubscriptionTarget, "subscription ack received", {{"ack", ack.subscription_id}});
  auto e = state_->take(ack.subscription_id);
  // Reached by a repeated ack, or by one whose waiter was removed or evicted.
  if (!e) {
    log::info(kSubscriptionTarget, "received subscription ack with no pending waiter",
              {{"ack_id", ack.subscription_id}});
    return;
  }
  // Starts out as success; a failed ack turns it into an error whose text is never empty.
  SubscriptionAckResult r;
  if (!ack.success)
    r = std::unexpected(ack.error.empty() ? std::string("subscription ack failed") : ack.error);
  (void)e->tx.send(std::move(r));
}

// Expects the waiter for `id` to be registered already, and removes it if the channel refuses the
// message. Success means handed over, not acknowledged. The manager must outlive the awaitable,
// which uses state_ after resuming.
asio::awaitable<std::expected<void, AckError>> SubscriptionManager::send(proto::Message m,
                                                                         std::uint64_t id) const {
  KovaSender tx = state_->kova_tx;
  auto sending = tx.send_message(std::move(m));
  if (co_await std::move(sending)) co_return std::expected<void, AckError>{};
  remove_waiter(id);
  co_return std::unexpected(AckError::ChannelClosed{});
}

namespace {
// Subscriptions pass their connection as `forward_to`, routes as `recv_from`; the one left empty
// is not set on the message.
proto::Message request(bool subscribe, proto::Name source, proto::Name name, std::uint64_t id,
                       std::optional<std::uint64_t> recv_from,
                       std::optional<std::uint64_t> forward_to) {
  proto::MessageBuilder b;
  b.source(std::move(source)).destination(std::move(name)).subscription_id(id).fanout(1).ttl(8);
  if (recv_from) b.recv_from(*recv_from);
  if (forward_to) b.forward_to(*forward_to);
  return *(subscribe ? b.build_subscribe() : b.build_unsubscribe());
}
}  // namespace

asio::awaitable<std::expected<std::pair<std::uint64_t, AckWaiter>, AckError>>
SubscriptionManager::add_subscription(proto::Name source, proto::Name name,
                                      std::optional<std::uint64_t> conn) const {
  // The waiter is registered before sending, since the ack could arrive before this coroutine
  // resumes.
  auto [id, waiter] = new_waiter();
  proto::Message m = request(true, std::move(source), std::move(name), id, std::nullopt, conn);
  auto sending = send(std::move(m), id);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::pair<std::uint64_t, AckWaiter>(id, std::move(waiter));
}

asio::awaitable<std::expected<AckWaiter, AckError>> SubscriptionManager::delete_subscription(
    proto::Name source, proto::Name name, std::uint64_t subscription_id,
    std::optional<std::uint64_t> conn) const {
  // Reuses the id that add_subscription returned, so a waiter still pending for that add is
  // replaced by this one.
  auto waiter = register_waiter(subscription_id);
  proto::Message m =
      request(false, std::move(source), std::move(name), subscription_id, std::nullopt, conn);
  auto sending = send(std::move(m), subscription_id);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(waiter);
}

asio::awaitable<std::expected<std::pair<std::uint64_t, AckWaiter>, AckError>>
SubscriptionManager::add_route(proto::Name source, proto::Name name, std::uint64_t conn) const {
  auto [id, waiter] = new_waiter();
  proto::Message m = request(true, std::move(source), std::move(name), id, conn, std::nullopt);
  auto sending = send(std::move(m), id);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::pair<std::uint64_t, AckWaiter>(id, std::move(waiter));
}

asio::awaitable<std::expected<AckWaiter, AckError>> SubscriptionManager::delete_route(
    proto::Name source, proto::Name name, std::uint64_t subscription_id, std::uint64_t conn) const {
  auto waiter = register_waiter(subscription_id);
  proto::Message m =
      request(false, std::move(source), std::move(name), subscription_id, conn, std::nullopt);
  auto sending = send(std::move(m), subscription_id);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(waiter);
}

asio::awaitable<std::expected<void, AckError>> SubscriptionManager::wait_for_ack(AckWaiter waiter,
                                                                                 rt::Clock& clock) {
  // A timeout leaves the entry in the map; a late ack or a later insert at the limit can still
  // remove it.
  auto ev = co_await rt::select(waiter.recv(), clock.sleep(kAckWaitLimit));
  if (std::holds_alternative<rt::Elapsed>(ev)) co_return std::unexpected(AckError::Timeout{});
  // Two layers: an empty `got` means the sender went away without answering, while an error inside
  // it is the fabric's refusal with its text.
  auto& got = std::get<rt::Received<SubscriptionAckResult>>(ev).value;
  if (!got) co_return std::unexpected(AckError::ChannelClosed{});
  if (!*got) co_return std::unexpected(AckError::Rejected{std::move(got->error())});
  co_return std::expected<void, AckError>{};
}

// Counts entries, including those whose caller has stopped waiting but which nothing has removed
// yet.
std::size_t SubscriptionManager::num_waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

void SubscriptionManager::set_next_id(std::uint64_t v) const {
  state_->next_id = v;
}

const KovaSender& SubscriptionManager::kova_tx() const {
  return state_->kova_tx;
}

}  // namespace parlanx::fabric::session
