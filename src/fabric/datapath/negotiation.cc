/*
 * Runs the link negotiation that opens a connection between two nodes: one request, one reply, and
 * a header-MAC key agreed from them. negotiate_link picks the role; the initiator sends its
 * request first and keeps its private keys until the reply arrives, while the responder reads
 * first, agrees the key, and answers with the connection kind it grants. Both roles share the
 * reading, the version check and the key rules, and leave their results in the DataplaneConnection
 * (remote node id, link key) and in the returned outcome. Failures carry a kind, which
 * link_refusal_status turns into the gRPC status for the other end.
 */
#include "fabric/datapath/negotiation.h"

#include "fabric/datapath/link_ecdh.h"
#include "log/log.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNegotiationTarget = "kova_datapath::negotiation";

using Failure = DataPathError::NegotiationFailure;

// fail: the exchange could not be made now (the transport, a local fault).
std::unexpected<DataPathError> fail(std::string detail) {
  return std::unexpected(DataPathError::negotiation(std::move(detail)));
}
// malformed: what the other end sent breaks the exchange's rules.
std::unexpected<DataPathError> malformed(std::string detail) {
  return std::unexpected(DataPathError::negotiation(std::move(detail), Failure::Malformed));
}
// refused: this node's link rules refuse what the other end offered.
std::unexpected<DataPathError> refused(std::string detail) {
  return std::unexpected(DataPathError::negotiation(std::move(detail), Failure::RulesRefused));
}

// An absent payload counts as length 0, so one comparison with the expected length catches both a
// missing and a wrongly sized one.
std::size_t kem_payload_len(const proto::LinkNegotiationPayload& p) {
  return p.link_kem_payload ? p.link_kem_payload->size() : 0;
}

}  // namespace

// Kinds other than Peer and Edge go out as Remote, since the switch has no other wire value to
// give them.
proto::ConnectionType wire_connection_type(ConnType t) {
  switch (t) {
    case ConnType::Peer:
      return proto::ConnectionType::Peer;
    case ConnType::Edge:
      return proto::ConnectionType::Edge;
    default:
      return proto::ConnectionType::Remote;
  }
}

// A number this node does not know becomes Remote, the kind without peer or edge treatment,
// instead of failing the negotiation: 1 gives Peer, 2 gives Edge, 0 or 7 gives Remote.
ConnType conn_type_from_wire(std::int32_t v) {
  switch (v) {
    case 1:
      return ConnType::Peer;
    case 2:
      return ConnType::Edge;
    default:
      return ConnType::Remote;
  }
}

proto::Message build_link_negotiation_message(std::string link_id, std::string version,
                                              bool is_reply,
                                              std::optional<std::vector<std::uint8_t>> ecdh_public,
                                              std::optional<std::vector<std::uint8_t>> kem_payload,
                                              proto::ConnectionType type, std::string node_id,
                                              std::string deployment_name) {
  proto::LinkNegotiationPayload p;
  p.link_id = std::move(link_id);
  p.kova_version = std::move(version);
  p.is_reply = is_reply;
  // No key is sent as empty bytes, which the receiver recognises because the length differs from
  // kX25519KeyLen. The KEM payload stays optional, so its absence remains distinct on the wire
  // type.
  p.link_ecdh_public_key = ecdh_public ? std::move(*ecdh_public) : proto::Bytes{};
  p.connection_type = type;
  p.node_id = std::move(node_id);
  p.deployment_name = std::move(deployment_name);
  p.link_kem_payload = std::move(kem_payload);
  proto::Message m;
  m.message_type = proto::Link{proto::LinkType{std::move(p)}};
  return m;
}

net::grpc::Status link_refusal_status(const DataPathError& why) {
  using net::grpc::Code;
  const auto* negotiation = why.get<DataPathError::NegotiationError>();
  // An error that is not a NegotiationError is treated as Unavailable, the gRPC code that tells a
  // caller a later attempt may succeed; the other two codes say that the same request would be
  // refused again.
  switch (negotiation ? negotiation->failure : Failure::Unavailable) {
    case Failure::Malformed:
      return net::grpc::Status::with(Code::InvalidArgument, "link refused: " + why.text());
    case Failure::RulesRefused:
      return net::grpc::Status::with(Code::FailedPrecondition, "link refused: " + why.text());
    case Failure::Unavailable:
      break;
  }
  return net::grpc::Status::with(Code::Unavailable, "link not negotiated: " + why.text());
}

