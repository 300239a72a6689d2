// The one task of each connection: link negotiation and registration, the receive loop, and
// the end: reconnection of a lost dialled link, or the drop of the connection from the tables
// with notices to the peers and the control plane.
#include "fabric/datapath/stream_task.h"

#include <limits>
#include <utility>

#include "fabric/datapath/error_payload.h"
#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/negotiation.h"
#include "fabric/datapath/processing_events.h"
#include "fabric/datapath/subscription_plan.h"
#include "fabric/proto/builder.h"
#include "log/log.h"
#include "rt/loop.h"
#include "rt/select.h"
#include "rt/span.h"
#include "rt/wake_batch.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReceiveBurst = 64;
// The most subscriptions of a link recorded together. Their acknowledgements go out in one
// write, whose buffers the connection gives back once it falls idle.
constexpr std::size_t kRunMax = 10;

// send_bounded waits at most `limit` for room on a control-plane channel.
asio::awaitable<bool> send_bounded(rt::Sender<ResponseItem> sender, ResponseItem item,
                                   rt::Clock& clock, rt::Duration limit) {
  auto first = sender.try_send(std::move(item));
  if (first) co_return true;
  if (first.error().is_closed()) co_return false;
  auto ev = co_await rt::select(sender.send(std::move(first.error().item)), clock.sleep(limit));
  auto* sent = std::get_if<std::expected<void, rt::SendError<ResponseItem>>>(&ev);
  co_return sent && sent->has_value();
}

bool has_io_broken_pipe(const LinkStatus& s) {
  return s.io_error && *s.io_error == std::errc::broken_pipe;
}

// ---- withdrawal of a dropped connection's names -----------------------------------------

// One name that a dropped connection took away with it, and the unsubscription that withdraws
// it from the peers under the id it was forwarded with.
struct Withdrawal {
  proto::Name name;
  proto::Message notice;
};

// held_here: some connection of this node holds the name (again).
bool held_here(MessageProcessor& processor, const proto::Name& name) {
  return name.name && processor.forwarder()
                          .subscriptions()
                          .match_all(name, kNoConnection, kAllKinds)
                          .has_value();
}

// withdraw_from_peer sends the notices to the peer on `conn`, one after another, without
// waiting for its acknowledgements (the link carries them in order, and a peer that loses the
// link loses every route over it too). A name held here again by the time its turn comes is
// left alone: the newer subscription went out to the peers after the drop. A send that fails
// (the link took nothing for the send timeout, or is gone) or the drain ends it; the number of
// notices not sent.
asio::awaitable<std::size_t> withdraw_from_peer(std::shared_ptr<MessageProcessor> processor,
                                                std::shared_ptr<const std::vector<Withdrawal>> all,
                                                std::uint64_t conn, rt::DrainSignal drain) {
  std::size_t left = all->size();
  for (const auto& w : *all) {
    if (drain.is_started()) co_return left;
    if (held_here(*processor, w.name)) {
      --left;
      continue;
    }
    auto ev = co_await rt::select(processor->send_to_connection(w.notice, conn), drain.started());
    if (std::holds_alternative<rt::Draining>(ev)) co_return left;
    auto& sent = std::get<DataPathResult<void>>(ev);
    if (!sent) {
      const std::string peer = peer_connection_label(*processor, conn);
      if (sent.error().is<DataPathError::ConnectionSendError>())
        log::warn(kProcessingTarget, "withdrawal from peer given up: its link takes nothing",
                  {{"peer", peer}, {"conn_id", conn}, {"names_left", left}});
      else
        log::debug(kProcessingTarget, "withdrawal from peer ended: its link is gone",
                   {{"peer", peer}, {"conn_id", conn}, {"names_left", left}});
      co_return left;
    }
    --left;
  }
  co_return left;
}

// withdraw_from_peers withdraws the names from every peer, the peers side by side (each in a
// task of the processor's), so that a peer whose link takes nothing holds up no other; it
// returns once every peer had its share, or when the drain starts.
asio::awaitable<void> withdraw_from_peers(std::shared_ptr<MessageProcessor> processor,
                                          const PeerForwarder& peers,
                                          std::vector<Withdrawal> notices, rt::DrainSignal drain) {
  const std::vector<std::uint64_t> conns = peers.peer_connections_except(std::nullopt);
  if (conns.empty() || notices.empty()) co_return;
  auto all = std::make_shared<const std::vector<Withdrawal>>(std::move(notices));
  auto [tx, rx] = rt::bounded_channel<std::size_t>(conns.size());
  for (auto conn : conns) {
    processor->spawn(
        [](std::shared_ptr<MessageProcessor> p, std::shared_ptr<const std::vector<Withdrawal>> a,
           std::uint64_t c, rt::DrainSignal d,
           rt::Sender<std::size_t> out) -> asio::awaitable<void> {
          const std::size_t left = co_await withdraw_from_peer(std::move(p), std::move(a), c, d);
          (void)out.try_send(left);
        }(processor, all, conn, drain, tx),
        "peer_withdrawal");
  }
  { auto done = std::move(tx); }  // the channel ends once every peer's task has
  for (;;) {
    auto ev = co_await rt::select(rx.recv(), drain.started());
    if (std::holds_alternative<rt::Draining>(ev)) co_return;
    if (!std::get<rt::Received<std::size_t>>(ev).value) break;
  }
  log::info(kProcessingTarget, "names of a dropped connection withdrawn from the peers",
            {{"names", all->size()}, {"peers", conns.size()}});
}

