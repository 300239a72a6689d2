#pragma once
// ClientConfig: the settings of one outgoing connection, read from and written as JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fabric/config/auth.h"
#include "fabric/config/backoff.h"
#include "fabric/config/duration.h"
#include "fabric/config/enums.h"
#include "fabric/config/keepalive.h"
#include "fabric/config/metadata.h"
#include "fabric/config/proxy.h"
#include "fabric/config/tls.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

/// new_link_id makes a random version-4 UUID in its 36-character text form.
std::string new_link_id();

/// ClientConfig: fields in declaration order, which is also the order of the JSON text, of the
/// array form and of the debug text. A default record has a fresh random link identifier.
/// Copies are deep: nothing is shared between a record and its copy.
struct ClientConfig {
  std::string endpoint;
  std::optional<std::string> origin;
  std::optional<std::string> server_name;
  std::optional<CompressionType> compression;
  std::optional<std::string> rate_limit;
  /// Written under the key "tls".
  TlsClientConfig tls_setting;
  std::optional<KeepaliveConfig> keepalive;
  ProxyConfig proxy;
  /// Zero means no timeout.
  Duration connect_timeout;
  Duration request_timeout;
  std::optional<std::uint64_t> buffer_size;
  HeaderMap headers;
  AuthenticationConfig auth = AuthNone{};
  BackoffConfig backoff = default_client_backoff();
  std::optional<MetadataMap> metadata;
  std::string link_id = new_link_id();
  bool require_header_mac = true;
  ConnType connection_type = ConnType::Edge;

  bool operator==(const ClientConfig&) const = default;

  /// with_endpoint is the default record with `endpoint` set.
  static ClientConfig with_endpoint(std::string_view endpoint);
  /// from_json reads one record from the whole text; errors carry " at line L column C".
  static json::Result<ClientConfig> from_json(std::string_view text);
  /// to_json_string writes compact JSON with all 18 members; fails for a Local connection kind
  /// ("the enum variant ConnType::Local cannot be serialized") or a policy path that is not
  /// UTF-8.
  WriteResult<std::string> to_json_string() const;
  WriteResult<json::Value> to_value() const;
};
const json::RecordSpec<ClientConfig>& json_spec(json::Tag<ClientConfig>);

/// listing_text is what connection listings show for a link's settings: its JSON text, or
/// "{}" when there are none or they cannot be written.
std::string listing_text(const ClientConfig* config);

/// debug_text renders the record; secrets show as one "*" per byte, header values as
/// <redacted>.
std::string debug_text(const ClientConfig& c);

}  // namespace parlanx::fabric::config