namespace {

// The initiator's key pairs, kept from its request to the responder's reply.
struct InitiatorKeys {
  std::optional<EcdhPrivateKey> ecdh;
  // Set only under enforce_pqc; accept_reply consumes both private keys, so they serve one reply.
  std::optional<KemDecapsulationKey> kem;
};

// send_request (initiator) makes the key pairs and sends the request.
asio::awaitable<DataPathResult<InitiatorKeys>> send_request(DataplaneConnection& conn,
                                                            const LinkNegotiationContext& ctx) {
  InitiatorKeys keys;
  auto ecdh = generate_ecdh_keypair();
  if (!ecdh) co_return fail("failed to generate ECDH key pair for link negotiation");
  std::optional<std::vector<std::uint8_t>> kem_public;
  // Without enforce_pqc no encapsulation key is offered, and accept_reply then derives the key
  // from ECDH alone.
  if (ctx.enforce_pqc) {
    auto kem = generate_kem_keypair();
    if (!kem) co_return fail("failed to generate ML-KEM-768 key pair for link negotiation");
    keys.kem.emplace(std::move(kem->first));
    kem_public = std::move(kem->second);
  }
  keys.ecdh.emplace(std::move(ecdh->first));
  // Only the public halves are moved into the request. A connection without a link id sends an
  // empty one.
  auto request = build_link_negotiation_message(
      conn.link_id().value_or(""), std::string(proto::kKovaVersion), false, std::move(ecdh->second),
      std::move(kem_public), wire_connection_type(ctx.connection_type), ctx.node_id,
      ctx.deployment_name);
  auto sending = conn.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail("failed to send link negotiation request: " + sent.error().text());
  co_return keys;
}

// read_payload (both roles) reads the first item: the other end's negotiation payload, checked
// for its direction and, under enforce_pqc, for the ML-KEM part it must carry.
asio::awaitable<DataPathResult<proto::LinkNegotiationPayload>> read_payload(LinkInbound& inbound,
                                                                            bool initiator,
                                                                            bool pqc) {
  auto reading = inbound.next();
  auto item = co_await std::move(reading);
  // An empty item means the stream ended before the other end said anything, unlike an item that
  // holds an error, whose status code is kept below.
  if (!item) co_return fail("stream closed before link negotiation");
  if (!item->has_value()) {
    const auto& st = item->error().status;
    co_return std::unexpected(DataPathError{DataPathError::NegotiationError{
        "error reading link negotiation message: " + std::string(net::grpc::code_name(st.code)) +
            ": " + st.message,
        st.code}});
  }
  const proto::Message& msg = **item;
  if (!std::holds_alternative<proto::Link>(msg.message_type))
    co_return malformed("first message on remote link is not a link negotiation");
  auto payload = msg.get_link_negotiation_payload();
  if (!payload) co_return malformed("missing link negotiation payload");
  // Each role expects a different KEM part: the initiator a ciphertext, the responder an
  // encapsulation key. This runs before the direction check, so under enforce_pqc a message going
  // the wrong way is usually reported as refused by the rules, not as malformed.
  if (pqc) {
    if (initiator && kem_payload_len(*payload) != kKemCiphertextLen)
      co_return refused("enforce_pqc: responder did not return ML-KEM-768 ciphertext");
    if (!initiator && kem_payload_len(*payload) != kKemEncapsulationKeyLen)
      co_return refused("enforce_pqc: initiator did not send ML-KEM-768 public key");
  }
  log::debug(kNegotiationTarget, "received link negotiation",
             {{"link_id", payload->link_id},
              {"remote_version", payload->kova_version},
              {"is_reply", payload->is_reply},
              {"is_client", initiator}});
  // The direction check stops two initiators, or two responders, from taking each other's message
  // for the one they wait for.
  if (initiator && !payload->is_reply)
    co_return malformed("received link negotiation request on outgoing connection");
  if (!initiator && payload->is_reply)
    co_return malformed("received link negotiation reply on incoming connection");
  co_return std::move(*payload);
}

// key_rules: under enforce_pqc the link key must be hybrid, under strict header MACs there
// must be one.
DataPathResult<void> key_rules(const DataplaneConnection& conn, bool pqc, bool strict) {
  // Testing that a key is present is enough here: under enforce_pqc both accept_reply and
  // agree_as_responder derive by the hybrid path only, so a key they installed is hybrid. Keep
  // that true when adding another way to install one.
  if (pqc && !conn.link_mac_key())
    return refused("enforce_pqc: hybrid link HMAC session is not installed");
  if (strict && !conn.link_mac_key()) return refused(std::string(kStrictMacNotInstalled));
  return {};
}

// accept_reply (initiator) adopts the responder's reply and installs the link key it agrees.
DataPathResult<void> accept_reply(DataplaneConnection& conn,
                                  const proto::LinkNegotiationPayload& reply, SemVer version,
                                  InitiatorKeys keys, bool pqc, bool strict) {
  // The link id and replay check comes first, so a reply that does not belong to this request
  // changes neither the node id nor the key.
  if (!conn.accept_link_reply(reply.link_id, std::move(version)))
    return malformed("link negotiation reply rejected (link_id mismatch or replay)");
  if (!reply.node_id.empty()) conn.set_remote_node_id(reply.node_id);
  // A public key of another length is skipped, not an error: the link then has no key, and
  // key_rules decides whether that is allowed. On a strict link negotiate_link has already refused
  // it.
  if (reply.link_ecdh_public_key.size() == kX25519KeyLen) {
    MacResult<LinkMacKey> key = std::unexpected(HeaderMacError{HeaderMacError::KeyAgreement{}});
    if (pqc) {
      if (!reply.link_kem_payload) return refused("missing ML-KEM ciphertext");
      if (!keys.kem) return fail("missing local ML-KEM secret");
      auto secret = kem_decapsulate(std::move(*keys.kem), *reply.link_kem_payload);
      if (!secret) return malformed("ML-KEM decapsulation failed");
      // The link id is an input of the derivation, so both ends must pass the same text; the
      // responder uses the request's id and echoes it in its reply.
      key = derive_hybrid_link_mac_key(std::move(*keys.ecdh), reply.link_ecdh_public_key, *secret,
                                       reply.link_id);
    } else {
      key = derive_link_mac_key(std::move(*keys.ecdh), reply.link_ecdh_public_key, reply.link_id);
    }
    // A failed derivation ends the negotiation here even on a link that is not strict. The
    // responder sent a public key, so it has installed its own key, and going on would leave only
    // one end with one.
    if (!key) {
      log::error(kNegotiationTarget, "link ECDH key derivation failed (client path)",
                 {{"error", key.error().text()}});
      return malformed("failed to generate client exchange key");
    }
    conn.set_link_mac_key(std::move(*key));
  }
  return key_rules(conn, pqc, strict);
}

// What the responder's reply carries of the key agreement.
struct ReplyKeys {
  std::optional<std::vector<std::uint8_t>> ecdh_public;
  std::optional<std::vector<std::uint8_t>> kem_ciphertext;
};

// agree_as_responder installs the link key agreed with the request's keys (hybrid when the
// request carries an encapsulation key or enforce_pqc holds), and gives what the reply carries.
DataPathResult<ReplyKeys> agree_as_responder(DataplaneConnection& conn,
                                             const proto::LinkNegotiationPayload& request, bool pqc,
                                             bool strict) {
  ReplyKeys out;
  // With no usable public key the reply carries none either, so neither end installs a link key.
  // key_rules in answer_request then refuses the link if this node needs one.
  if (request.link_ecdh_public_key.size() != kX25519KeyLen) return out;
  auto ecdh = generate_ecdh_keypair();
  if (!ecdh) return fail("failed to generate server exchange key");
  // The initiator can ask for a hybrid key even when this node does not enforce it. With
  // enforce_pqc off, a payload of exactly the encapsulation key's length selects hybrid, and one
  // of any other length is ignored in favour of plain ECDH.
  const bool hybrid = pqc || kem_payload_len(request) == kKemEncapsulationKeyLen;
  // Starts as an error so that a hybrid agreement without a KEM payload, which takes neither
  // branch below, counts as a failed derivation.
  MacResult<LinkMacKey> key = std::unexpected(HeaderMacError{HeaderMacError::KeyAgreement{}});
  if (hybrid && request.link_kem_payload) {
    if (auto enc = kem_encapsulate(*request.link_kem_payload); !enc) {
      key = std::unexpected(enc.error());
    } else {
      out.kem_ciphertext = std::move(enc->ciphertext);  // sent even if the derivation fails
      key = derive_hybrid_link_mac_key(std::move(ecdh->first), request.link_ecdh_public_key,
                                       enc->shared_secret, request.link_id);
    }
  } else if (!hybrid) {
    key =
        derive_link_mac_key(std::move(ecdh->first), request.link_ecdh_public_key, request.link_id);
  }
  if (!key) {
    log::error(kNegotiationTarget, "link ECDH key derivation failed (server path)",
               {{"error", key.error().text()}});
    // When not strict, the link may go on without a key: the reply then has no public key. Under
    // enforce_pqc key_rules still refuses it before a reply is sent.
    if (strict) return malformed("failed to derive header MAC from link ECDH (server path)");
    return out;
  }
  conn.set_link_mac_key(std::move(*key));
  // Filled in only once the key is installed, so a public key in the reply tells the initiator
  // that this end holds the matching link key.
  out.ecdh_public = std::move(ecdh->second);
  return out;
}

// answer_request (responder) adopts the request, agrees the link key and sends the reply with
// the kind it grants (into `outcome`).
asio::awaitable<DataPathResult<void>> answer_request(DataplaneConnection& conn,
                                                     const proto::LinkNegotiationPayload& request,
                                                     SemVer version,
                                                     const LinkNegotiationContext& ctx,
                                                     LinkNegotiationOutcome& outcome) {
  const bool strict = conn.require_header_mac();
  if (!conn.accept_link_request(request.link_id, std::move(version)))
    co_return malformed("link negotiation request rejected (empty link_id or replay)");
  if (!request.node_id.empty()) conn.set_remote_node_id(request.node_id);
  auto keys = agree_as_responder(conn, request, ctx.enforce_pqc, strict);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // The rules are checked before the grant and the reply, so a link that breaks them is neither
  // judged for its kind nor answered.
  if (auto ok = key_rules(conn, ctx.enforce_pqc, strict); !ok) co_return ok;
  // On entry the outcome holds the kind the initiator asked for, and the grant may replace it.
  // Without a grant function the requested kind is echoed back as granted.
  if (ctx.grant) outcome.connection_type = ctx.grant(outcome, conn);
  auto reply = build_link_negotiation_message(
      request.link_id, std::string(proto::kKovaVersion), true, std::move(keys->ecdh_public),
      std::move(keys->kem_ciphertext), wire_connection_type(outcome.connection_type), ctx.node_id,
      ctx.deployment_name);
  auto sending = conn.send(std::move(reply));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail("failed to send link negotiation reply: " + sent.error().text());
  co_return DataPathResult<void>{};
}

}  // namespace

