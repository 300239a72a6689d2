#pragma once
// The state of one connection's task, shared by the processor's start of it and its body.
// Internal to the datapath.
#include <cstdint>
#include <memory>
#include <optional>

#include "fabric/datapath/message_processor.h"

namespace parlanx::fabric::datapath {

// A connection's record and configuration are large (a few KiB) beside the rest: the task holds
// them on the heap, the record only until the connection is registered, and the configuration
// only where the link was dialled (to dial it again).
struct MessageProcessor::StreamTask {
  std::unique_ptr<ConnectionRegistration> registration;
  std::unique_ptr<config::ClientConfig> client_config;
  std::unique_ptr<LinkInbound> stream;
  DrainHandles drain;
  rt::CancellationToken token;
  std::optional<rt::OneshotSender<DataPathResult<std::uint64_t>>> outcome;
  std::optional<rt::Sender<ResponseItem>> control_plane;
  ConnType conn_type = ConnType::Local;
  bool is_local = false;
  bool require_header_mac = false;
  bool from_control_plane = false;
  // Set by the task.
  std::uint64_t conn_index = 0;
  ConnType category = ConnType::Local;
  bool try_to_reconnect = true;
  /// Why the link, which asked to be a peer, was granted only Remote (the responder's event).
  std::optional<std::string_view> peer_withheld;
};

/// The target of the processor's events.
inline constexpr std::string_view kProcessingTarget = "kova_datapath::message_processing";

/// Why a link that asked to be a peer stays a plain Remote link on the accepting side.
inline constexpr std::string_view kWithheldNoDeployment =
    "peer upgrade withheld: no deployment name configured";
inline constexpr std::string_view kWithheldNotDiscovered =
    "peer upgrade withheld: node not reported by peer discovery";
inline constexpr std::string_view kWithheldIdentity =
    "peer upgrade withheld: verified identity does not name the node";
inline constexpr std::string_view kWithheldAlreadyLinked =
    "peer upgrade withheld: node already linked, new link waits until the live one ends";

/// verify_header_integrity checks the header MAC of a message received on a non-local
/// connection, by its kind and the connection's strict mode; the connection is looked up through
/// `reader`.
DataPathResult<void> verify_header_integrity(MessageProcessor& processor, std::uint64_t conn,
                                             const proto::Message& msg, bool strict,
                                             ConnectionTable::Reader& reader);

/// notify_local_app_error reports `error` to the local application on `conn` as an error status
/// with code 13 whose message is the JSON of an ErrorPayload.
boost::asio::awaitable<void> notify_local_app_error(MessageProcessor& processor, std::uint64_t conn,
                                                    DataPathError error);

/// notify_lost_subscription tells the control plane, one Unsubscribe per name, what a dropped
/// connection's subscriptions were.
boost::asio::awaitable<void> notify_lost_subscription(
    RemovedSubscriptions removed, std::optional<rt::Sender<ResponseItem>> sender,
    std::uint64_t conn);

}  // namespace parlanx::fabric::datapath
