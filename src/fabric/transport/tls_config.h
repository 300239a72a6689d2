#pragma once
// TLS configurations from the TLS settings records: the one protocol version a setting speaks,
// the enforce_pqc rule, PEM material (the first CERTIFICATE block, the first private key), the
// root store (configured CAs, strictly; the platform's roots, skipping what does not parse), and
// the client and server configurations with their verification modes.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/config/tls.h"
#include "fabric/transport/error.h"
#include "net/tls/context.h"

namespace parlanx::fabric::transport {

/// select_tls_version: exactly "tls1.2" or "tls1.3"; any other text is InvalidTlsVersion with
/// that text.
std::expected<net::tls::TlsVersion, TlsConfigError> select_tls_version(std::string_view text);

/// check_enforce_pqc: enforce_pqc needs exactly "tls1.3" (InvalidTlsVersion with
/// kEnforcePqcText otherwise).
std::expected<void, TlsConfigError> check_enforce_pqc(bool enforce_pqc,
                                                      std::string_view tls_version);

/// One PEM block: its label and its decoded content.
struct PemBlock {
  std::string label;
  std::string der;
};
/// read_pem_blocks reads every block of a PEM text in order; text outside blocks is ignored.
/// Fails with the reader's error text ("missing section end", "illegal section start",
/// "base64 decode error", "PEM section exceeds maximum allowed size of 10 MB").
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text);

/// The DER of the first CERTIFICATE block; InvalidPem ("no items found" when there is none).
std::expected<std::string, TlsConfigError> load_certificate_pem(std::string_view text);
std::expected<std::string, TlsConfigError> load_certificate_file(const std::string& path);

/// The first private key (labels "RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY").
struct PrivateKeyDer {
  std::string label;
  std::string der;
};
std::expected<PrivateKeyDer, TlsConfigError> load_private_key_pem(std::string_view text);
std::expected<PrivateKeyDer, TlsConfigError> load_private_key_file(const std::string& path);

/// Trust anchors in the order they were added (DER certificates).
struct RootStore {
  std::vector<std::string> anchors;
  /// pem writes the anchors as one PEM text.
  std::string pem() const;
};

class RootStoreBuilder {
 public:
  explicit RootStoreBuilder(bool include_system) : include_system_(include_system) {}
  /// add_ca_source appends the certificates of a configured CA source, strictly: a file that
  /// cannot be read or a PEM fault is InvalidPem, a certificate that does not parse TlsLibrary.
  /// A source without certificates adds nothing.
  std::expected<void, TlsConfigError> add_ca_source(const config::CaSource& source);
  /// build appends the platform's roots when asked (SSL_CERT_FILE and SSL_CERT_DIR when set,
  /// else the system bundle), after the configured ones. A platform certificate that does not
  /// parse is skipped with a warning; the others are used.
  RootStore build() &&;

 private:
  bool include_system_;
  RootStore store_;
};

/// A loaded client TLS configuration: the TLS options (one version, the root store, the client
/// certificate, the verification mode), to which each connector adds its ALPN.
struct ClientTlsConfig {
  net::tls::ClientOptions options;
  /// insecure_skip_verify: the server's certificate is accepted unexamined, with a warning
  /// per handshake.
  bool no_verifier = false;
};

/// load_client_tls_config: no configuration when `insecure` is set and no CA is named (none, or
/// an empty path or text), unless enforce_pqc is set too (EnforcePqcWithoutTls); otherwise the
/// version, the root store, enforce_pqc, the client certificate and the verification mode,
/// checked by building a context once. Errors are TlsConfig errors.
std::expected<std::optional<ClientTlsConfig>, ConfigError> load_client_tls_config(
    const config::TlsClientConfig& settings);

/// make_client_context builds the context of one connector from a loaded configuration.
std::expected<net::tls::TlsContext, TlsConfigError> make_client_context(
    const ClientTlsConfig& config, std::vector<std::string> alpn);

/// load_server_tls_config: no configuration when `insecure` is set (EnforcePqcWithoutTls with
/// enforce_pqc); otherwise the version,
/// enforce_pqc, the certificate (a file pair watched for changes on `ex`, or inline PEM; none is
/// MissingServerCertAndKey), and client certificates required from `client_ca` when one is
/// given (an empty one is VerifierBuilder). The server accepts the ALPN protocols `alpn`.
std::expected<std::optional<net::tls::TlsContext>, TlsConfigError> load_server_tls_config(
    const config::TlsServerConfig& settings, boost::asio::any_io_executor ex,
    std::vector<std::string> alpn);

}  // namespace parlanx::fabric::transport