// report_outcome hands the connection's index, or why it has none, to whoever started the task;
// at most once.
void report_outcome(MessageProcessor::StreamTask& t, DataPathResult<std::uint64_t> outcome) {
  if (t.outcome) (void)t.outcome->send(std::move(outcome));
  t.outcome.reset();
}

// refuse_link ends the call of a link that a remote opened and that did not come up with an
// error status that says why (and whether dialling again may help), rather than as a stream
// that merely ended.
void refuse_link(const DataplaneConnection& conn, const DataPathError& why) {
  (void)conn.try_send_status(link_refusal_status(why));
}

}  // namespace

// ---- header check on receive -------------------------------------------------------------

DataPathResult<void> verify_header_integrity(MessageProcessor& processor, std::uint64_t conn,
                                             const proto::Message& msg, bool strict,
                                             ConnectionTable::Reader& reader) {
  const DataplaneConnection* c = processor.forwarder().connections().find(conn, reader);
  if (!c) return std::unexpected(DataPathError::connection_not_found(conn));
  const ConnType kind = c->connection_type();
  if (kind == ConnType::Local || kind == ConnType::Peer) return {};
  const proto::KovaHeader* header = nullptr;
  bool subscription = false;
  if (auto* s = std::get_if<proto::Subscribe>(&msg.message_type)) {
    header = s->header ? &*s->header : nullptr;
    subscription = true;
  } else if (auto* u = std::get_if<proto::Unsubscribe>(&msg.message_type)) {
    header = u->header ? &*u->header : nullptr;
    subscription = true;
  } else if (auto* p = std::get_if<proto::Publish>(&msg.message_type)) {
    header = p->header ? &*p->header : nullptr;
  }
  if (!header) return std::unexpected(DataPathError{DataPathError::UnknownMsgType{}});
  const bool mac_present = header->header_mac && !header->header_mac->empty();
  if (subscription && !mac_present) {
    if (strict) return std::unexpected(DataPathError::negotiation(std::string(kEmptyHmacStrict)));
    return {};
  }
  if (!c->link_mac_key()) {
    if (strict)
      return std::unexpected(DataPathError::negotiation(std::string(kStrictMacNotInstalled)));
    if (mac_present && !subscription)
      return std::unexpected(DataPathError{DataPathError::HeaderMacAwaitingLinkNegotiation{conn}});
    return {};
  }
  const auto& link_id = c->link_id();
  if (!link_id || link_id->empty())
    return std::unexpected(DataPathError{DataPathError::HeaderMacAwaitingLinkNegotiation{conn}});
  if (auto ok = verify_header_mac(*c->link_mac_key(), *header, *link_id); !ok)
    return std::unexpected(DataPathError{DataPathError::HeaderIntegrity{ok.error()}});
  return {};
}

// ---- notices -----------------------------------------------------------------------------

asio::awaitable<void> notify_local_app_error(MessageProcessor& processor, std::uint64_t conn,
                                             DataPathError error) {
  log::debug(kProcessingTarget, "sending error to local application", {{"conn_index", conn}});
  auto c = processor.forwarder().get_connection(conn);
  if (!c) {
    log::error(kProcessingTarget, "error sending error to local app: connection " +
                                      std::to_string(conn) + " not found");
    co_return;
  }
  log::debug(kProcessingTarget, "try to notify the error to the local application");
  auto* server = std::get_if<ServerChannel>(&c->channel());
  if (!server) co_return;
  ErrorPayload payload{error.text(), std::nullopt};
  if (auto* p = error.get<DataPathError::MessageProcessingError>(); p && p->msg)
    payload.session_context = MessageContext::from_message(*p->msg);
  auto sender = server->sender;
  auto sent = co_await sender.send(ResponseItem(
      std::unexpected(net::grpc::Status::with(net::grpc::Code::Internal, payload.to_json()))));
  if (!sent)
    log::debug(kProcessingTarget, "unable to notify the error to the local app",
               {{"error", error.chain_text()}});
}

