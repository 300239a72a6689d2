#include "fabric/datapath/negotiation.h"

#include "fabric/datapath/link_ecdh.h"
#include "log/log.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNegotiationTarget = "kova_datapath::negotiation";

std::unexpected<DataPathError> fail(std::string detail) {
  return std::unexpected(DataPathError::negotiation(std::move(detail)));
}

std::size_t kem_payload_len(const proto::LinkNegotiationPayload& p) {
  return p.link_kem_payload ? p.link_kem_payload->size() : 0;
}

}  // namespace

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
  p.link_ecdh_public_key = ecdh_public ? std::move(*ecdh_public) : proto::Bytes{};
  p.connection_type = type;
  p.node_id = std::move(node_id);
  p.deployment_name = std::move(deployment_name);
  p.link_kem_payload = std::move(kem_payload);
  proto::Message m;
  m.message_type = proto::Link{proto::LinkType{std::move(p)}};
  return m;
}

asio::awaitable<DataPathResult<LinkNegotiationOutcome>> negotiate_link(
    DataplaneConnection& conn, LinkInbound& inbound, const LinkNegotiationContext& ctx) {
  const bool initiator = conn.is_client_channel() && conn.client_config().has_value();
  const bool strict = conn.require_header_mac();
  const bool pqc = ctx.enforce_pqc;

  // Initiator, before reading.
  std::optional<EcdhPrivateKey> own_ecdh;
  std::optional<KemDecapsulationKey> own_kem;
  if (initiator) {
    auto ecdh = generate_ecdh_keypair();
    if (!ecdh) co_return fail("failed to generate ECDH key pair for link negotiation");
    std::optional<std::vector<std::uint8_t>> kem_public;
    if (pqc) {
      auto kem = generate_kem_keypair();
      if (!kem) co_return fail("failed to generate ML-KEM-768 key pair for link negotiation");
      own_kem.emplace(std::move(kem->first));
      kem_public = std::move(kem->second);
    }
    own_ecdh.emplace(std::move(ecdh->first));
    auto request = build_link_negotiation_message(
        conn.link_id().value_or(""), std::string(proto::kKovaVersion), false,
        std::move(ecdh->second), std::move(kem_public), wire_connection_type(ctx.connection_type),
        ctx.node_id, ctx.deployment_name);
    auto sent = co_await conn.send(std::move(request));
    if (!sent) co_return fail("failed to send link negotiation request: " + sent.error().text());
  }

  // Both roles: the first inbound item.
  auto item = co_await inbound.next();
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
    co_return fail("first message on remote link is not a link negotiation");
  auto payload = msg.get_link_negotiation_payload();
  if (!payload) co_return fail("missing link negotiation payload");

  if (pqc) {
    if (initiator && kem_payload_len(*payload) != kKemCiphertextLen)
      co_return fail("enforce_pqc: responder did not return ML-KEM-768 ciphertext");
    if (!initiator && kem_payload_len(*payload) != kKemEncapsulationKeyLen)
      co_return fail("enforce_pqc: initiator did not send ML-KEM-768 public key");
  }

  log::debug(kNegotiationTarget, "received link negotiation",
             {{"link_id", payload->link_id},
              {"remote_version", payload->kova_version},
              {"is_reply", payload->is_reply},
              {"is_client", initiator}});

  if (initiator && !payload->is_reply)
    co_return fail("received link negotiation request on outgoing connection");
  if (!initiator && payload->is_reply)
    co_return fail("received link negotiation reply on incoming connection");

  auto version = SemVer::parse(payload->kova_version);
  if (!version) co_return fail("unparsable remote KOVA version: " + version.error());

  LinkNegotiationOutcome outcome{payload->node_id, payload->deployment_name,
                                 conn_type_from_wire(proto::to_i32(payload->connection_type))};
  const bool key_ok = payload->link_ecdh_public_key.size() == kX25519KeyLen;
  if (strict && !key_ok) co_return fail("public key length is invalid");

  if (initiator) {
    if (!conn.accept_link_reply(payload->link_id, std::move(*version)))
      co_return fail("link negotiation reply rejected (link_id mismatch or replay)");
    if (!payload->node_id.empty()) conn.set_remote_node_id(payload->node_id);
    if (key_ok) {
      MacResult<LinkMacKey> key = std::unexpected(HeaderMacError{HeaderMacError::KeyAgreement{}});
      if (pqc) {
        if (!payload->link_kem_payload) co_return fail("missing ML-KEM ciphertext");
        if (!own_kem) co_return fail("missing local ML-KEM secret");
        auto secret = kem_decapsulate(std::move(*own_kem), *payload->link_kem_payload);
        own_kem.reset();
        if (!secret) co_return fail("ML-KEM decapsulation failed");
        key = derive_hybrid_link_mac_key(std::move(*own_ecdh), payload->link_ecdh_public_key,
                                         *secret, payload->link_id);
      } else {
        key = derive_link_mac_key(std::move(*own_ecdh), payload->link_ecdh_public_key,
                                  payload->link_id);
      }
      own_ecdh.reset();
      if (!key) {
        log::error(kNegotiationTarget, "link ECDH key derivation failed (client path)",
                   {{"error", key.error().text()}});
        co_return fail("failed to generate client exchange key");
      }
      conn.set_link_mac_key(std::move(*key));
    }
    if (pqc && !conn.link_mac_key())
      co_return fail("enforce_pqc: hybrid link HMAC session is not installed");
    if (strict && !conn.link_mac_key()) co_return fail(std::string(kStrictMacNotInstalled));
  } else {
    if (!conn.accept_link_request(payload->link_id, std::move(*version)))
      co_return fail("link negotiation request rejected (empty link_id or replay)");
    if (!payload->node_id.empty()) conn.set_remote_node_id(payload->node_id);
    std::optional<std::vector<std::uint8_t>> reply_public;
    std::optional<std::vector<std::uint8_t>> reply_kem;
    if (key_ok) {
      auto ecdh = generate_ecdh_keypair();
      if (!ecdh) co_return fail("failed to generate server exchange key");
      const bool hybrid = pqc || kem_payload_len(*payload) == kKemEncapsulationKeyLen;
      MacResult<LinkMacKey> key = std::unexpected(HeaderMacError{HeaderMacError::KeyAgreement{}});
      if (hybrid) {
        if (!payload->link_kem_payload) {
          key = std::unexpected(HeaderMacError{HeaderMacError::KeyAgreement{}});
        } else if (auto enc = kem_encapsulate(*payload->link_kem_payload); !enc) {
          key = std::unexpected(enc.error());
        } else {
          reply_kem = std::move(enc->ciphertext);  // sent even if the derivation fails
          key = derive_hybrid_link_mac_key(std::move(ecdh->first), payload->link_ecdh_public_key,
                                           enc->shared_secret, payload->link_id);
        }
      } else {
        key = derive_link_mac_key(std::move(ecdh->first), payload->link_ecdh_public_key,
                                  payload->link_id);
      }
      if (!key) {
        log::error(kNegotiationTarget, "link ECDH key derivation failed (server path)",
                   {{"error", key.error().text()}});
        if (strict) co_return fail("failed to derive header MAC from link ECDH (server path)");
      } else {
        conn.set_link_mac_key(std::move(*key));
        reply_public = std::move(ecdh->second);
      }
    }
    if (pqc && !conn.link_mac_key())
      co_return fail("enforce_pqc: hybrid link HMAC session is not installed");
    if (strict && !conn.link_mac_key()) co_return fail(std::string(kStrictMacNotInstalled));
    if (ctx.grant) outcome.connection_type = ctx.grant(outcome, conn);
    auto reply = build_link_negotiation_message(
        payload->link_id, std::string(proto::kKovaVersion), true, std::move(reply_public),
        std::move(reply_kem), wire_connection_type(outcome.connection_type), ctx.node_id,
        ctx.deployment_name);
    auto sent = co_await conn.send(std::move(reply));
    if (!sent) co_return fail("failed to send link negotiation reply: " + sent.error().text());
  }
  log::debug(kNegotiationTarget, "link negotiation completed successfully");
  co_return outcome;
}

}  // namespace parlanx::fabric::datapath
