#include "fabric/datapath/subscription_forwards.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace forward_waits_impl {

constexpr std::string_view kTarget = "kova_datapath::sync::forwarder";

// One subscription waiting for its forward connection's acknowledgement.
struct Wait {
  std::shared_ptr<PeerForwarder> peers;
  std::shared_ptr<PeerForwarder::PendingAck> ack;
  std::shared_ptr<const proto::Message> message;
  std::uint64_t out_conn = 0;
  std::uint64_t in_connection = 0;
  std::uint64_t sub_id = 0;
  std::optional<std::uint64_t> ack_subscription_id;
  std::uint32_t attempt = 0;              // the waits that ended silent
  std::optional<rt::TimePoint> deadline;  // none while a re-send waits for room
  std::shared_ptr<void> hold;
};

}  // namespace forward_waits_impl

class ForwardWaits {
 public:
  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, forward_waits_impl::Wait> waits;
  // The ends of the waits in order (one timeout for all, so the order of arming); an entry
  // settled or re-armed since is skipped.
  std::deque<std::pair<rt::TimePoint, std::uint64_t>> due;
  std::uint64_t next_id = 1;
  bool watching = false;
  std::optional<rt::DrainSignal> drain;
};

std::shared_ptr<ForwardWaits> make_forward_waits() {
  return std::make_shared<ForwardWaits>();
}

std::size_t num_forward_waits(const ForwardWaits& waits) {
  std::lock_guard lock(waits.mu);
  return waits.waits.size();
}