asio::awaitable<void> notify_lost_subscription(RemovedSubscriptions removed,
                                               std::optional<rt::Sender<ResponseItem>> sender,
                                               std::uint64_t conn) {
  if (!sender) co_return;
  for (auto& [name, ids] : removed) {
    log::debug(kProcessingTarget, "notify control plane about lost subscription",
               {{"local_sub", name.to_string()}});
    proto::MessageBuilder b;
    b.source(name).destination(name).recv_from(conn).fanout(1).ttl(8);
    auto notice = b.build_unsubscribe();
    if (!notice) continue;
    auto sent = co_await sender->send(ResponseItem(std::move(*notice)));
    if (!sent)
      log::debug(kProcessingTarget, "failed to send unsubscribe to control plane",
                 {{"local_sub", name.to_string()}, {"error", sent.error().text()}});
  }
}

// ---- the task ----------------------------------------------------------------------------

asio::awaitable<void> MessageProcessor::run_stream(std::unique_ptr<StreamTask> t) {
  auto self = shared_from_this();
  bool registered = false;
  if (auto* reg = std::get_if<ConnectionRegistration::Registered>(&t->registration->form)) {
    t->conn_index = reg->index;
    t->category = t->conn_type;
    registered = true;
    report_outcome(*t, reg->index);
  } else {
    auto negotiated = co_await negotiate_stream(t);
    if (!negotiated) co_return;
    if (!co_await register_stream(t, std::move(*negotiated))) co_return;
    registered = true;
  }
  // What the record held now lives in the connection table.
  t->registration.reset();
  co_await receive_stream(t);
  co_await close_stream(self, t, registered);
}

// negotiate_stream runs the link negotiation of a new connection, bounded by the negotiation
// timeout and cut short by the drain or the task's cancellation. On failure it reports the
// outcome, closes the stream and returns nothing.
asio::awaitable<std::optional<LinkNegotiationOutcome>> MessageProcessor::negotiate_stream(
    const std::unique_ptr<StreamTask>& t) {
  auto& fresh = std::get<ConnectionRegistration::New>(t->registration->form);
  DataplaneConnection& conn = fresh.connection;
  LinkNegotiationContext ctx{settings_.node_id, settings_.deployment_name, t->conn_type,
                             conn.client_config()
                                 ? conn.client_config()->tls_setting.config.enforce_pqc
                                 : settings_.enforce_pqc};
  // The accepting side answers a request to be a peer with the kind it grants: a link whose
  // upgrade it withholds is Remote at both ends, and its dialler signs what it sends.
  ctx.grant = [this, task = t.get()](const LinkNegotiationOutcome& asked,
                                     const DataplaneConnection& c) {
    if (asked.connection_type != ConnType::Peer) return asked.connection_type;
    task->peer_withheld =
        peer_upgrade_withheld(asked.node_id, asked.deployment_name, c.verified_identity());
    return task->peer_withheld ? ConnType::Remote : ConnType::Peer;
  };
  const auto now = clock_.now();
  const bool bounded = settings_.negotiation_timeout < (rt::TimePoint::max() - now);
  const rt::TimePoint deadline =
      bounded ? now + settings_.negotiation_timeout : rt::TimePoint::max();
  auto negotiate = [&]() -> asio::awaitable<DataPathResult<LinkNegotiationOutcome>> {
    if (!bounded) co_return co_await negotiate_link(conn, *t->stream, ctx);
    auto ev = co_await rt::select(negotiate_link(conn, *t->stream, ctx), clock_.sleep_to(deadline));
    if (std::holds_alternative<rt::Elapsed>(ev))
      co_return std::unexpected(
          DataPathError::negotiation("timed out waiting for link negotiation"));
    co_return std::move(std::get<DataPathResult<LinkNegotiationOutcome>>(ev));
  };
  auto ev = co_await rt::select(negotiate(), t->drain.signal.started(), t->token.cancelled());
  if (std::holds_alternative<rt::Draining>(ev) || std::holds_alternative<rt::Cancelled>(ev)) {
    log::info(kProcessingTarget, std::holds_alternative<rt::Draining>(ev)
                                     ? "shutting down during link negotiation"
                                     : "connection cancelled during link negotiation");
    const DataPathError stopped{DataPathError::ShuttingDownError{}};
    refuse_link(conn, stopped);
    report_outcome(*t, std::unexpected(stopped));
    t->stream->close();
    co_return std::nullopt;
  }
  auto negotiated = std::move(std::get<DataPathResult<LinkNegotiationOutcome>>(ev));
  const auto* accepted = std::get_if<ServerChannel>(&conn.channel());
  if (!negotiated) {
    if (conn.client_config()) {
      // A link this node dialled: the operator's concern, and as frequent as its retries.
      log::error(kProcessingTarget, "link negotiation failed, closing connection",
                 {{"error", negotiated.error().chain_text()}});
    } else if (auto left_out = refused_links_log_.admit(clock_.now())) {
      // A link a remote opened: the remote's doing, and it may open as many as it likes.
      log::warn(kProcessingTarget, "link negotiation failed, closing connection",
                {{"peer", conn.remote_addr().value_or("unknown")},
                 {"error", negotiated.error().chain_text()},
                 {"left_out", *left_out}});
    }
    refuse_link(conn, negotiated.error());
    report_outcome(*t, std::unexpected(std::move(negotiated.error())));
    t->stream->close();
    co_return std::nullopt;
  }
  if (accepted) accepted->vouch.vouch();  // the connection carries a negotiated link
  co_return std::move(*negotiated);
}

