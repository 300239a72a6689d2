#include "fabric/datapath/message_processor.h"

#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/processing_events.h"
#include "fabric/proto/codec.h"
#include "log/log.h"

// The processor's handling of what a connection receives (checks, header updates, routing of
// publications) and its one sending path.
namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

bool is_routed(const proto::Message& m) {
  return std::holds_alternative<proto::Subscribe>(m.message_type) ||
         std::holds_alternative<proto::Unsubscribe>(m.message_type) ||
         std::holds_alternative<proto::Publish>(m.message_type);
}

// prepare_send readies `msg` for connection `conn`: routing hints cleared, the header signed on
// a keyed Remote or Edge link (refused on a strict one without a key), the MAC removed before a
// local application.
DataPathResult<void> prepare_send(proto::Message& msg, const DataplaneConnection& c,
                                  std::uint64_t conn) {
  if (!is_routed(msg)) return {};
  msg.clear_routing_hints();
  const ConnType kind = c.connection_type();
  const bool protected_kind = kind == ConnType::Remote || kind == ConnType::Edge;
  if (protected_kind && c.require_header_mac() && !c.link_mac_key())
    return std::unexpected(DataPathError::negotiation(std::string(kStrictMacNotInstalled)));
  if (protected_kind && c.link_mac_key()) {
    const std::string* link_id = c.link_id() ? &*c.link_id() : nullptr;
    if (!link_id && c.client_config()) link_id = &c.client_config()->link_id;
    if (!link_id || link_id->empty())
      return std::unexpected(DataPathError{DataPathError::HeaderMacAwaitingLinkNegotiation{conn}});
    if (auto signed_ = sign_header_mac(*c.link_mac_key(), msg.get_kova_header_mut(), *link_id);
        !signed_)
      return std::unexpected(DataPathError{DataPathError::HeaderIntegrity{signed_.error()}});
  }
  if (kind == ConnType::Local && !c.is_client_channel())
    msg.get_kova_header_mut().header_mac.reset();
  return {};
}

}  // namespace

asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>>
MessageProcessor::send_keep(proto::Message&& msg, std::uint64_t conn) {
  using Out = std::pair<DataPathResult<void>, std::optional<proto::Message>>;
  auto c = forwarder_.get_connection(conn);
  if (!c) co_return Out{std::unexpected(DataPathError::connection_not_found(conn)), std::move(msg)};
  if (auto ready = prepare_send(msg, *c, conn); !ready)
    co_return Out{std::unexpected(std::move(ready.error())), std::move(msg)};
  co_return co_await send_prepared(std::move(msg), *c, conn);
}

asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>>
MessageProcessor::send_prepared(proto::Message&& msg, const DataplaneConnection& c,
                                std::uint64_t conn) {
  using Out = std::pair<DataPathResult<void>, std::optional<proto::Message>>;
  auto sent = co_await c.send_within(std::move(msg), clock_, settings_.send_timeout);
  if (sent) co_return Out{DataPathResult<void>{}, std::nullopt};
  if (sent.error().first == SendFailure::TimedOut)
    co_return Out{std::unexpected(DataPathError{DataPathError::ConnectionSendError{}}),
                  std::nullopt};
  auto back = std::move(sent.error().second);
  if (back)
    co_return Out{std::unexpected(DataPathError::processing(
                      DataPathError::connection_not_found(conn), std::move(*back))),
                  std::nullopt};
  co_return Out{std::unexpected(DataPathError::connection_not_found(conn)), std::nullopt};
}

asio::awaitable<DataPathResult<void>> MessageProcessor::send_to_connection(proto::Message msg,
                                                                           std::uint64_t conn) {
  auto [result, back] = co_await send_keep(std::move(msg), conn);
  co_return std::move(result);
}

asio::awaitable<void> MessageProcessor::send_subscription_ack(std::uint64_t conn,
                                                              std::uint64_t subscription_id,
                                                              const DataPathError* error) {
  proto::Message ack;
  ack.message_type = proto::SubscriptionAck{subscription_id, error == nullptr,
                                            error ? ack_error_text(*error) : ""};
  auto sent = co_await send_to_connection(std::move(ack), conn);
  if (!sent)
    log::error(kProcessingTarget, "failed to send subscription ack",
               {{"error", sent.error().chain_text()}});
}

// ---- dispatch ----------------------------------------------------------------------------