namespace forward_waits_impl {

void arm(const std::shared_ptr<MessageProcessor>& processor, std::uint64_t id);
void stop(ForwardWaits& table, std::uint64_t id);

// stopped_by_drain writes what the forwarder task writes when the drain stops it.
void stopped_by_drain(const Wait& w) {
  log::debug(kTarget, "subscription forwarder stopped by drain",
             {{"in_connection", w.in_connection}, {"sub_id", w.sub_id}});
}

// acknowledge_later waits for room in the subscriber's queue, or stops at the drain's start.
asio::awaitable<void> acknowledge_later(std::shared_ptr<MessageProcessor> processor,
                                        rt::DrainSignal drain, Wait w,
                                        std::optional<DataPathError> error) {
  struct Acknowledged {};
  const DataPathError* cause = error ? &*error : nullptr;
  auto ev =
      co_await rt::select(drain.started(), rt::named<Acknowledged>(processor->send_subscription_ack(
                                               w.in_connection, *w.ack_subscription_id, cause)));
  if (std::holds_alternative<rt::Draining>(ev)) stopped_by_drain(w);
}

// settle ends a wait with what its forward connection came to: the subscriber is acknowledged
// (a failure carrying the cause), in place when its queue has room.
void settle(const std::shared_ptr<MessageProcessor>& processor, const rt::DrainSignal& drain,
            Wait&& w, DataPathResult<void> forward) {
  if (!w.ack_subscription_id) return;
  auto failed = ack_after_forwarding(forward, w.in_connection, *w.ack_subscription_id);
  if (acknowledge_at_once(*processor, w.in_connection, *w.ack_subscription_id,
                          failed ? &*failed : nullptr))
    return;
  processor->spawn(acknowledge_later(processor, drain, std::move(w), std::move(failed)),
                   "subscription_forwarder");
}

// A wait taken out of the table (its node, so that it is not moved), with the drain of its
// processor.
struct Taken {
  std::unordered_map<std::uint64_t, Wait>::node_type node;
  rt::DrainSignal drain;
  Wait& wait() { return node.mapped(); }
};

// take removes wait `id` from the table when it is there and the drain has not started (the
// watcher then stops it).
std::optional<Taken> take(ForwardWaits& table, std::uint64_t id) {
  std::lock_guard lock(table.mu);
  if (!table.drain || table.drain->is_started()) return std::nullopt;
  auto it = table.waits.find(id);
  if (it == table.waits.end()) return std::nullopt;
  return Taken{table.waits.extract(it), *table.drain};
}

// acknowledged is the acknowledgement of wait `id` of the processor `context`.
void acknowledged(const std::weak_ptr<void>& context, std::uint64_t id, AckOutcome outcome) {
  auto processor = std::static_pointer_cast<MessageProcessor>(context.lock());
  if (!processor) return;
  auto t = take(*processor->forwarder().forward_waits(), id);
  if (!t) return;
  settle(processor, t->drain, std::move(t->wait()), std::move(outcome));
}

// resend_later waits for room in the forward connection's queue for a re-send (as long as a
// send may wait), then arms the next wait; or fails the wait with the send's error.
asio::awaitable<void> resend_later(std::shared_ptr<MessageProcessor> processor,
                                   rt::DrainSignal drain, std::uint64_t id,
                                   std::shared_ptr<const proto::Message> message,
                                   std::uint64_t out_conn) {
  struct Sent {
    DataPathResult<void> value;
  };
  auto ev = co_await rt::select(drain.started(),
                                rt::named<Sent>(processor->send_to_connection(*message, out_conn)));
  if (std::holds_alternative<rt::Draining>(ev)) {
    stop(*processor->forwarder().forward_waits(), id);
    co_return;
  }
  auto& sent = std::get<Sent>(ev).value;
  if (sent) {
    arm(processor, id);
    co_return;
  }
  auto t = take(*processor->forwarder().forward_waits(), id);
  if (!t) co_return;
  t->wait().peers->remove_pending_ack(t->wait().ack);
  settle(processor, t->drain, std::move(t->wait()), std::unexpected(std::move(sent.error())));
}

// resend sends wait `id`'s subscription again, in place when the queue has room.
void resend(const std::shared_ptr<MessageProcessor>& processor, std::uint64_t id,
            std::shared_ptr<const proto::Message> message, std::uint64_t out_conn,
            std::uint32_t attempt) {
  log::debug(kTarget, "remote sub ack timeout, retrying", {{"attempt", attempt}});
  if (send_at_once(*processor, *message, out_conn)) {
    arm(processor, id);
    return;
  }
  auto& table = *processor->forwarder().forward_waits();
  std::optional<rt::DrainSignal> drain;
  {
    std::lock_guard lock(table.mu);
    drain = table.drain;
  }
  if (drain)
    processor->spawn(resend_later(processor, *drain, id, std::move(message), out_conn),
                     "subscription_forwarder");
}

// expire handles every wait whose end is at or before `now`.
void expire(const std::shared_ptr<MessageProcessor>& processor, rt::TimePoint now) {
  auto& table = *processor->forwarder().forward_waits();
  struct Resend {
    std::uint64_t id;
    std::shared_ptr<const proto::Message> message;
    std::uint64_t out_conn;
    std::uint32_t attempt;
  };
  std::vector<Resend> resends;
  std::vector<Wait> failed;
  rt::DrainSignal drain;
  {
    std::lock_guard lock(table.mu);
    if (table.drain) drain = *table.drain;
    while (!table.due.empty() && table.due.front().first <= now) {
      const auto [end, id] = table.due.front();
      table.due.pop_front();
      auto it = table.waits.find(id);
      if (it == table.waits.end() || it->second.deadline != end) continue;
      Wait& w = it->second;
      w.deadline.reset();
      if (w.attempt + 1 >= kForwardAttempts) {
        failed.push_back(std::move(w));
        table.waits.erase(it);
        continue;
      }
      ++w.attempt;
      resends.push_back({id, w.message, w.out_conn, w.attempt});
    }
  }
  for (auto& r : resends) resend(processor, r.id, std::move(r.message), r.out_conn, r.attempt);
  for (auto& w : failed) {
    w.peers->remove_pending_ack(w.ack);
    const std::uint32_t attempt = w.attempt;
    settle(processor, drain, std::move(w),
           std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckTimeout{attempt}}));
  }
}

// stop ends wait `id`, unacknowledged, at the drain's start.
void stop(ForwardWaits& table, std::uint64_t id) {
  std::optional<Wait> w;
  {
    std::lock_guard lock(table.mu);
    auto it = table.waits.find(id);
    if (it == table.waits.end()) return;
    w.emplace(std::move(it->second));
    table.waits.erase(it);
  }
  stopped_by_drain(*w);
  w->peers->remove_pending_ack(w->ack);
}

