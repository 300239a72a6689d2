/*
 * Applies one set of checks to what a connection receives and one preparation to what it sends. An
 * incoming message first goes through begin_processing, which finishes link messages,
 * acknowledgements and rejected messages. The rest are tried without waiting by
 * process_without_wait, and only what that leaves undone reaches the route_message coroutine.
 * Outgoing messages pass from send_keep through prepare_send to send_prepared, so headers are
 * signed or stripped before the message enters a connection's queue. Throughout, an empty optional
 * result means that routing is still to be done, while a filled one, success or error, ends the
 * message.
 */
#include "fabric/datapath/message_processor.h"

#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/processing_events.h"
#include "fabric/datapath/sending.h"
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

}  // namespace

// Message types other than the three routed ones pass untouched, so link negotiation can go out on
// a strict link before its MAC key is installed.
DataPathResult<void> prepare_send(proto::Message& msg, const DataplaneConnection& c,
                                  std::uint64_t conn) {
  if (!is_routed(msg)) return {};
  msg.clear_routing_hints();
  return prepare_cleared(msg, c, conn);
}

// Expects a routed message whose hints the caller has already cleared; it checks neither. On
// failure the message must not be sent.
DataPathResult<void> prepare_cleared(proto::Message& msg, const DataplaneConnection& c,
                                     std::uint64_t conn) {
  const ConnType kind = c.connection_type();
  const bool protected_kind = kind == ConnType::Remote || kind == ConnType::Edge;
  // Strict mode without a key refuses the send rather than letting an unsigned header out. Without
  // strict mode, a missing key means the message goes unsigned.
  if (protected_kind && c.require_header_mac() && !c.link_mac_key())
    return std::unexpected(DataPathError::negotiation(std::string(kStrictMacNotInstalled)));
  if (protected_kind && c.link_mac_key()) {
    // The connection's own link id wins, and the client configuration's is the fallback. With a
    // key but neither id, or an empty one, the send fails as still awaiting negotiation, since the
    // signature takes the link id as input.
    const std::string* link_id = c.link_id() ? &*c.link_id() : nullptr;
    if (!link_id && c.client_config()) link_id = &c.client_config()->link_id;
    if (!link_id || link_id->empty())
      return std::unexpected(DataPathError{DataPathError::HeaderMacAwaitingLinkNegotiation{conn}});
    if (auto signed_ = sign_header_mac(*c.link_mac_key(), msg.get_kova_header_mut(), *link_id);
        !signed_)
      return std::unexpected(DataPathError{DataPathError::HeaderIntegrity{signed_.error()}});
  }
  // A Local connection that is a client channel keeps the MAC; other Local ones get the header
  // without it.
  if (kind == ConnType::Local && !c.is_client_channel())
    msg.get_kova_header_mut().header_mac.reset();
  return {};
}

proto::Message subscription_ack(std::uint64_t sub_id, const DataPathError* error) {
  proto::Message ack;
  ack.message_type =
      proto::SubscriptionAck{sub_id, error == nullptr, error ? ack_error_text(*error) : ""};
  return ack;
}

asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>>
MessageProcessor::send_keep(proto::Message&& msg, std::uint64_t conn) {
  using Out = std::pair<DataPathResult<void>, std::optional<proto::Message>>;
  auto c = forwarder_.get_connection(conn);
  if (!c) co_return Out{std::unexpected(DataPathError::connection_not_found(conn)), std::move(msg)};
  // The message handed back here has already lost its routing hints, so a retry starts from the
  // cleared form.
  if (auto ready = prepare_send(msg, *c, conn); !ready)
    co_return Out{std::unexpected(std::move(ready.error())), std::move(msg)};
  // The connection handle lives in this coroutine's frame, which keeps the reference passed on
  // valid while the send waits.
  co_return co_await send_prepared(std::move(msg), *c, conn);
}

asio::awaitable<std::pair<DataPathResult<void>, std::optional<proto::Message>>>
MessageProcessor::send_prepared(proto::Message&& msg, const DataplaneConnection& c,
                                std::uint64_t conn) {
  using Out = std::pair<DataPathResult<void>, std::optional<proto::Message>>;
  auto sent = co_await c.send_within(std::move(msg), clock_, settings_.send_timeout);
  if (sent) co_return Out{DataPathResult<void>{}, std::nullopt};
  // A timeout gives no message back, in the pair or in the error, so the caller cannot retry with
  // it.
  if (sent.error().first == SendFailure::TimedOut)
    co_return Out{std::unexpected(DataPathError{DataPathError::ConnectionSendError{}}),
                  std::nullopt};
  // On other failures a returned message travels inside the processing error, wrapped around
  // connection_not_found, and the pair's second member stays empty.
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
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  co_return std::move(result);
}

// A null error acknowledges success. The error is read while the acknowledgement is built, before
// the send can wait. A failed send is only logged; the caller is not told.
asio::awaitable<void> MessageProcessor::send_subscription_ack(std::uint64_t conn,
                                                              std::uint64_t subscription_id,
                                                              const DataPathError* error) {
  auto sent = co_await send_to_connection(subscription_ack(subscription_id, error), conn);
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
    // The rejected message is moved into the error, so the caller's msg must not be used
    // afterwards.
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
    // A refusal by the remote is passed to the peer forwarder as the outcome for that subscription
    // id; receiving it still counts as success for this message.
    if (!ack.success)
      result = std::unexpected(DataPathError{DataPathError::RemoteSubscriptionAckError{ack.error}});
    peer_forwarder()->handle_remote_ack(conn, ack.subscription_id, std::move(result));
    return DataPathResult<void>{};
  }
  // Routing hints are for in-process clients only: a node's links cannot steer this node.
  if (conn_type != ConnType::Local) msg.clear_routing_hints();
  msg.set_incoming_conn(conn);
  // Messages from Local connections keep their TTL. For others, a decrement that returns 0 ends
  // the message before any routing.
  if (conn_type != ConnType::Local && msg.decrement_ttl() == 0) {
    log::debug(kProcessingTarget, "dropping message: TTL expired", {{"conn_index", conn}});
    return std::unexpected(DataPathError{DataPathError::TtlExpired{}});
  }
  return std::nullopt;
}

std::optional<DataPathResult<void>> MessageProcessor::process_without_wait(
    proto::Message& msg, std::uint64_t conn, ConnType conn_type, TableReaders& readers,
    bool validated, PendingDeliveries* pending) {
  if (auto done = begin_processing(msg, conn, conn_type, validated)) return done;
  auto routed = publish_now(msg, conn, conn_type, readers, pending);
  // Failures from begin_processing have returned by now, so this counts only failed routing. A
  // nullopt is not counted, as its outcome is not yet known.
  if (routed && !*routed) counter("monotonic_counter.num_message_process_errors");
  return routed;
}

asio::awaitable<DataPathResult<void>> MessageProcessor::route_message(proto::Message&& msg,
                                                                      std::uint64_t conn,
                                                                      ConnType conn_type) {
  DataPathResult<void> result;
  // The type is read before the message is moved away; afterwards it could no longer be relied on.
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
    // No pending deliveries are passed, so an empty result leaves the message intact for
    // route_message. begin_processing has already run and must not be repeated, or the TTL would
    // drop twice.
    if (auto done = process_without_wait(msg, conn, conn_type, readers)) co_return std::move(*done);
  }
  co_return co_await route_message(std::move(msg), conn, conn_type);
}

}  // namespace parlanx::fabric::datapath