// register_stream enters a negotiated connection in the tables and acts on the kind of link the
// negotiation settled; false when the link is refused (it then leaves the tables at once).
asio::awaitable<bool> MessageProcessor::register_stream(const std::unique_ptr<StreamTask>& t,
                                                        LinkNegotiationOutcome negotiated) {
  auto& fresh = std::get<ConnectionRegistration::New>(t->registration->form);
  DataplaneConnection& conn = fresh.connection;
  const bool initiator = conn.is_client_channel() && conn.client_config().has_value();
  const std::uint64_t id = forwarder_.add_connection(std::move(conn), fresh.index);
  t->conn_index = id;
  log::debug(kProcessingTarget, "connection registered after link negotiation", {{"idx", id}});
  active_connections_event(1);
  auto entry = forwarder_.get_connection(id);
  const std::string link_id = entry ? entry->link_id().value_or("") : std::string();
  if (initiator && t->conn_type == ConnType::Peer && negotiated.connection_type != ConnType::Peer) {
    // The remote did not admit this node as a peer: the link is what the remote answered, and
    // what this node sends on it carries the header MAC of a Remote link.
    log::warn(kProcessingTarget, "peer upgrade withheld by the remote node, link stays Remote",
              {{"conn_index", id}, {"link_id", link_id}, {"remote_node_id", negotiated.node_id}});
    forwarder_.connections().set_conn_type(id, negotiated.connection_type);
  }
  if (t->peer_withheld) {
    const std::string identity =
        entry && entry->verified_identity() ? *entry->verified_identity() : std::string("none");
    log::warn(kProcessingTarget, *t->peer_withheld,
              {{"in_connection", id},
               {"link_id", link_id},
               {"remote_node_id", negotiated.node_id},
               {"verified_identity", identity}});
    // A link of a node discovery has not reported yet, or of a node with a live peer link, is
    // closed once the node is reported or that link ends, so that the node dials again and
    // becomes a peer; at once when that came while the link was being negotiated.
    const bool until_discovered = t->peer_withheld == kWithheldNotDiscovered;
    if (auto states = peer_forwarder()->peer_states();
        states && (until_discovered || t->peer_withheld == kWithheldAlreadyLinked) &&
        !states->hold_back(negotiated.node_id, id,
                           until_discovered ? PeerStateTable::HeldUntil::Discovered
                                            : PeerStateTable::HeldUntil::LinkEnds)) {
      log::debug(kProcessingTarget, "withheld link closed: what it waited for has come",
                 {{"in_connection", id}, {"remote_node_id", negotiated.node_id}});
      (void)disconnect(id);
    }
  }
  t->category = negotiated.connection_type;
  std::optional<DataPathError> failed;
  switch (negotiated.connection_type) {
    case ConnType::Remote:
      if (t->control_plane) {
        auto notice = build_link_negotiation_message(link_id, "", false, std::nullopt, std::nullopt,
                                                     proto::ConnectionType::Remote, "", "");
        (void)co_await send_bounded(*t->control_plane, ResponseItem(std::move(notice)), clock_,
                                    settings_.send_timeout);
      }
      break;
    case ConnType::Peer:
      // Only a link a remote opened is judged here; the dialling side records its peer
      // itself once the link is up.
      if (initiator) break;
      if (!co_await upgrade_to_peer(negotiated.node_id, negotiated.deployment_name, id, link_id)) {
        log::error(kProcessingTarget, "peer upgrade failed after negotiation",
                   {{"error", "peer upgrade refused"}});
        failed = DataPathError::negotiation("peer upgrade refused");
      }
      break;
    case ConnType::Edge:
      forwarder_.connections().set_conn_type(id, ConnType::Edge);
      break;
    case ConnType::Local:
      break;
  }
  if (failed) {
    // A refused link never reaches its receive loop and leaves the table at once; the
    // upgrade has told the remote why, with an error status.
    report_outcome(*t, std::unexpected(std::move(*failed)));
    t->stream->close();
    auto removed = forwarder_.on_connection_drop(id, t->category);
    remote_subscriptions_.remove_connection(id);
    active_connections_event(-1);
    co_return false;
  }
  report_outcome(*t, id);
  co_return true;
}

