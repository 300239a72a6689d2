#pragma once
// TLS settings: the certificate and CA sources, the common TLS record, and the client and
// server records that hold it.
#include <optional>
#include <string>
#include <variant>

#include "fabric/config/duration.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config {

namespace tls_source {
/// Inline PEM texts of the certificate chain and of the private key.
struct Pem {
  std::string cert;
  std::string key;
  bool operator==(const Pem&) const = default;
};
/// Paths of a PEM certificate-chain file and of a PEM private-key file.
struct File {
  std::string cert;
  std::string key;
  bool operator==(const File&) const = default;
};
/// No certificate; other members of its object are ignored, its array form has the tag alone.
struct None {
  bool operator==(const None&) const = default;
};
const json::RecordSpec<Pem>& json_spec(json::Tag<Pem>);
const json::RecordSpec<File>& json_spec(json::Tag<File>);
const json::RecordSpec<None>& json_spec(json::Tag<None>);
}  // namespace tls_source

/// TlsSource: the certificate and key this side presents. Tagged by "type": "pem", "file",
/// "none" (indices 0, 1, 2 in buffered content).
using TlsSource = std::variant<tls_source::Pem, tls_source::File, tls_source::None>;
namespace tls_source {
const json::TaggedSpec<TlsSource>& json_spec(json::Tag<TlsSource>);
}

namespace ca_source {
/// Path of a PEM file of CA certificates.
struct File {
  std::string path;
  bool operator==(const File&) const = default;
};
/// Inline PEM text of CA certificates.
struct Pem {
  std::string data;
  bool operator==(const Pem&) const = default;
};
struct None {
  bool operator==(const None&) const = default;
};
const json::RecordSpec<File>& json_spec(json::Tag<File>);
const json::RecordSpec<Pem>& json_spec(json::Tag<Pem>);
const json::RecordSpec<None>& json_spec(json::Tag<None>);
}  // namespace ca_source

/// CaSource: additional trusted CAs. Tagged by "type": "file", "pem", "none" (this order).
using CaSource = std::variant<ca_source::File, ca_source::Pem, ca_source::None>;
namespace ca_source {
const json::TaggedSpec<CaSource>& json_spec(json::Tag<CaSource>);
}

/// The default TLS version text.
inline std::string default_tls_version() {
  return "tls1.3";
}

namespace common {
/// The common TLS record. `enforce_pqc` has no key: it is never read or written, only set by
/// code.
struct Config {
  TlsSource source = tls_source::None{};
  CaSource ca_source = ca_source::None{};
  bool include_system_ca_certs_pool = true;
  std::string tls_version = default_tls_version();
  std::optional<Duration> reload_interval;
  bool enforce_pqc = false;
  bool operator==(const Config&) const = default;
};
const json::RecordSpec<Config>& json_spec(json::Tag<Config>);
}  // namespace common

/// TlsClientConfig: read from one flat object holding the common keys beside `insecure` and
/// `insecure_skip_verify`; an array is refused.
struct TlsClientConfig {
  common::Config config;
  bool insecure = false;
  bool insecure_skip_verify = false;
  bool operator==(const TlsClientConfig&) const = default;
};
const json::RecordSpec<TlsClientConfig>& json_spec(json::Tag<TlsClientConfig>);

/// TlsServerConfig: built by code only.
struct TlsServerConfig {
  common::Config config;
  bool insecure = false;
  CaSource client_ca = ca_source::None{};
  bool reload_client_ca_file = false;
  bool operator==(const TlsServerConfig&) const = default;
};

json::Value to_value(const TlsSource& s);
json::Value to_value(const CaSource& s);
/// The flat object: source, ca_source, include_system_ca_certs_pool, tls_version,
/// reload_interval, insecure, insecure_skip_verify.
json::Value to_value(const TlsClientConfig& c);

/// Diagnostic texts; a private key shows as one "*" per byte.
std::string debug_text(const TlsSource& s);
std::string debug_text(const CaSource& s);
std::string debug_text(const common::Config& c);
std::string debug_text(const TlsClientConfig& c);
std::string debug_text(const TlsServerConfig& c);

}  // namespace parlanx::fabric::config
