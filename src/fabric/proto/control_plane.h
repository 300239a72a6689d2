/*
 * Holds the control channel's messages as plain values that own their contents, so they can be
 * copied, compared and filled field by field with no call order to keep. A ControlMessage pairs an
 * id with one payload alternative, and that payload nests the smaller records for routes,
 * connections and their acks. Optional members tell an absent field from a zero one, while plain
 * members read as their default when nothing was set. ConnectionEntry and ConnectionDetails keep
 * enumerations as raw numbers, so an unknown number is carried on unchanged.
 */
#pragma once
// The messages of a node's control channel (package controller.proto.v1), as plain value
// records in the same style as the data-plane ones (messages.h), plus the protobuf well-known
// Struct/Value/ListValue that ConnectionDetails carries as free-form metadata.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fabric/proto/messages.h"

namespace parlanx::fabric::proto::control {

// ---- google.protobuf.Struct ---------------------------------------------------------------

enum class NullValue : std::int32_t { NullValue = 0 };

// Declared early because Struct and ListValue contain Values while a Value contains either of
// them. The containers keep their elements outside the object, which breaks the cycle.
struct Value;

struct ListValue {
  std::vector<Value> values;
  // The body must wait until Value is complete, since comparing the vectors compares their
  // elements.
  bool operator==(const ListValue&) const;
};

// The map keeps keys unique and sorted, so two Structs filled in a different order still compare
// equal.
struct Struct {
  std::map<std::string, Value> fields;
  bool operator==(const Struct&) const;
};

/// Value holds one of: null, a number, a text, a flag, a Struct or a ListValue (or nothing).
using ValueKind =
    std::variant<std::monostate, NullValue, double, std::string, bool, Struct, ListValue>;

// A fresh Value holds monostate, meaning no member is set, and differs from one holding NullValue.
// Equality looks at the alternative first, so the number 1.0 and the flag true are unequal; a NaN
// number is unequal even to itself.
struct Value {
  ValueKind kind;
  bool operator==(const Value&) const = default;
};

// Compares lengths, then elements in order; a nested list or Struct recurses through Value, so the
// call depth follows the nesting of the data.
inline bool ListValue::operator==(const ListValue& o) const {
  return values == o.values;
}
inline bool Struct::operator==(const Struct& o) const {
  return fields == o.fields;
}

// ---- control messages ---------------------------------------------------------------------

enum class RouteDirection : std::int32_t { Outgoing = 0, Incoming = 1 };

/// ConnType numbers as carried in ConnectionEntry.connection_type (differs from the data-plane
/// ConnectionType).
enum class ConnType : std::int32_t { Local = 0, Remote = 1, Peer = 2, Edge = 3 };

/// AuthMethod numbers as carried in ConnectionDetails.auth_method.
enum class AuthMethod : std::int32_t { None = 0, Spire = 1, Basic = 2, Jwt = 3, Oidc = 4 };

// Gives an empty view for a number without a name, such as 2.
std::string_view display_name(RouteDirection v);

struct Connection {
  std::string link_id;
  std::string config_data;  // client configuration JSON; may hold secrets, printed <redacted>
  bool operator==(const Connection&) const = default;
};

// An unset direction is distinct from Outgoing, though Outgoing is number 0: the two Routes
// compare unequal, and an encoding writes the direction when it is present.
struct Route {
  std::optional<Name> name;
  std::optional<std::string> link_id;
  std::optional<RouteDirection> direction;
  bool operator==(const Route&) const = default;
};

// Unlike in Route, direction here is a plain number, so an entry that never set it reads as
// Outgoing, and an unset connection_type reads as Local.
struct ConnectionEntry {
  std::uint64_t id = 0;
  std::int32_t connection_type = 0;  // ConnType number
  std::string config_data;           // printed <redacted>
  std::optional<std::string> link_id;
  std::int32_t direction = 0;  // RouteDirection number
  std::optional<std::string> peer_node_id;
  bool operator==(const ConnectionEntry&) const = default;
};

// Element order counts in the comparison: the same routes listed in another order make an unequal
// command.
struct ConfigurationCommand {
  std::vector<Connection> connections_to_create;
  std::vector<Route> routes_to_set;
  std::vector<Route> routes_to_delete;
  std::vector<std::string> connections_to_delete;
  bool reconcile = false;
  std::vector<ConnectionEntry> connections_received;
  bool operator==(const ConfigurationCommand&) const = default;
};

// Since success starts as false, an ack whose maker forgets to set it reads as a failure with an
// empty error_msg.
struct ConnectionAck {
  std::string link_id;
  bool success = false;
  std::string error_msg;
  bool operator==(const ConnectionAck&) const = default;
};

struct RouteAck {
  std::optional<Route> route;
  bool success = false;
  std::string error_msg;
  bool operator==(const RouteAck&) const = default;
};

struct ConfigurationCommandAck {
  std::string original_message_id;
  std::vector<ConnectionAck> connections_status;
  std::vector<RouteAck> routes_status;
  bool operator==(const ConfigurationCommandAck&) const = default;
};

struct Ack {
  std::string original_message_id;
  bool success = false;
  std::vector<std::string> messages;
  bool operator==(const Ack&) const = default;
};

// Carries no fields, so the choice of payload alternative is the whole request and any two compare
// equal.
struct RouteListRequest {
  bool operator==(const RouteListRequest&) const = default;
};
struct ConnectionListRequest {
  bool operator==(const ConnectionListRequest&) const = default;
};

struct RouteEntry {
  std::optional<Name> name;
  std::vector<ConnectionEntry> connections;
  bool operator==(const RouteEntry&) const = default;
};

// Because done starts as false, a response must set it explicitly to be read as the last one.
struct RouteListResponse {
  std::string original_message_id;
  std::vector<RouteEntry> entries;
  bool done = false;
  bool operator==(const RouteListResponse&) const = default;
};

struct ConnectionListResponse {
  std::string original_message_id;
  std::vector<ConnectionEntry> entries;
  bool done = false;
  bool operator==(const ConnectionListResponse&) const = default;
};

// An absent metadata differs from a present Struct without fields; auth_method 0 reads as None.
struct ConnectionDetails {
  std::string endpoint;
  std::optional<std::string> external_endpoint;
  bool tls_required = false;
  std::int32_t auth_method = 0;  // AuthMethod number
  std::optional<std::string> spire_trust_domain;
  std::optional<Struct> metadata;
  bool operator==(const ConnectionDetails&) const = default;
};

struct RegisterNodeRequest {
  std::string node_id;
  std::vector<ConnectionDetails> connection_details;
  std::optional<std::string> domain_name;
  std::vector<ConnectionEntry> connections;
  std::vector<Route> routes;
  std::string credentials;  // a token: printed <redacted>
  bool operator==(const RegisterNodeRequest&) const = default;
};

struct RegisterNodeResponse {
  std::string original_message_id;
  bool success = false;
  std::vector<Connection> connections;
  std::vector<Route> routes;
  bool operator==(const RegisterNodeResponse&) const = default;
};

struct Node {
  std::string id;
  bool operator==(const Node&) const = default;
};

struct DeregisterNodeRequest {
  std::optional<Node> node;
  bool operator==(const DeregisterNodeRequest&) const = default;
};

struct DeregisterNodeResponse {
  std::string original_message_id;
  bool success = false;
  bool operator==(const DeregisterNodeResponse&) const = default;
};

/// The payload oneof: alternatives in order are members 2 to 11, then 20.
using ControlPayload =
    std::variant<std::monostate, ConfigurationCommand, Ack, RouteListRequest, RouteListResponse,
                 ConnectionListRequest, ConnectionListResponse, RegisterNodeRequest,
                 RegisterNodeResponse, DeregisterNodeRequest, DeregisterNodeResponse,
                 ConfigurationCommandAck>;

// The payload's variant index is not its field number: index 1 is member 2 and index 10 is member
// 11, but index 11, ConfigurationCommandAck, is member 20. Index 0 means no payload.
struct ControlMessage {
  std::string message_id;
  ControlPayload payload;
  bool operator==(const ControlMessage&) const = default;
};

}  // namespace parlanx::fabric::proto::control
