// The processor's routing of a publication: its plan (publication_plan.h) carried out in place
// when its one target has room, or by a coroutine that may wait; the delivery to each target by
// the flow rules of OutboundFlow (wait for room, drop only for a queue judged stalled), and the
// log of what is dropped.
#include <chrono>

#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/datapath/processing_events.h"
#include "fabric/datapath/publication_plan.h"
#include "fabric/datapath/sending.h"
#include "fabric/proto/codec.h"
#include "log/log.h"
#include "rt/select.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

// A send's failure as the processing of a publication reports it: a strict refusal by a target
// fails this message, not the link it came on, so it comes back as MessageProcessingError (a
// bare NegotiationError would close the incoming link).
DataPathResult<void> publication_send_result(DataPathResult<void> result,
                                             std::optional<proto::Message> back) {
  if (!result && result.error().is<DataPathError::NegotiationError>() && back)
    return std::unexpected(DataPathError::processing(std::move(result.error()), std::move(*back)));
  return result;
}

DataPathResult<void> closed_target(std::uint64_t conn, proto::Message&& msg) {
  return std::unexpected(
      DataPathError::processing(DataPathError::connection_not_found(conn), std::move(msg)));
}

// A shared path: a peer's link, or a link this node dialled (its way to the rest of the fabric).
// The copies of a fan-out are made without the MAC the publication came with, and only those
// for a target whose send keeps or replaces it take it back: prepare_send drops it for this
// node's own applications, so a fan-out to them copies no MAC.
std::optional<proto::MacTag> take_header_mac(proto::Message& msg) {
  auto* publish = std::get_if<proto::Publish>(&msg.message_type);
  if (!publish || !publish->header || !publish->header->header_mac) return std::nullopt;
  std::optional<proto::MacTag> mac = std::move(publish->header->header_mac);
  publish->header->header_mac.reset();
  return mac;
}

bool drops_header_mac(const DataplaneConnection& c) {
  return c.connection_type() == ConnType::Local && !c.is_client_channel();
}

// A keyed Remote or Edge link: prepare_send signs the header for it, or refuses it, and a tag
// is not part of its own input, so the header need not hold the MAC the publication came with.
bool signs_header_mac(const DataplaneConnection& c) {
  const ConnType kind = c.connection_type();
  return (kind == ConnType::Remote || kind == ConnType::Edge) && c.link_mac_key().has_value();
}

bool is_shared_path(const DataplaneConnection& c) {
  return c.connection_type() == ConnType::Peer || c.client_config().has_value();
}

// How far the reader of `c`'s queue has got.
QueueProgress progress_of(const DataplaneConnection& c) {
  return QueueProgress{c.fill().taken, c.acknowledged()};
}

// What the lines about a connection's queue name it by.
struct QueueLabel {
  std::uint64_t conn = 0;
  std::string remote;
  std::string_view kind;
};

QueueLabel label_of(const DataplaneConnection& c, std::uint64_t conn) {
  return QueueLabel{conn, c.remote_node_id().value_or(c.remote_addr().value_or("local")),
                    conn_type_name(c.connection_type())};
}

void log_drop_line(const QueueLabel& q, const DropLine& line) {
  log::warn(kProcessingTarget,
            "dropping publications for a connection whose outbound queue is full",
            {{"conn_id", q.conn},
             {"remote", q.remote},
             {"connection_type", q.kind},
             {"dropped", line.dropped},
             {"dropped_total", line.dropped_total}});
}

// flush_drop_line logs, once the flush moment has come (or the drain has started), the drops of
// the connection that no line has counted yet.
asio::awaitable<void> flush_drop_line(std::shared_ptr<MessageProcessor> processor,
                                      std::shared_ptr<OutboundFlow> flow, QueueLabel label,
                                      rt::TimePoint at) {
  auto drain = processor->drain_handles();
  if (drain) {
    drain->hold.release();
    auto sleeping = processor->clock().sleep_to(at);
    auto draining = drain->signal.started();
    co_await rt::select(std::move(sleeping), std::move(draining));
  }
  if (auto line = flow->flush(processor->clock().now())) log_drop_line(label, *line);
}

}  // namespace

// ---- the plan, carried out ---------------------------------------------------------------

