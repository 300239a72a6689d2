/*
 * Builds, reads, writes and renders the settings record of one outgoing connection. Reading
 * follows the field table in json_spec; writing starts in to_value, whose result to_json_string
 * turns into text and listing_text wraps with a fallback. The keys are spelled out once in the
 * table and again in to_value, so a new or renamed field has to be changed in both, and in
 * debug_text too. The JSON path can fail and passes its error up, while debug_text has no error
 * result.
 */
#include "fabric/config/client.h"

#include "crypto/uuid/uuid.h"

namespace parlanx::fabric::config {

std::string new_link_id() {
  return crypto::uuid::new_v4().to_string();
}

// The table is a function-local static: it is built on the first call, with initialization that is
// safe across threads, and later calls return the same object. The key "tls" fills tls_setting,
// the one member whose key differs from its name. The two timeouts name their own reader because
// their JSON form is a string such as "250ms".
const json::RecordSpec<ClientConfig>& json_spec(json::Tag<ClientConfig>) {
  static const auto spec =
      json::RecordSpec<ClientConfig>("struct ClientConfig")
          .required("endpoint", &ClientConfig::endpoint)
          .optional("origin", &ClientConfig::origin)
          .optional("server_name", &ClientConfig::server_name)
          .optional("compression", &ClientConfig::compression)
          .optional("rate_limit", &ClientConfig::rate_limit)
          .defaulted("tls", &ClientConfig::tls_setting)
          .optional("keepalive", &ClientConfig::keepalive)
          .defaulted("proxy", &ClientConfig::proxy)
          .defaulted("connect_timeout", &ClientConfig::connect_timeout, read_duration_string)
          .defaulted("request_timeout", &ClientConfig::request_timeout, read_duration_string)
          .optional("buffer_size", &ClientConfig::buffer_size)
          .defaulted("headers", &ClientConfig::headers)
          .defaulted("auth", &ClientConfig::auth)
          .defaulted("backoff", &ClientConfig::backoff)
          .optional("metadata", &ClientConfig::metadata)
          .defaulted("link_id", &ClientConfig::link_id)
          .defaulted("require_header_mac", &ClientConfig::require_header_mac)
          .defaulted("connection_type", &ClientConfig::connection_type);
  return spec;
}

ClientConfig ClientConfig::with_endpoint(std::string_view endpoint) {
  // The default member initializers run here, so each call draws a new random link_id. Two records
  // made for the same endpoint therefore do not compare equal, since operator== covers link_id.
  ClientConfig c;
  c.endpoint = std::string(endpoint);
  return c;
}

json::Result<ClientConfig> ClientConfig::from_json(std::string_view text) {
  return json::from_text<ClientConfig>(text);
}

WriteResult<json::Value> ClientConfig::to_value() const {
  // The two conversions that can fail are done before the object is built, so an error returns
  // early and no partly filled object comes out. If both would fail, the caller sees the auth
  // error.
  auto auth_value = config::to_value(auth);
  if (!auth_value) return std::unexpected(std::move(auth_value.error()));
  auto conn = config::to_value(connection_type);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Unset optionals such as compression, keepalive and buffer_size become an empty json::Value
  // instead of being left out, so the set of keys does not depend on what the record holds.
  return json::Value(json::Value::Object{
      {"endpoint", json::Value(endpoint)},
      {"origin", text_or_null(origin)},
      {"server_name", text_or_null(server_name)},
      {"compression", compression ? json::Value(name_of(*compression)) : json::Value()},
      {"rate_limit", text_or_null(rate_limit)},
      {"tls", config::to_value(tls_setting)},
      {"keepalive", keepalive ? config::to_value(*keepalive) : json::Value()},
      {"proxy", config::to_value(proxy)},
      {"connect_timeout", duration_string_value(connect_timeout)},
      {"request_timeout", duration_string_value(request_timeout)},
      {"buffer_size",
       buffer_size ? json::Value(json::Number::from_unsigned(*buffer_size)) : json::Value()},
      {"headers", config::to_value(headers)},
      {"auth", std::move(*auth_value)},
      {"backoff", config::to_value(backoff)},
      {"metadata", metadata ? config::to_value(*metadata) : json::Value()},
      {"link_id", json::Value(link_id)},
      {"require_header_mac", json::Value(require_header_mac)},
      {"connection_type", std::move(*conn)},
  });
}

WriteResult<std::string> ClientConfig::to_json_string() const {
  auto v = to_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return to_text(*v);
}

std::string listing_text(const ClientConfig* config) {
  if (config == nullptr) return "{}";
  auto text = config->to_json_string();
  // A record whose connection_type is Local ends up with "{}", because to_value refuses it. The
  // error is dropped here; callers that need the reason must use to_json_string.
  return text ? std::move(*text) : std::string("{}");
}

std::string debug_text(const ClientConfig& c) {
  // Renders an optional value, calling render only when there is one, so the renderers below need
  // not handle the unset case. A buffer_size of 4096 gives Some(4096).
  auto opt = [](const auto& o, auto render) -> std::string {
    return o ? "Some(" + render(*o) + ")" : "None";
  };
  // The labels are the member names, so tls_setting appears as such and not under its JSON key.
  // The connection kind goes through debug_name, which knows Local, so a record that cannot be
  // written as JSON can still be rendered.
  return debug::record(
      "ClientConfig",
      {{"endpoint", debug::quoted(c.endpoint)},
       {"origin", debug::optional_text(c.origin)},
       {"server_name", debug::optional_text(c.server_name)},
       {"compression",
        opt(c.compression, [](CompressionType t) { return std::string(name_of(t)); })},
       {"rate_limit", debug::optional_text(c.rate_limit)},
       {"tls_setting", debug_text(c.tls_setting)},
       {"keepalive", opt(c.keepalive, [](const KeepaliveConfig& k) { return debug_text(k); })},
       {"proxy", debug_text(c.proxy)},
       {"connect_timeout", format_duration_string(c.connect_timeout)},
       {"request_timeout", format_duration_string(c.request_timeout)},
       {"buffer_size", opt(c.buffer_size, [](std::uint64_t n) { return std::to_string(n); })},
       {"headers", debug_text(c.headers)},
       {"auth", debug_text(c.auth)},
       {"backoff", debug_text(c.backoff)},
       {"metadata", opt(c.metadata, [](const MetadataMap& m) { return debug_text(m); })},
       {"link_id", debug::quoted(c.link_id)},
       {"require_header_mac", debug::flag(c.require_header_mac)},
       {"connection_type", std::string(debug_name(c.connection_type))}});
}

}  // namespace parlanx::fabric::config
