#pragma once
// Link negotiation: the first message each way on every remote link. The side that opened the
// link proposes its link id and sends its X25519 key (and, under enforce_pqc, an ML-KEM-768
// encapsulation key); the accepting side adopts the link id and answers with its own key (and a
// ciphertext when it got an encapsulation key). Both install the same link MAC key.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/connection.h"
#include "fabric/datapath/error.h"
#include "fabric/datapath/link.h"

namespace parlanx::fabric::datapath {

struct LinkNegotiationOutcome {
  std::string node_id;
  std::string deployment_name;
  /// The kind of the link: on the initiator the kind the reply carries, on the responder the
  /// kind it granted.
  ConnType connection_type = ConnType::Remote;
};

/// LinkGrant: on the responder, the kind of link it grants to a request (`asked` holds the
/// peer's node id, deployment name and the kind it asked for) on `conn`.
using LinkGrant =
    std::function<ConnType(const LinkNegotiationOutcome& asked, const DataplaneConnection& conn)>;

struct LinkNegotiationContext {
  std::string node_id;
  std::string deployment_name;
  ConnType connection_type = ConnType::Remote;  // what the initiator asks for
  bool enforce_pqc = false;
  /// Responder only: decides the kind the reply carries, so that both ends agree on it.
  /// Unset: the kind asked is granted.
  LinkGrant grant;
};

/// wire_connection_type maps a ConnType to the wire enumeration (Peer 1, Edge 2, else Remote 0).
proto::ConnectionType wire_connection_type(ConnType t);
/// conn_type_from_wire maps a wire number to a ConnType (0 Remote, 1 Peer, 2 Edge, else Remote).
ConnType conn_type_from_wire(std::int32_t v);

/// build_link_negotiation_message makes the Link message of one side of the exchange.
proto::Message build_link_negotiation_message(std::string link_id, std::string version,
                                              bool is_reply,
                                              std::optional<std::vector<std::uint8_t>> ecdh_public,
                                              std::optional<std::vector<std::uint8_t>> kem_payload,
                                              proto::ConnectionType type, std::string node_id,
                                              std::string deployment_name);

/// link_refusal_status: the status that ends the call of a link a remote opened which did not
/// come up, by why: UNAVAILABLE "link not negotiated: {why}" when it could not be negotiated
/// now (a time-out, the transport, a drain, a fault of this node), which the remote may dial
/// again; INVALID_ARGUMENT "link refused: {why}" for an exchange that broke its rules;
/// FAILED_PRECONDITION "link refused: {why}" when this node's link rules refused what was
/// offered. PERMISSION_DENIED, which a dialler takes as final, is left to a refusal of who the
/// remote is (its node id or deployment, at the peer upgrade).
net::grpc::Status link_refusal_status(const DataPathError& why);

/// negotiate_link runs the exchange on `conn` (initiator when it has a client channel and a
/// client configuration, responder otherwise), reading exactly one item of `inbound`. Every
/// failure is NegotiationError with its fixed text.
boost::asio::awaitable<DataPathResult<LinkNegotiationOutcome>> negotiate_link(
    DataplaneConnection& conn, LinkInbound& inbound, const LinkNegotiationContext& ctx);

}  // namespace parlanx::fabric::datapath
