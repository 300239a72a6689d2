#pragma once
// ServerConnectionConfig: a control plane's short description of a server to connect to, and
// its merge into a ClientConfig.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fabric/config/client.h"
#include "fabric/config/enums.h"
#include "fabric/config/keepalive.h"

namespace parlanx::fabric::config {

struct ServerConnectionConfig {
  std::string endpoint;
  bool tls_required = false;
  AuthMethod auth_method = AuthMethod::None;
  /// Connect timeout in milliseconds.
  std::optional<std::uint32_t> timeout;
  /// Fixed retry interval in milliseconds.
  std::optional<std::uint32_t> backoff;
  std::optional<KeepaliveConfig> keepalive;
  bool operator==(const ServerConnectionConfig&) const = default;

  static json::Result<ServerConnectionConfig> from_json(std::string_view text);
};
const json::RecordSpec<ServerConnectionConfig>& json_spec(json::Tag<ServerConnectionConfig>);

/// merge_into sets the base's endpoint, `insecure` (as !tls_required), and when given the
/// connect timeout, a fixed-interval backoff without attempt limit and the keep-alive
/// settings. The authentication settings of the base are kept.
void merge_into(ClientConfig& base, const ServerConnectionConfig& server);

/// missing_credentials gives "no local credentials configured for {endpoint}" when the server
/// expects authentication and the merged settings have none.
std::optional<std::string> missing_credentials(const ClientConfig& merged,
                                               const ServerConnectionConfig& server);

}  // namespace parlanx::fabric::config