// receive_stream processes what the connection receives until it ends, the drain starts or the
// task is cancelled.
asio::awaitable<void> MessageProcessor::receive_stream(const std::unique_ptr<StreamTask>& t) {
  // An item already queued is taken without a wait, up to kReceiveBurst in a row: then the
  // loop lets the other tasks of the executor have their turn before it waits. The wait itself
  // ends on an item, the drain or the token, with no select (whose branch coroutines and
  // strand cost more than the message's own processing).
  std::size_t burst = 0;
  // The messages of a burst look the tables up through these holds, which are let go whenever
  // the loop stops to wait or yield: the loop never keeps a removed connection's record alive.
  TableReaders readers;
  auto wait = [&t](BoxedInbound& item, rt::FlagWait<rt::Draining> draining,
                   rt::FlagWait<rt::Cancelled> cancelled) {
    return t->stream->next_boxed_until(item, std::move(draining), std::move(cancelled));
  };
  // A message that needs no wait is served by the poll itself, with no coroutine of its own:
  // the body of the loop, a coroutine, is made only for an item the poll could not finish and
  // for the item a wait took. Its frame holds only what every such item needs, so that it stays
  // small enough for the executor's recycled frames. What may wait (the report to the control
  // plane, the full routing path, the notice of an error to a local application) runs in
  // coroutines of its own, whose frames are made only when needed.
  //
  // check_received: the end of the stream, its ending status, and the header check of a link.
  // A Flow when the item is done with here; `valid` says whether the message validates.
  auto check_received = [&](const BoxedInbound& item, bool& valid) -> std::optional<rt::Flow> {
    if (!item) {
      log::debug(kProcessingTarget, "end of stream", {{"conn_index", t->conn_index}});
      return rt::Flow::Break;
    }
    if (!item->has_value()) {
      const LinkStatus& st = item->error();
      if (st.status.code == net::grpc::Code::PermissionDenied) {
        log::warn(kProcessingTarget, "connection rejected by remote, will not reconnect",
                  {{"conn_index", t->conn_index}, {"message", st.status.message}});
        t->try_to_reconnect = false;
      } else if (st.io_error) {
        if (has_io_broken_pipe(st))
          log::info(kProcessingTarget, "connection closed by peer",
                    {{"conn_index", t->conn_index}});
      } else if (auto c = forwarder_.get_connection(t->conn_index); c && c->flow().aborted()) {
        // The datapath closed the link itself, for its stall, and said so.
        log::info(kProcessingTarget, "stalled link closed",
                  {{"conn_index", t->conn_index}, {"status", st.status.message}});
      } else {
        log::error(kProcessingTarget, "error receiving messages",
                   {{"error", std::string(net::grpc::code_name(st.status.code)) + ": " +
                                  st.status.message}});
      }
      return rt::Flow::Break;
    }
    const proto::Message& msg = **item;
    // A message that does not validate never reaches the accessors below; processing refuses
    // it as malformed.
    valid = msg.validate().has_value();
    if (!t->is_local && valid && !msg.is_link() && !msg.is_subscription_ack()) {
      if (auto ok = verify_header_integrity(*this, t->conn_index, msg, t->require_header_mac,
                                            readers.connections);
          !ok) {
        log::error(kProcessingTarget, "KOVA header integrity verification failed",
                   {{"conn_index", t->conn_index}, {"error", ok.error().text()}});
        return rt::Flow::Continue;
      }
    }
    return std::nullopt;
  };
  auto reports_to_control_plane = [&](const proto::Message& msg, bool valid) {
    return !t->is_local && valid && (msg.is_subscribe() || msg.is_unsubscribe()) &&
           !t->from_control_plane && t->control_plane;
  };
  auto report_to_control_plane = [&](const proto::Message& msg) -> asio::awaitable<void> {
    auto c = forwarder_.get_connection(t->conn_index);
    if (c && (c->connection_type() == ConnType::Remote || c->connection_type() == ConnType::Edge)) {
      proto::MessageBuilder b;
      b.source(msg.get_source()).destination(msg.get_destination());
      auto report_msg = msg.is_subscribe() ? b.build_subscribe() : b.build_unsubscribe();
      if (report_msg)
        (void)co_await send_bounded(*t->control_plane, ResponseItem(std::move(*report_msg)), clock_,
                                    settings_.send_timeout);
    }
  };
  // The error a local application is to be told of, from outcome() to process_waiting().
  std::optional<DataPathError> to_notify;
  // outcome: what the processing's result means for the loop; nullopt when the error is still
  // to be told to the local application (kept in `to_notify`).
  auto outcome = [&](DataPathResult<void>&& processed) -> std::optional<rt::Flow> {
    if (processed) return rt::Flow::Continue;
    if (processed.error().is<DataPathError::NegotiationError>()) {
      log::error(kProcessingTarget, "fatal link negotiation error, closing connection",
                 {{"conn_index", t->conn_index}});
      t->try_to_reconnect = false;
      return rt::Flow::Break;
    }
    log::debug(kProcessingTarget, "error processing incoming message",
               {{"conn_index", t->conn_index}, {"error", processed.error().text()}});
    if (!t->is_local) return rt::Flow::Continue;
    to_notify.emplace(std::move(processed.error()));
    return std::nullopt;
  };
  // The message's processing where it waits: the full routing path (when nothing is left in
  // `to_notify`), then the notice of its error to the local application.
  auto process_waiting = [&](BoxedInbound item) -> asio::awaitable<rt::Flow> {
    if (!to_notify) {
      auto routing = route_message(std::move(**item), t->conn_index, t->category);
      DataPathResult<void> processed = co_await std::move(routing);
      if (auto flow = outcome(std::move(processed))) co_return *flow;
    }
    DataPathError error = *std::move(to_notify);
    to_notify.reset();
    auto span = std::make_shared<const log::Span>(log::Level::Info, kProcessingTarget,
                                                  "send_error_to_local_app",
                                                  log::Fields{{"service_id", settings_.node_id}});
    auto notifying = rt::in_span(std::move(span),
                                 notify_local_app_error(*this, t->conn_index, std::move(error)));
    co_await std::move(notifying);
    co_return rt::Flow::Continue;
  };
  // A fan-out's deliveries to targets whose queues were full, from process_now to
  // deliver_pending: the stream takes nothing more until they are done.
  PendingDeliveries pending;
  // The deliveries in `pending`, each waited for in turn, then the notice of an error to a
  // local application.
  auto deliver_pending = [&](BoxedInbound item) -> asio::awaitable<rt::Flow> {
    auto delivering = deliver_waiting(std::exchange(pending, PendingDeliveries{}));
    DataPathResult<void> processed = co_await std::move(delivering);
    if (!processed) counter("monotonic_counter.num_message_process_errors");
    if (auto flow = outcome(std::move(processed))) co_return *flow;
    auto notifying = process_waiting(std::move(item));
    co_return co_await std::move(notifying);
  };
  // A publication that needs no wait is routed in place, without the coroutines of the full
  // path (their frames cost more than the routing itself); a fan-out is sent in place to every
  // target with room. nullopt: process_waiting, or deliver_pending, goes on.
  auto process_now = [&](proto::Message& msg, bool valid) -> std::optional<rt::Flow> {
    auto now = process_without_wait(msg, t->conn_index, t->category, readers, valid, &pending);
    if (!now) return std::nullopt;
    return outcome(std::move(*now));
  };
  // How far serve_now got with the item in hand before it stopped: the body goes on from there.
  enum class Stage {
    Fresh,    // not served yet (an item a wait took)
    Decided,  // done with, the loop to go on as `decided` says
    Report,   // to be reported to the control plane, then processed (`valid` kept)
    Waiting,  // to be processed on the path that waits
    Deliver,  // sent in place but to full queues, whose deliveries wait in `pending`
  };
  Stage stage = Stage::Fresh;
  rt::Flow decided = rt::Flow::Continue;
  bool stage_valid = false;
  // serve_now serves an item as far as it can without waiting: true when it is done with and
  // the loop goes on; false with `stage` saying what is left.
  auto serve_now = [&](BoxedInbound& item) -> bool {
    bool valid = false;
    std::optional<rt::Flow> flow = check_received(item, valid);
    if (!flow) {
      if (reports_to_control_plane(**item, valid)) {
        stage = Stage::Report;
        stage_valid = valid;
        return false;
      }
      flow = process_now(**item, valid);
      if (!flow) {
        stage = pending.waiting.empty() ? Stage::Waiting : Stage::Deliver;
        return false;
      }
    }
    if (*flow == rt::Flow::Continue) return true;
    stage = Stage::Decided;
    decided = *flow;
    return false;
  };
  // An item already queued is taken without a wait and served at once, up to kReceiveBurst in
  // a row; one that is left to the body is handed over. Items travel boxed: the loop hands a
  // pointer on, never the message.
  auto poll = [&](BoxedInbound& item) {
    // What the burst routes to a link or a connection served on another thread wakes its
    // writer once, as the burst ends, for all of it.
    rt::WakeBatch batch;
    for (;;) {
      if (burst >= kReceiveBurst) {
        burst = 0;
        readers.release();
        return rt::Polled::Yield;
      }
      if (!t->stream->try_next_boxed(item)) break;
      ++burst;
      if (!serve_now(item)) return rt::Polled::Event;
      item.reset();
      // A stop that came meanwhile is seen by the wait, before it takes anything.
      if (t->drain.signal.is_started() || t->token.is_cancelled()) break;
    }
    burst = 0;
    readers.release();
    return rt::Polled::None;
  };
  // serve_run: `first`, and the subscriptions queued behind it, recorded and then carried out
  // in turn. What it took that is not one of them is left in `after` (`has_after`; an empty
  // item is the end of the stream), served as far as `after_stage` says.
  auto serve_run = [&](BoxedInbound first, BoxedInbound& after, bool& has_after,
                       Stage& after_stage) -> asio::awaitable<rt::Flow> {
    std::vector<BoxedInbound> run;
    run.push_back(std::move(first));
    while (run.size() < kRunMax && burst < kReceiveBurst && !t->drain.signal.is_started() &&
           !t->token.is_cancelled()) {
      BoxedInbound taken;
      if (!t->stream->try_next_boxed(taken)) break;
      ++burst;
      if (!taken || !taken->has_value() || !(**taken).is_subscribe()) {
        after = std::move(taken);
        has_after = true;
        after_stage = Stage::Fresh;
        break;
      }
      if (serve_now(taken)) continue;
      const Stage at = std::exchange(stage, Stage::Fresh);
      if (at == Stage::Waiting && !to_notify) {
        run.push_back(std::move(taken));
        continue;
      }
      after = std::move(taken);
      has_after = true;
      after_stage = at;
      break;
    }
    readers.release();
    auto peers = peer_forwarder();
    std::vector<proto::Message*> msgs;
    msgs.reserve(run.size());
    for (auto& item : run) msgs.push_back(&**item);
    std::vector<PlannedSubscription> planned = plan_subscriptions(msgs, t->conn_index, *peers);
    for (std::size_t i = 0; i < run.size(); ++i) {
      std::optional<DataPathResult<void>> processed =
          carry_out_now(planned[i].request, planned[i].plan, t->conn_index);
      if (!processed) {
        auto carrying =
            carry_out_subscription(std::move(*msgs[i]), t->conn_index, planned[i].request,
                                   std::move(planned[i].plan), peers);
        processed.emplace(co_await std::move(carrying));
      }
      if (!*processed) counter("monotonic_counter.num_message_process_errors");
      std::optional<rt::Flow> flow = outcome(std::move(*processed));
      if (!flow) {
        auto notifying = process_waiting(std::move(run[i]));
        flow = co_await std::move(notifying);
      }
      if (*flow == rt::Flow::Break) co_return rt::Flow::Break;
    }
    co_return rt::Flow::Continue;
  };
  auto receive = [&](BoxedInbound&& item) -> asio::awaitable<rt::Flow> {
    Stage at = std::exchange(stage, Stage::Fresh);
    for (;;) {
      if (at == Stage::Fresh) {
        if (serve_now(item)) co_return rt::Flow::Continue;
        at = std::exchange(stage, Stage::Fresh);
      }
      if (at == Stage::Decided) co_return decided;
      if (at == Stage::Deliver) {
        readers.release();  // what waits holds no table
        auto delivering = deliver_pending(std::move(item));
        co_return co_await std::move(delivering);
      }
      if (at == Stage::Report) {
        readers.release();  // what waits holds no table
        auto reporting = report_to_control_plane(**item);
        co_await std::move(reporting);
        if (auto flow = process_now(**item, stage_valid)) co_return *flow;
      }
      readers.release();
      // A subscription that takes the full path takes with it the subscriptions queued behind
      // it, up to kRunMax and what is left of the burst: the table records them under one version,
      // published before any of them is carried out (acknowledged), and each is then carried
      // out in turn as on its own. Only where nothing is reported to the control plane and
      // the node has no peer (whose forwarding may change how a later subscription is taken).
      // What is queued behind the run that is not a subscription, or waits on its own, is
      // served after it.
      if (to_notify || !(**item).is_subscribe() ||
          (!t->is_local && !t->from_control_plane && t->control_plane) ||
          !peer_forwarder()->peer_connections_except(std::nullopt).empty())
        break;
      BoxedInbound after;
      bool has_after = false;
      auto serving = serve_run(std::move(item), after, has_after, at);
      const rt::Flow flow = co_await std::move(serving);
      if (flow == rt::Flow::Break || !has_after) co_return flow;
      item = std::move(after);
    }
    auto waiting = process_waiting(std::move(item));
    co_return co_await std::move(waiting);
  };
  auto receiving = rt::loop_until_stopped_into<BoxedInbound>(
      t->token, t->drain.signal, std::move(poll), std::move(wait), std::move(receive));
  const rt::LoopEnd end = co_await std::move(receiving);
  if (std::holds_alternative<rt::Draining>(end)) {
    log::info(kProcessingTarget, "shutting down stream on drain", {{"conn_index", t->conn_index}});
    t->try_to_reconnect = false;
    t->drain.hold.release();  // the drain need not wait for the clean-up
  } else if (std::holds_alternative<rt::Cancelled>(end)) {
    log::info(kProcessingTarget, "shutting down stream on cancellation token",
              {{"conn_index", t->conn_index}});
    t->try_to_reconnect = false;
  }
}