std::optional<DataPathResult<void>> MessageProcessor::publish_now(proto::Message& msg,
                                                                  std::uint64_t conn,
                                                                  ConnType conn_type,
                                                                  TableReaders& readers,
                                                                  PendingDeliveries* pending) {
  // Debug logging takes the full path of process_publish, which logs each step.
  if (!msg.is_publish() || debug_on()) return std::nullopt;
  proto::KovaHeader& header = msg.get_kova_header_mut();
  if (!header.destination) return std::nullopt;
  const PublicationPlan plan = plan_publication(PublicationFacts{
      header.forward_to, msg.get_fanout(), conn_type, settings_.forward_between_peers});
  // Counted as process_publish counts it, once the publication is done with here.
  auto done = [](DataPathResult<void> result) -> std::optional<DataPathResult<void>> {
    counter("monotonic_counter.num_messages_by_type", CounterLabel{"method", "publish"});
    return result;
  };
  std::uint64_t target = 0;
  if (const auto* to = std::get_if<PublicationPlan::ForwardTo>(&plan.route)) {
    target = to->conn;
  } else if (const auto* one_of = std::get_if<PublicationPlan::MatchOne>(&plan.route)) {
    auto one = forwarder_.subscriptions().match_one(*header.destination, conn, one_of->kinds,
                                                    readers.subscriptions);
    if (!one)
      return done(
          std::unexpected(DataPathError::processing(std::move(one.error()), std::move(msg))));
    target = *one;
  } else {
    // A fan-out that reaches one subscriber here (a leaf node, whose one reader of the name is
    // its application) is that subscriber's alone: routed in place as a publication to one.
    // To many, it is sent as deliver_publication sends it, or takes the full path.
    const ConnKinds& kinds = std::get<PublicationPlan::MatchAll>(plan.route).kinds;
    auto sole = forwarder_.subscriptions().match_sole(*header.destination, conn, kinds,
                                                      readers.subscriptions, readers.sole);
    if (!sole)
      return done(
          std::unexpected(DataPathError::processing(std::move(sole.error()), std::move(msg))));
    if (!*sole) {
      if (!pending) return std::nullopt;
      return publish_to_many(msg, conn, kinds, *pending);
    }
    target = **sole;
  }
  // The record is the one the readers' pool holds: no reference of its own.
  const DataplaneConnection* c = forwarder_.connections().find(target, readers.connections);
  if (!c) return done(std::unexpected(DataPathError::connection_not_found(target)));
  const std::optional<std::uint64_t> forward_to = header.forward_to;
  const std::optional<std::uint64_t> recv_from = header.recv_from;
  if (auto ready = prepare_send(msg, *c, target); !ready)
    return done(publication_send_result(std::unexpected(std::move(ready.error())), std::move(msg)));
  const Offered offered = offer_publication(msg, *c, target);
  if (offered == Offered::Sent || offered == Offered::Dropped) return done(DataPathResult<void>{});
  // The target's queue is full (the publication waits for room) or its channel is closed:
  // process_publish does it all again, from the message as it came.
  proto::KovaHeader& again = msg.get_kova_header_mut();
  again.forward_to = forward_to;
  again.recv_from = recv_from;
  return std::nullopt;
}

std::optional<DataPathResult<void>> MessageProcessor::publish_to_many(proto::Message& msg,
                                                                      std::uint64_t conn,
                                                                      const ConnKinds& kinds,
                                                                      PendingDeliveries& pending) {
  counter("monotonic_counter.num_messages_by_type", CounterLabel{"method", "publish"});
  auto targets =
      forwarder_.subscriptions().match_all(msg.get_kova_header().get_destination(), conn, kinds);
  if (!targets)
    return DataPathResult<void>(
        std::unexpected(DataPathError::processing(std::move(targets.error()), std::move(msg))));
  {
    std::shared_ptr<const Pool> pool = forwarder_.connections().snapshot();
    offer_to_targets(msg, *targets, *pool, pending);
  }
  if (!pending.waiting.empty()) return std::nullopt;
  return std::exchange(pending.result, DataPathResult<void>{});
}

asio::awaitable<DataPathResult<void>> MessageProcessor::process_publish(proto::Message&& msg,
                                                                        std::uint64_t conn,
                                                                        ConnType conn_type) {
  const bool debug = debug_on();
  if (debug)
    log::debug(kProcessingTarget, "received publication",
               {{"in_connection", conn}, {"msg", proto::to_text(msg)}});
  counter("monotonic_counter.num_messages_by_type", CounterLabel{"method", "publish"});
  const std::uint32_t fanout = msg.get_fanout();
  const PublicationPlan plan = plan_publication(
      PublicationFacts{msg.get_forward_to(), fanout, conn_type, settings_.forward_between_peers});
  // Read in place: the message is moved only once the destination is no longer used.
  const proto::Name& dst = msg.get_kova_header().get_destination();
  if (debug)
    log::debug(kProcessingTarget, "match and forward message",
               {{"name", dst.to_string()}, {"fanout", fanout}});
  std::vector<std::uint64_t> targets;
  if (const auto* to = std::get_if<PublicationPlan::ForwardTo>(&plan.route)) {
    if (debug)
      log::debug(kProcessingTarget, "forwarding message to connection", {{"conn", to->conn}});
    targets.push_back(to->conn);
  } else {
    auto found = [&]() -> DataPathResult<std::vector<std::uint64_t>> {
      if (const auto* one = std::get_if<PublicationPlan::MatchOne>(&plan.route)) {
        auto id = forwarder_.subscriptions().match_one(dst, conn, one->kinds);
        if (!id) return std::unexpected(std::move(id.error()));
        return std::vector<std::uint64_t>{*id};
      }
      return forwarder_.subscriptions().match_all(
          dst, conn, std::get<PublicationPlan::MatchAll>(plan.route).kinds);
    }();
    if (!found) {
      if (debug)
        log::debug(
            kProcessingTarget, "no match for publish destination",
            {{"name", dst.to_string()}, {"fanout", fanout}, {"error", found.error().text()}});
      co_return std::unexpected(
          DataPathError::processing(std::move(found.error()), std::move(msg)));
    }
    targets = std::move(*found);
  }
  auto delivering = deliver_publication(std::move(msg), targets);
  co_return co_await std::move(delivering);
}

