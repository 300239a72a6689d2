#pragma once
// BindingsClientConfig: the service layer's client record, where every member but the endpoint
// and the TLS settings is optional, and the default record the listeners start from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  std::optional<BackoffConfig> backoff;
  std::optional<HeaderMap> headers;
  std::optional<AuthenticationConfig> auth;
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