std::optional<DataPathResult<void>> MessageProcessor::begin_processing(proto::Message& msg,
                                                                       std::uint64_t conn,
                                                                       ConnType conn_type,
                                                                       bool validated) {
  if (debug_on())
    log::debug(kProcessingTarget, "received message from connection", {{"conn_index", conn}});
  counter("monotonic_counter.num_processed_messages");
  if (auto valid = validated ? proto::MessageResult<void>{} : msg.validate(); !valid) {
    counter("monotonic_counter.num_messages_by_type", CounterLabel{"message_type", "none"});
    return std::unexpected(DataPathError::processing(
        DataPathError{DataPathError::MalformedMessage{valid.error()}}, std::move(msg)));
  }
  if (msg.is_link()) {
    const auto payload = msg.get_link_negotiation_payload();
    if (conn_type == ConnType::Local)
      log::debug(kProcessingTarget, "ignoring link message received on local connection",
                 {{"conn_index", conn}});
    else
      log::debug(kProcessingTarget,
                 "ignoring link negotiation message on already-negotiated connection",
                 {{"in_connection", conn},
                  {"link_id", payload ? payload->link_id : std::string()},
                  {"is_reply", payload && payload->is_reply}});
    return DataPathResult<void>{};
  }
  if (msg.is_subscription_ack()) {
    const auto& ack = msg.get_subscription_ack();
    AckOutcome result{};
    if (!ack.success)
      result = std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{ack.error}});
    peer_forwarder()->handle_remote_ack(conn, ack.subscription_id, std::move(result));
    return DataPathResult<void>{};
  }
  // Routing hints are for in-process clients only: a node's links cannot steer this node.
  if (conn_type != ConnType::Local) msg.clear_routing_hints();
  msg.set_incoming_conn(conn);
  if (conn_type != ConnType::Local && msg.decrement_ttl() == 0) {
    log::debug(kProcessingTarget, "dropping message: TTL expired", {{"conn_index", conn}});
    return std::unexpected(DataPathError{DataPathError::TtlExpired{}});
  }
  return std::nullopt;
}

