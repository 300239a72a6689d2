/*
 * Derives the connection details of one server from its configuration and its metadata. A single
 * pass over the metadata either consumes an entry as an override or converts it into the forwarded
 * structure. Authentication and TLS are decided after that pass, because they depend on which
 * overrides were found, and the pass must not depend on the order of the keys.
 */
#include "fabric/transport/connection_details.h"

#include "fabric/transport/metadata_mask.h"

namespace parlanx::fabric::transport {

namespace {

// Makes an empty text or a value of another type count as absent. With local_endpoint set to ""
// the server's own endpoint stays, and the entry is still not forwarded.
std::optional<std::string> non_empty_text(const config::MetadataValue& v) {
  const auto* s = std::get_if<std::string>(&v.v);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The one value read from client settings: tls.insecure, when "tls" is a non-empty map and
// "insecure" a boolean.
std::optional<bool> client_insecure(const config::MetadataValue& v) {
  const auto* map = std::get_if<config::MetadataMap>(&v.v);
  if (map == nullptr) return std::nullopt;
  auto tls = map->inner.find("tls");
  if (tls == map->inner.end()) return std::nullopt;
  const auto* tls_map = std::get_if<config::MetadataMap>(&tls->second.v);
  if (tls_map == nullptr || tls_map->inner.empty()) return std::nullopt;
  auto insecure = tls_map->inner.find("insecure");
  if (insecure == tls_map->inner.end()) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&insecure->second.v)) return *b;
  return std::nullopt;
}

}  // namespace

// Recurses through lists and maps, so the result has the same nesting. Doubles hold integers
// exactly up to 2^53: 9007199254740993 comes out as 9007199254740992.
proto::control::Value to_proto_value(const config::MetadataValue& v) {
  using proto::control::Value;
  if (const auto* s = std::get_if<std::string>(&v.v)) return Value{*s};
  if (const auto* b = std::get_if<bool>(&v.v)) return Value{*b};
  if (const auto* n = std::get_if<common::json::Number>(&v.v)) {
    switch (n->kind) {
      case common::json::Number::Kind::Unsigned:
        return Value{static_cast<double>(n->u)};
      case common::json::Number::Kind::Signed:
        return Value{static_cast<double>(n->i)};
      case common::json::Number::Kind::Float:
        return Value{n->f};
    }
  }
  if (const auto* list = std::get_if<config::MetadataValue::List>(&v.v)) {
    proto::control::ListValue out;
    for (const auto& e : *list) out.values.push_back(to_proto_value(e));
    return Value{std::move(out)};
  }
  proto::control::Struct out;
  // The map is the last kind left; std::get throws if the value holds something not handled above.
  for (const auto& [k, e] : std::get<config::MetadataMap>(v.v).inner)
    out.fields.emplace(k, to_proto_value(e));
  return Value{std::move(out)};
}

proto::control::ConnectionDetails connection_details_for_server(const ServerConfig& server) {
  proto::control::ConnectionDetails d;
  d.endpoint = server.endpoint;
  std::optional<std::string> socket_path;
  std::optional<bool> insecure_override;
  proto::control::Struct forwarded;
  if (server.metadata) {
    for (const auto& [key, value] : server.metadata->inner) {
      if (key == "trust_domain") {
        if (auto t = non_empty_text(value)) d.spire_trust_domain = *t;
      } else if (key == "local_endpoint") {
        if (auto t = non_empty_text(value)) d.endpoint = *t;
      } else if (key == "external_endpoint") {
        if (auto t = non_empty_text(value)) d.external_endpoint = *t;
      } else if (key == "spire_socket_path") {
        if (auto t = non_empty_text(value)) socket_path = *t;
      } else if (key == "client_config") {
        // The flag is read from the unmasked value; what is forwarded is the masked result.
        insecure_override = client_insecure(value);
        forwarded.fields.emplace(key, to_proto_value(mask_client_config(value)));
      } else {
        forwarded.fields.emplace(key, to_proto_value(value));
      }
    }
  }
  using proto::control::AuthMethod;
  AuthMethod method = AuthMethod::None;
  // SPIRE settings in the metadata outrank the configured method: a server with basic
  // authentication and a trust_domain reports Spire.
  if (socket_path || d.spire_trust_domain) {
    method = AuthMethod::Spire;
  } else if (std::holds_alternative<config::basic::Config>(server.auth)) {
    method = AuthMethod::Basic;
  } else if (std::holds_alternative<config::jwt::Config>(server.auth)) {
    method = AuthMethod::Jwt;
  } else if (std::holds_alternative<config::oidc::Config>(server.auth)) {
    method = AuthMethod::Oidc;
  }
  d.auth_method = static_cast<std::int32_t>(method);
  bool insecure = insecure_override.value_or(server.tls_setting.insecure);
  // A socket path forces TLS to be reported, whatever the flags say. Without one, an override of
  // true gives tls_required false even if the server's own setting is secure.
  d.tls_required = socket_path ? true : !insecure;
  // With nothing but reserved texts in the metadata, the field stays unset instead of holding an
  // empty structure.
  if (!forwarded.fields.empty()) d.metadata = std::move(forwarded);
  return d;
}

}  // namespace parlanx::fabric::transport
