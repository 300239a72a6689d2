/*
 * Reads a server's connection description from JSON and lays it over a client configuration. The
 * expected order is from_json, then merge_into on the local settings, then missing_credentials on
 * the merged result, which tells whether the server wants authentication that is not configured
 * locally.
 */
#include "fabric/config/server_connection.h"

namespace parlanx::fabric::config {

const json::RecordSpec<ServerConnectionConfig>& json_spec(json::Tag<ServerConnectionConfig>) {
  static const auto spec = json::RecordSpec<ServerConnectionConfig>("struct ServerConnectionConfig")
                               .required("endpoint", &ServerConnectionConfig::endpoint)
                               .required("tls_required", &ServerConnectionConfig::tls_required)
                               .required("auth_method", &ServerConnectionConfig::auth_method)
                               .optional("timeout", &ServerConnectionConfig::timeout)
                               .optional("backoff", &ServerConnectionConfig::backoff)
                               .optional("keepalive", &ServerConnectionConfig::keepalive);
  return spec;
}

json::Result<ServerConnectionConfig> ServerConnectionConfig::from_json(std::string_view text) {
  return json::from_text<ServerConnectionConfig>(text);
}

void merge_into(ClientConfig& base, const ServerConnectionConfig& server) {
  base.endpoint = server.endpoint;
  // The two flags have opposite senses: tls_required true gives insecure false. This overwrites
  // the base's flag on every merge, while its other TLS settings stay as they were.
  base.tls_setting.insecure = !server.tls_required;
  // Only presence is tested, so a given 0 is applied too; an absent value keeps the base's
  // timeout. A value of 1500 becomes 1.5 seconds.
  if (server.timeout) base.connect_timeout = Duration::millis(*server.timeout);
  if (server.backoff)
    base.backoff = fixed_interval::Config{Duration::millis(*server.backoff), kUnboundedAttempts};
  // Replaces the keep-alive settings as a whole; no single field of the base's survives.
  if (server.keepalive) base.keepalive = *server.keepalive;
}

std::optional<std::string> missing_credentials(const ClientConfig& merged,
                                               const ServerConnectionConfig& server) {
  if (server.auth_method == AuthMethod::None) return std::nullopt;
  // Any configured method satisfies the check, even one that differs from the server's
  // auth_method; only the lack of one is reported.
  if (!std::holds_alternative<AuthNone>(merged.auth)) return std::nullopt;
  return "no local credentials configured for " + server.endpoint;
}

}  // namespace parlanx::fabric::config