// ---- delivery to each target -------------------------------------------------------------

rt::Duration MessageProcessor::stall_bound_of(const DataplaneConnection& c) const {
  rt::Duration bound = settings_.stall_bound;
  if (c.connection_type() == ConnType::Peer)
    bound = settings_.peer_stall_bound;
  else if (c.client_config())
    bound = settings_.dialled_stall_bound;
  return std::min(bound, settings_.send_timeout);
}

MessageProcessor::Offered MessageProcessor::offer_publication(
    proto::Message& msg, const DataplaneConnection& c, std::uint64_t conn,
    std::optional<std::size_t> copy_weight) {
  if (c.flow().stalled()) {
    std::optional<DropLine> last;
    const Admission admission = c.flow().admit(c.fill(), last);
    if (admission == Admission::Drop) {
      dropped_publication(c, conn);
      return Offered::Dropped;
    }
    if (admission == Admission::Recover) {
      const QueueLabel label = label_of(c, conn);
      if (last) log_drop_line(label, *last);
      log::info(kProcessingTarget, "outbound queue drained to half, publications delivered again",
                {{"conn_id", conn}, {"remote", label.remote}, {"connection_type", label.kind}});
    }
  }
  auto put = copy_weight ? c.try_send_copy(msg, *copy_weight) : c.try_send(msg);
  if (put) return Offered::Sent;
  return put.error() == SendFailure::Full ? Offered::Full : Offered::Closed;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::deliver_when_room(WaitingDelivery w) {
  const DataplaneConnection& c = *w.conn;
  const rt::Duration bound = stall_bound_of(c);
  const std::size_t weight = outbound_weight(w.msg);
  rt::TimePoint deadline = w.deadline;
  for (;;) {
    auto room = c.wait_room(weight);
    auto sleeping = clock_.sleep_to(deadline);
    auto ev = co_await rt::select(std::move(room), std::move(sleeping));
    if (std::holds_alternative<bool>(ev)) {
      // Room, or the channel closed: offer it again (another sender may have taken the room).
      switch (offer_publication(w.msg, c, w.id)) {
        case Offered::Sent:
        case Offered::Dropped:
          co_return DataPathResult<void>{};
        case Offered::Closed:
          co_return closed_target(w.id, std::move(w.msg));
        case Offered::Full:
          deadline = c.flow().watch_full(progress_of(c), clock_.now(), bound);
          continue;
      }
    }
    bool newly_stalled = false;
    if (auto next =
            c.flow().judge_at_deadline(progress_of(c), clock_.now(), bound, newly_stalled)) {
      deadline = *next;  // the queue took something meanwhile: it is slow, not stalled
      continue;
    }
    if (newly_stalled) queue_stalled(c, w.id);
    dropped_publication(c, w.id);
    co_return DataPathResult<void>{};
  }
}

void MessageProcessor::offer_to_targets(proto::Message& msg,
                                        const std::vector<std::uint64_t>& targets, const Pool& pool,
                                        PendingDeliveries& pending) {
  // Only the header differs between the targets (prepare_send): the content is encoded once,
  // here, and each target's copy shares it and its encoding, which its writer appends as it is.
  // The message is made ready for each target in turn, in place (signed for a keyed link over
  // the tag the header holds; for any other target its MAC set back to the one it came with, or
  // none), and copied straight into the target's queue: a copy is made only where it is to
  // stay, and the last target takes the message. Its routing hints are cleared once, for all
  // the targets (prepare_cleared).
  msg.clear_routing_hints();
  std::optional<proto::MacTag> mac;
  const bool many = targets.size() > 1;
  if (many) {
    msg.share_payload();
    mac = take_header_mac(msg);
  }
  // A target's record is looked up in `pool` without a reference of its own, and one is taken
  // only for a wait. The targets' header MACs differ only in their keys and link ids: the rest
  // of their input is encoded once, at the first (the loop does not suspend).
  std::optional<SharedMacInput> shared_input;
  if (many) shared_input.emplace(msg.get_kova_header());
  // The copies weigh what the message weighs (its tag is not counted): measured once.
  const std::size_t weight = many ? outbound_weight(msg) : 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::uint64_t target = targets[i];
    const DataplaneConnection* c = pool.find(target);
    if (!c) {
      pending.result = std::unexpected(DataPathError::connection_not_found(target));
      return;
    }
    const bool last = i + 1 == targets.size();
    // The message as this target is to keep it, when it has not gone into the queue.
    auto kept = [&] { return last ? std::move(msg) : proto::Message(msg); };
    // The MAC the publication came with, set back before it is kept as it came.
    auto restore_mac = [&] {
      auto& header_mac = msg.get_kova_header_mut().header_mac;
      if (mac)
        header_mac = mac;
      else
        header_mac.reset();
    };
    // A target that signs writes its tag over the one the header holds, in the same storage.
    if (many && drops_header_mac(*c))
      msg.get_kova_header_mut().header_mac.reset();
    else if (many && !signs_header_mac(*c))
      restore_mac();
    if (auto ready = prepare_cleared(msg, *c, target); !ready) {
      if (many) restore_mac();  // not another target's tag
      pending.result = publication_send_result(std::unexpected(std::move(ready.error())), kept());
      return;
    }
    const Offered offered =
        offer_publication(msg, *c, target, last ? std::nullopt : std::optional(weight));
    if (offered == Offered::Closed) {
      pending.result = closed_target(target, kept());
      return;
    }
    if (offered != Offered::Full) continue;
    // Every full queue's watch begins now: the waits hold the publication up for one stall
    // bound at most, however many of its targets have stalled.
    const rt::TimePoint deadline =
        c->flow().watch_full(progress_of(*c), clock_.now(), stall_bound_of(*c));
    pending.waiting.push_back(WaitingDelivery{pool.get(target), target, kept(), deadline});
  }
}

