/*
 * Converts the service layer's client record into a ClientConfig by laying the record's values
 * over a freshly built default. to_client_config does the main work and calls separate converters
 * for TLS settings, authentication and backoff, each of which changes the shape of the data but
 * does not judge its values. default_client_config_record goes the other way for the endpoint and
 * TLS settings, so listeners start from the same defaults.
 */
#include "fabric/config/bindings.h"

namespace parlanx::fabric::config {

namespace {
BindingsTlsSettings from_tls(TlsClientConfig tls) {
  BindingsTlsSettings out;
  out.tls_version = std::move(tls.config.tls_version);
  out.source = std::move(tls.config.source);
  out.ca_source = std::move(tls.config.ca_source);
  out.include_system_ca_certs_pool = tls.config.include_system_ca_certs_pool;
  out.insecure = tls.insecure;
  out.insecure_skip_verify = tls.insecure_skip_verify;
  return out;
}

// Members that the record has no field for keep the defaults of TlsClientConfig. A field added to
// BindingsTlsSettings must be copied both here and in from_tls, or it is silently lost.
TlsClientConfig to_tls(const BindingsTlsSettings& b) {
  TlsClientConfig out;
  out.config.tls_version = b.tls_version;
  out.config.source = b.source;
  out.config.ca_source = b.ca_source;
  out.config.include_system_ca_certs_pool = b.include_system_ca_certs_pool;
  out.insecure = b.insecure;
  out.insecure_skip_verify = b.insecure_skip_verify;
  return out;
}
}  // namespace

BindingsClientConfig default_client_config_record() {
  // Taking the values from ClientConfig itself keeps the two sets of defaults from drifting apart.
  ClientConfig defaults;
  BindingsClientConfig record;
  record.endpoint = std::move(defaults.endpoint);
  record.tls = from_tls(std::move(defaults.tls_setting));
  return record;
}

ClientConfig to_client_config(const BindingsClientConfig& r) {
  ClientConfig c;
  c.endpoint = r.endpoint;
  c.tls_setting = to_tls(r.tls);
  // The members from here to keepalive are copied without a presence test, so an absent one is
  // assigned as absent.
  c.origin = r.origin;
  c.server_name = r.server_name;
  c.rate_limit = r.rate_limit;
  c.compression = r.compression;
  c.buffer_size = r.buffer_size;
  c.keepalive = r.keepalive;
  if (r.proxy) {
    c.proxy.url = r.proxy->url;
    c.proxy.tls_setting = to_tls(r.proxy->tls);
    c.proxy.username = r.proxy->username;
    c.proxy.password = r.proxy->password;
    c.proxy.headers = r.proxy->headers;
  }
  if (r.connect_timeout) c.connect_timeout = *r.connect_timeout;
  if (r.request_timeout) c.request_timeout = *r.request_timeout;
  if (r.backoff) c.backoff = into_backoff_config(*r.backoff);
  if (r.headers) c.headers = *r.headers;
  if (r.auth) c.auth = into_authentication_config(*r.auth);
  if (r.metadata) {
    auto m = json::from_text<MetadataMap>(*r.metadata);
    // Text that does not parse does not stop the conversion; metadata then keeps what the default
    // ClientConfig holds.
    if (m) c.metadata = std::move(*m);
  }
  if (r.require_header_mac) c.require_header_mac = *r.require_header_mac;
  return c;
}

AuthenticationConfig into_authentication_config(BindingsAuthConfig auth) {
  return std::visit(
      [](auto&& a) -> AuthenticationConfig {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, bindings_auth::Basic>) {
          return basic::Config{std::move(a.username), std::move(a.password)};
        } else if constexpr (std::is_same_v<T, bindings_auth::StaticJwt>) {
          return static_jwt::Config{{std::move(a.file)}, a.duration};
        } else if constexpr (std::is_same_v<T, bindings_auth::Jwt>) {
          // Members not set below keep their initialisers, so require_iss_sub_kid stays false.
          jwt::Config out;
          out.key = std::move(a.key);
          out.claims.audience = std::move(a.audience);
          out.claims.issuer = std::move(a.issuer);
          out.claims.subject = std::move(a.subject);
          out.duration = a.duration;
          return out;
        } else {
          // What remains is oidc::Config and AuthNone, which both variants share, so they pass
          // through unchanged. A kind added to BindingsAuthConfig also lands here and compiles
          // only if AuthenticationConfig can be built from it.
          return std::move(a);
        }
      },
      std::move(auth));
}

BackoffConfig into_backoff_config(BindingsBackoffConfig backoff) {
  if (auto* e = std::get_if<bindings_backoff::Exponential>(&backoff)) {
    exponential::Config out;
    // A base of 2 s and 345,678,901 ns becomes 2000 + 345 = 2345. BackoffSequence uses this number
    // as the multiplier between delays as well as for the first delay.
    out.base = e->base.secs * 1000 + e->base.nanos / 1'000'000;
    out.factor = e->factor;
    out.max_delay = e->max_delay;
    out.max_attempts = e->max_attempts;
    out.jitter = e->jitter;
    return out;
  }
  // The sole other alternative, so std::get cannot throw unless the variant is valueless.
  return std::get<fixed_interval::Config>(backoff);
}

std::string node_endpoint(std::string_view address) {
  if (address.find("://") != std::string_view::npos) return std::string(address);
  return "https://" + std::string(address);
}

}  // namespace parlanx::fabric::config