// stop_all ends every wait, unacknowledged, at the drain's start.
void stop_all(ForwardWaits& table) {
  std::unordered_map<std::uint64_t, Wait> stopped;
  {
    std::lock_guard lock(table.mu);
    stopped.swap(table.waits);
    table.due.clear();
    table.watching = false;
  }
  for (auto& [id, w] : stopped) {
    stopped_by_drain(w);
    w.peers->remove_pending_ack(w.ack);
  }
}

// next_end: the end of the earliest wait still armed (settled and re-armed ones dropped), or
// none, and the watcher then stops, when no wait is armed.
std::optional<rt::TimePoint> next_end(ForwardWaits& table) {
  std::lock_guard lock(table.mu);
  while (!table.due.empty()) {
    const auto [end, id] = table.due.front();
    auto it = table.waits.find(id);
    if (it != table.waits.end() && it->second.deadline == end) return end;
    table.due.pop_front();
  }
  table.watching = false;
  return std::nullopt;
}

// watch sleeps until the earliest end of a wait and handles what came due, until no wait is
// armed or the drain starts.
asio::awaitable<void> watch(std::shared_ptr<MessageProcessor> processor, DrainHandles drain) {
  auto& table = *processor->forwarder().forward_waits();
  rt::Clock& clock = processor->clock();
  while (auto end = next_end(table)) {
    auto ev = co_await rt::select(drain.signal.started(), clock.sleep_to(*end));
    if (std::holds_alternative<rt::Draining>(ev)) {
      stop_all(table);
      co_return;
    }
    expire(processor, clock.now());
  }
}

// arm starts wait `id`'s next wait of the ack timeout from now, and the watcher when none runs.
void arm(const std::shared_ptr<MessageProcessor>& processor, std::uint64_t id) {
  auto& table = *processor->forwarder().forward_waits();
  const rt::TimePoint end =
      rt::deadline_after(processor->clock().now(), processor->settings().ack_timeout);
  bool start = false;
  {
    std::lock_guard lock(table.mu);
    auto it = table.waits.find(id);
    if (it == table.waits.end()) return;
    it->second.deadline = end;
    table.due.emplace_back(end, id);
    start = !std::exchange(table.watching, true);
  }
  if (!start) return;
  auto drain = processor->drain_handles();
  if (drain) {
    processor->spawn(watch(processor, std::move(*drain)), "subscription_forward_waits");
    return;
  }
  stop_all(table);  // the processor is closing: its drain has started
}

}  // namespace forward_waits_impl

bool forward_without_task(const std::shared_ptr<MessageProcessor>& processor,
                          const std::shared_ptr<PeerForwarder>& peers, const DrainHandles& drain,
                          ForwarderTaskInputs& in) {
  using namespace forward_waits_impl;
  if (!in.targets.forward_conn || !peers_to_reach(in.targets, *peers).empty()) return false;
  const std::uint64_t out_conn = *in.targets.forward_conn;
  // Registered before the send, so that an acknowledgement that comes back at once is counted.
  auto ack = peers->register_pending_ack_entry(in.sub_id, out_conn);
  if (!send_at_once(*processor, in.message, out_conn)) {
    peers->remove_pending_ack(ack);
    return false;
  }
  // Asked first: the fields would be built for every subscription a client's application sends.
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "forwarding subscription to forward connection",
               {{"out_conn", out_conn}, {"add", in.add}});
  note_forwarded(*processor, in.message, out_conn, in.add, in.sub_id);
  auto& table = *processor->forwarder().forward_waits();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(table.mu);
    if (!table.drain) table.drain = drain.signal;
    id = table.next_id++;
    table.waits.emplace(
        id, Wait{peers, ack, std::make_shared<const proto::Message>(std::move(in.message)),
                 out_conn, in.in_connection, in.sub_id, in.ack_subscription_id, 0, std::nullopt,
                 std::move(in.hold)});
  }
  arm(processor, id);
  peers->on_pending_ack(ack, {&acknowledged, std::weak_ptr<MessageProcessor>(processor), id});
  return true;
}

}  // namespace parlanx::fabric::datapath
