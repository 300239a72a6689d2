#pragma once
// BindingsClientConfig: the service layer's client record, where every member but the endpoint
// and the TLS settings is optional, and the default record the listeners start from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fabric/config/client.h"

namespace parlanx::fabric::config {

/// The TLS members of a BindingsClientConfig: no reload interval, no post-quantum flag.
struct BindingsTlsSettings {
  std::string tls_version = default_tls_version();
  TlsSource source = tls_source::None{};
  CaSource ca_source = ca_source::None{};
  bool include_system_ca_certs_pool = true;
  bool insecure = false;
  bool insecure_skip_verify = false;
  bool operator==(const BindingsTlsSettings&) const = default;
};

struct BindingsProxyConfig {
  std::optional<std::string> url;
  BindingsTlsSettings tls;
  std::optional<std::string> username;
  std::optional<std::string> password;
  HeaderMap headers;
  bool operator==(const BindingsProxyConfig&) const = default;
};

/// The bindings' authentication choice: plain fields per kind.
namespace bindings_auth {
struct Basic {
  std::string username;
  std::string password;
  bool operator==(const Basic&) const = default;
};
struct StaticJwt {
  std::string file;  // the token file's path
  Duration duration = kDefaultTokenDuration;
  bool operator==(const StaticJwt&) const = default;
};
struct Jwt {
  JwtKey key = jwt_key::Autoresolve{};
  std::optional<std::vector<std::string>> audience;
  std::optional<std::string> issuer;
  std::optional<std::string> subject;
  Duration duration = kDefaultTokenDuration;
  bool operator==(const Jwt&) const = default;
};
}  // namespace bindings_auth
using BindingsAuthConfig = std::variant<bindings_auth::Basic, bindings_auth::StaticJwt,
                                        bindings_auth::Jwt, oidc::Config, AuthNone>;

/// into_authentication_config: kind by kind; a Jwt gets claims of its audience, issuer and
/// subject, and never custom claims or a policy. Nothing is checked here.
AuthenticationConfig into_authentication_config(BindingsAuthConfig auth);

/// The bindings' backoff: an exponential backoff's base is a duration here.
namespace bindings_backoff {
struct Exponential {
  Duration base = Duration::millis(100);
  std::uint64_t factor = 1;
  Duration max_delay = Duration::seconds(1);
  std::uint64_t max_attempts = kUnboundedAttempts;
  bool jitter = false;
  bool operator==(const Exponential&) const = default;
};
}  // namespace bindings_backoff
using BindingsBackoffConfig = std::variant<bindings_backoff::Exponential, fixed_interval::Config>;

/// into_backoff_config: the exponential base becomes whole milliseconds (seconds x 1000 plus
/// nanoseconds / 1,000,000, the rest dropped).
BackoffConfig into_backoff_config(BindingsBackoffConfig backoff);

struct BindingsClientConfig {
  std::string endpoint;
  BindingsTlsSettings tls;
  std::optional<std::string> origin;
  std::optional<std::string> server_name;
  std::optional<std::string> rate_limit;
  std::optional<CompressionType> compression;
  std::optional<std::uint64_t> buffer_size;
  std::optional<KeepaliveConfig> keepalive;
  std::optional<BindingsProxyConfig> proxy;
  std::optional<Duration> connect_timeout;
  std::optional<Duration> request_timeout;
  std::optional<BindingsBackoffConfig> backoff;
  std::optional<HeaderMap> headers;
  std::optional<BindingsAuthConfig> auth;
  /// JSON text of a metadata object; text that does not read as one leaves metadata absent.
  std::optional<std::string> metadata;
  std::optional<bool> require_header_mac;
  bool operator==(const BindingsClientConfig&) const = default;
};

/// default_client_config_record: the endpoint and TLS settings of a default ClientConfig,
/// every optional member absent.
BindingsClientConfig default_client_config_record();

/// to_client_config fills every absent member from a fresh default ClientConfig (which also
/// gives the link identifier and the connection kind).
ClientConfig to_client_config(const BindingsClientConfig& record);

/// node_endpoint gives a node address as an endpoint: unchanged when it holds "://", else
/// with "https://" in front.
std::string node_endpoint(std::string_view address);

}  // namespace parlanx::fabric::config