asio::awaitable<DataPathResult<void>> MessageProcessor::deliver_waiting(PendingDeliveries pending) {
  // The targets before a failure still get theirs; the first failure in the targets' order is
  // the result.
  std::optional<DataPathResult<void>> failed_wait;
  for (auto& w : pending.waiting) {
    auto delivering = deliver_when_room(std::move(w));
    auto delivered = co_await std::move(delivering);
    if (!delivered && !failed_wait) failed_wait = std::move(delivered);
  }
  co_return failed_wait ? std::move(*failed_wait) : std::move(pending.result);
}

asio::awaitable<DataPathResult<void>> MessageProcessor::deliver_publication(
    proto::Message&& msg, const std::vector<std::uint64_t>& targets) {
  PendingDeliveries pending;
  {
    // One load of the table for all the targets, let go before any wait.
    std::shared_ptr<const Pool> pool = forwarder_.connections().snapshot();
    offer_to_targets(msg, targets, *pool, pending);
  }
  if (pending.waiting.empty()) co_return std::move(pending.result);
  auto delivering = deliver_waiting(std::move(pending));
  co_return co_await std::move(delivering);
}

// ---- stalled queues and drops ------------------------------------------------------------

void MessageProcessor::queue_stalled(const DataplaneConnection& c, std::uint64_t conn) {
  const QueueLabel label = label_of(c, conn);
  const auto stalled_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(stall_bound_of(c)).count();
  const std::vector<log::Field> fields{{"conn_id", conn},
                                       {"remote", label.remote},
                                       {"connection_type", label.kind},
                                       {"stalled_ms", stalled_ms}};
  // A shared path that takes nothing is closed, as a failed link is: its names are withdrawn,
  // and a peer's link this node dialled is dialled again.
  if (is_shared_path(c)) c.flow().mark_aborted();
  if (is_shared_path(c) && c.abort_link()) {
    log::warn(kProcessingTarget, "outbound queue of a shared link stalled, closing the link",
              {fields[0], fields[1], fields[2], fields[3]});
    return;
  }
  log::warn(kProcessingTarget, "outbound queue stalled, publications dropped until it drains",
            {fields[0], fields[1], fields[2], fields[3]});
}

void MessageProcessor::dropped_publication(const DataplaneConnection& c, std::uint64_t conn) {
  std::optional<rt::TimePoint> flush_at;
  if (auto line = c.flow().dropped(clock_.now(), flush_at)) {
    log_drop_line(label_of(c, conn), *line);
    return;
  }
  if (!flush_at) return;
  spawn(flush_drop_line(shared_from_this(), c.flow_handle(), label_of(c, conn), *flush_at),
        "drop_log_flush");
}

}  // namespace parlanx::fabric::datapath