std::optional<DataPathResult<void>> MessageProcessor::process_without_wait(proto::Message& msg,
                                                                           std::uint64_t conn,
                                                                           ConnType conn_type,
                                                                           TableReaders& readers,
                                                                           bool validated) {
  if (auto done = begin_processing(msg, conn, conn_type, validated)) return done;
  auto routed = publish_now(msg, conn, conn_type, readers);
  if (routed && !*routed) counter("monotonic_counter.num_message_process_errors");
  return routed;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::route_message(proto::Message&& msg,
                                                                      std::uint64_t conn,
                                                                      ConnType conn_type) {
  DataPathResult<void> result;
  const bool publish = msg.is_publish();
  const bool subscribe = msg.is_subscribe();
  if (publish)
    result = co_await process_publish(std::move(msg), conn, conn_type);
  else
    result = co_await process_subscription(std::move(msg), conn, subscribe);
  if (!result) counter("monotonic_counter.num_message_process_errors");
  co_return result;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::process_incoming_message(
    proto::Message&& msg, std::uint64_t conn, ConnType conn_type) {
  {
    TableReaders readers;  // for this message alone, let go before route_message waits
    if (auto done = process_without_wait(msg, conn, conn_type, readers)) co_return std::move(*done);
  }
  co_return co_await route_message(std::move(msg), conn, conn_type);
}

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

}  // namespace

std::optional<DataPathResult<void>> MessageProcessor::publish_now(proto::Message& msg,
                                                                  std::uint64_t conn,
                                                                  ConnType conn_type,
                                                                  TableReaders& readers) {
  // Fan-outs to many, and debug logging, take the full path of process_publish.
  if (!msg.is_publish() || debug_on()) return std::nullopt;
  proto::KovaHeader& header = msg.get_kova_header_mut();
  const std::optional<std::uint64_t> forward_to = header.forward_to;
  if ((!forward_to && msg.get_fanout() != 1) || !header.destination) return std::nullopt;
  // Counted as process_publish counts it, once the publication is done with here.
  auto done = [](DataPathResult<void> result) -> std::optional<DataPathResult<void>> {
    counter("monotonic_counter.num_messages_by_type", CounterLabel{"method", "publish"});
    return result;
  };
  std::uint64_t target = 0;
  if (forward_to) {
    target = *forward_to;
  } else {
    ConnKinds kinds = kAllKinds;
    if (conn_type == ConnType::Peer) kinds[2] = settings_.forward_between_peers;
    auto one = forwarder_.subscriptions().match_one(*header.destination, conn, kinds,
                                                    readers.subscriptions);
    if (!one)
      return done(
          std::unexpected(DataPathError::processing(std::move(one.error()), std::move(msg))));
    target = *one;
  }
  // The record is the one the readers' pool holds: no reference of its own.
  const DataplaneConnection* c = forwarder_.connections().find(target, readers.connections);
  if (!c) return done(std::unexpected(DataPathError::connection_not_found(target)));
  const std::optional<std::uint64_t> recv_from = header.recv_from;
  if (auto ready = prepare_send(msg, *c, target); !ready)
    return done(publication_send_result(std::unexpected(std::move(ready.error())), std::move(msg)));
  if (auto put = c->try_send(msg); put || put.error() == SendFailure::Full) {
    if (!put) dropped_publication(*c, target);
    return done(DataPathResult<void>{});
  }
  // The target's channel is closed: process_publish does it all again, from the message as it
  // came, and reports it.
  proto::KovaHeader& again = msg.get_kova_header_mut();
  again.forward_to = forward_to;
  again.recv_from = recv_from;
  return std::nullopt;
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
  ConnKinds kinds = kAllKinds;
  if (conn_type == ConnType::Peer) kinds[2] = settings_.forward_between_peers;
  // Read in place: the message is moved only once the destination is no longer used.
  const proto::Name& dst = msg.get_kova_header().get_destination();
  if (debug)
    log::debug(kProcessingTarget, "match and forward message",
               {{"name", dst.to_string()}, {"fanout", fanout}});

  // A strict refusal by a target fails this message, not the link it came on: it comes back
  // as MessageProcessingError (a bare NegotiationError would close the incoming link).
  auto send_one = [this](proto::Message&& m, std::uint64_t target) -> DataPathResult<void> {
    auto c = forwarder_.get_connection(target);
    if (!c) return std::unexpected(DataPathError::connection_not_found(target));
    if (auto ready = prepare_send(m, *c, target); !ready)
      return publication_send_result(std::unexpected(std::move(ready.error())), std::move(m));
    return send_publication(m, *c, target);
  };

  if (auto fwd = msg.get_forward_to()) {
    if (debug) log::debug(kProcessingTarget, "forwarding message to connection", {{"conn", *fwd}});
    co_return send_one(std::move(msg), *fwd);
  }
  if (fanout == 1) {
    auto one = forwarder_.subscriptions().match_one(dst, conn, kinds);
    if (!one) {
      if (debug)
        log::debug(kProcessingTarget, "no match for publish destination",
                   {{"name", dst.to_string()}, {"fanout", fanout}, {"error", one.error().text()}});
      co_return std::unexpected(DataPathError::processing(std::move(one.error()), std::move(msg)));
    }
    co_return send_one(std::move(msg), *one);
  }
  auto all = forwarder_.subscriptions().match_all(dst, conn, kinds);
  if (!all) {
    if (debug)
      log::debug(kProcessingTarget, "no match for publish destination",
                 {{"name", dst.to_string()}, {"fanout", fanout}, {"error", all.error().text()}});
    co_return std::unexpected(DataPathError::processing(std::move(all.error()), std::move(msg)));
  }
  const std::vector<std::uint64_t>& targets = *all;
  // Only the header differs between the targets (prepare_send): the content is encoded once,
  // here, and each target's copy shares it and its encoding, which its writer appends as it is.
  if (targets.size() > 1) msg.share_payload();
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
    proto::Message copy = msg;
    auto sent = send_one(std::move(copy), targets[i]);
    if (!sent) co_return sent;
  }
  co_return send_one(std::move(msg), targets.back());
}

DataPathResult<void> MessageProcessor::send_publication(proto::Message& msg,
                                                        const DataplaneConnection& c,
                                                        std::uint64_t conn) {
  auto put = c.try_send(msg);
  if (put) return {};
  if (put.error() == SendFailure::Full) {
    dropped_publication(c, conn);
    return {};
  }
  return std::unexpected(
      DataPathError::processing(DataPathError::connection_not_found(conn), std::move(msg)));
}

void MessageProcessor::dropped_publication(const DataplaneConnection& c, std::uint64_t conn) {
  const auto left_out = full_queue_log_.admit(clock_.now());
  if (!left_out) return;
  std::string remote = c.remote_node_id().value_or(c.remote_addr().value_or("local"));
  log::warn(kProcessingTarget,
            "dropping publications for a connection whose outbound queue is full",
            {{"conn_id", conn},
             {"remote", std::move(remote)},
             {"connection_type", conn_type_name(c.connection_type())},
             {"left_out", *left_out}});
}

}  // namespace parlanx::fabric::datapath