// close_stream reconnects a lost dialled link, or drops the connection from the tables and
// tells the peers and the control plane what it served.
asio::awaitable<void> MessageProcessor::close_stream(const std::shared_ptr<MessageProcessor>& self,
                                                     const std::unique_ptr<StreamTask>& t,
                                                     bool registered) {
  t->stream->close();
  Reconnector reconnect;
  PeerLinkLost peer_link_lost;
  {
    std::shared_lock lock(slots_mu_);
    reconnect = reconnector_;
    peer_link_lost = peer_link_lost_;
  }
  bool reconnect_failed = false;
  RemovedSubscriptions taken;
  if (t->try_to_reconnect && t->category != ConnType::Remote && t->client_config && reconnect) {
    // A peer's routes take no traffic while its link is down, and come back only from its own
    // full sync once the link is: a peer that restarted may no longer serve them.
    if (t->category == ConnType::Peer) {
      if (auto rows = forwarder_.subscriptions().remove_connection(t->conn_index, ConnType::Peer))
        taken = std::move(*rows);
    }
    if (co_await reconnect(self, std::move(*t->client_config), t->token, t->conn_index)) co_return;
    reconnect_failed = true;
  } else {
    log::debug(kProcessingTarget, "close connection", {{"conn_index", t->conn_index}});
  }
  // A link this node dialled as a peer that the remote kept Remote: once it is lost, the node
  // is dialled again as a peer (the remote may admit it by then).
  std::optional<std::string> withheld_peer;
  if (t->try_to_reconnect && t->client_config && t->category == ConnType::Remote &&
      t->client_config->connection_type == ConnType::Peer) {
    if (auto c = forwarder_.get_connection(t->conn_index)) withheld_peer = c->remote_node_id();
  }
  // The routes taken out before the failed reconnection go with the link: the notices below
  // cover them too.
  RemovedSubscriptions removed = std::move(taken);
  for (auto& entry : forwarder_.on_connection_drop(t->conn_index, t->category))
    removed.push_back(std::move(entry));
  remote_subscriptions_.remove_connection(t->conn_index);
  auto peers = peer_forwarder();
  if (t->category == ConnType::Peer) peers->remove_peer(t->conn_index);
  // The peer node of a lost link is no longer connected: its entry goes, so that it is
  // dialled or registered afresh when it comes back.
  if (auto states = peers->peer_states()) {
    if (auto node = states->remove_connection(t->conn_index)) {
      log::debug("kova_datapath::sync::forwarder", "peer state removed with its link",
                 {{"peer_id", *node}, {"conn_id", t->conn_index}});
      // A link this node dialled and could not get back: whoever dials the node again, it is
      // this node (the other side waits to be dialled).
      if (reconnect_failed && t->category == ConnType::Peer && peer_link_lost)
        peer_link_lost(self, *node);
      // The links of the node that waited for this one to end may now become its peer link.
      for (auto held : states->release_held(*node)) (void)disconnect(held);
    }
  }
  if (withheld_peer && peer_link_lost) peer_link_lost(self, *withheld_peer);

  // Every name no connection holds any more is withdrawn from the peers it was forwarded to,
  // however many: no bound but the drain, and each peer at its own pace.
  std::vector<Withdrawal> withdrawals;
  for (const auto& [name, ids] : removed) {
    const std::vector<log::Field> fields{{"name", name.to_string()},
                                         {"conn_index", t->conn_index},
                                         {"category", conn_type_name(t->category)}};
    if (held_here(*this, name)) {
      log::debug(kProcessingTarget, "name still reachable, not emitting removal",
                 {fields[0], fields[1], fields[2]});
      continue;
    }
    log::debug(kProcessingTarget, "notifying peers of unsubscription (connection drop)",
               {fields[0], fields[1], fields[2]});
    auto id = peers->forwarded_id(name);
    if (!id) continue;
    peers->forget_forwarded_subscription(name, *id);
    auto notice = build_peer_unsubscribe(name, *id, peers->peer_message_ttl());
    if (!notice) {
      log::warn(kProcessingTarget, "failed to build peer message",
                {{"action", "unsubscribe"}, {"error", notice.error().text()}, fields[0]});
      continue;
    }
    withdrawals.push_back(Withdrawal{name, std::move(*notice)});
  }
  co_await withdraw_from_peers(self, *peers, std::move(withdrawals), t->drain.signal);

  // The control plane's notices may wait on it: bounded, and cut short by the drain.
  if (!t->is_local) {
    struct NoticesSent {};
    auto ev =
        co_await rt::select(rt::named<NoticesSent>(notify_lost_subscription(
                                std::move(removed), std::move(t->control_plane), t->conn_index)),
                            t->drain.signal.started(), clock_.sleep(settings_.drop_notice_limit));
    if (std::holds_alternative<rt::Elapsed>(ev))
      log::warn(kProcessingTarget, "connection drop notices cut short",
                {{"conn_index", t->conn_index}});
  }
  if (registered) active_connections_event(-1);
}

}  // namespace parlanx::fabric::datapath