// A failure can come after the connection has taken the remote node id or a link key, so a
// connection that failed here must not be negotiated again or used. Nothing in here limits the
// wait for the other end; the caller has to bound it.
asio::awaitable<DataPathResult<LinkNegotiationOutcome>> negotiate_link(
    DataplaneConnection& conn, LinkInbound& inbound, const LinkNegotiationContext& ctx) {
  // Both conditions are needed: a client channel without a client configuration takes the
  // responder's part and waits for a request.
  const bool initiator = conn.is_client_channel() && conn.client_config().has_value();
  const bool strict = conn.require_header_mac();
  const bool pqc = ctx.enforce_pqc;
  InitiatorKeys keys;
  if (initiator) {
    auto requesting = send_request(conn, ctx);
    auto sent = co_await std::move(requesting);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    keys = std::move(*sent);
  }
  auto reading = read_payload(inbound, initiator, pqc);
  auto payload = co_await std::move(reading);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // Parsed before the connection is touched, so an unreadable version leaves its link id, node id
  // and key as they were.
  auto version = SemVer::parse(payload->kova_version);
  if (!version) co_return malformed("unparsable remote KOVA version: " + version.error());
  // For the initiator this kind is the responder's final answer; for the responder it is only what
  // was asked, until answer_request writes the granted kind over it.
  LinkNegotiationOutcome outcome{payload->node_id, payload->deployment_name,
                                 conn_type_from_wire(proto::to_i32(payload->connection_type))};
  // Covers both roles before any key work. For example, a strict responder that gets a request
  // with an empty key stops here, while one that is not strict goes on to a link without a key.
  if (strict && payload->link_ecdh_public_key.size() != kX25519KeyLen)
    co_return refused("public key length is invalid");
  if (initiator) {
    if (auto ok = accept_reply(conn, *payload, std::move(*version), std::move(keys), pqc, strict);
        !ok)
      co_return std::unexpected(std::move(ok.error()));
  } else {
    // answer_request holds references to the payload, context and outcome across its send, so they
    // must stay alive in this frame until it has finished.
    auto answering = answer_request(conn, *payload, std::move(*version), ctx, outcome);
    auto answered = co_await std::move(answering);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
  }
  log::debug(kNegotiationTarget, "link negotiation completed successfully");
  co_return outcome;
}

}  // namespace parlanx::fabric::datapath
