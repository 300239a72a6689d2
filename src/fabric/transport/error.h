#pragma once
// The errors of transport set-up: ConfigError (channels, servers, tunnels, layers) and
// TlsConfigError (TLS configurations and their material). ConfigAuthError, the third, lives with
// the configuration records. A wrapping case prints its own fixed text only and gives what it
// wraps as its causes; the diagnostic form nests the payloads in parentheses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fabric/config/errors.h"

namespace parlanx::fabric::auth {
struct AuthError;
}
namespace parlanx::net {
struct NetError;
}

namespace parlanx::fabric::transport {

struct TlsConfigError {
  enum class Kind : std::uint8_t {
    InvalidTlsVersion,  // text
    InvalidPem,         // the PEM reader's error
    InvalidFile,        // text
    FileIo,             // the I/O error
    AuthError,          // an AuthError
    ConfigAuthError,    // a ConfigAuthError
    TlsLibrary,         // the TLS library's error
    ConfigBuilder,      // text
    MissingServerCertAndKey,
    VerifierBuilder,  // the verifier builder's error
    Unknown,
    // enforce_pqc on a setting whose insecure flag leaves the connection in clear text
    // ("enforce_pqc requires TLS, but the setting is insecure").
    EnforcePqcWithoutTls,
  };
  Kind kind = Kind::Unknown;
  /// The text of InvalidTlsVersion, InvalidFile and ConfigBuilder; for the error payloads the
  /// payload's own text.
  std::string detail;
  /// The payload's further causes (an AuthError's chain), outermost first.
  std::vector<std::string> detail_causes;
  std::optional<config::ConfigAuthError> auth_config;

  static TlsConfigError with(Kind k, std::string detail = {}) {
    return {k, std::move(detail), {}, {}};
  }
  static TlsConfigError invalid_version(std::string text) {
    return with(Kind::InvalidTlsVersion, std::move(text));
  }
  static TlsConfigError invalid_pem(std::string reader_error) {
    return with(Kind::InvalidPem, std::move(reader_error));
  }
  static TlsConfigError tls_library(std::string library_error) {
    return with(Kind::TlsLibrary, std::move(library_error));
  }

  /// The fixed text; InvalidTlsVersion, InvalidFile and ConfigBuilder insert their text.
  std::string text() const;
  /// The payload's chain for the error payloads; empty for the others.
  std::vector<std::string> cause_chain() const;
  /// "InvalidTlsVersion(\"x\")", "InvalidPem(...)", "MissingServerCertAndKey".
  std::string debug_text() const;
  std::string_view name() const;
  bool operator==(const TlsConfigError&) const = default;
};

/// The text of TlsConfigError::InvalidTlsVersion when enforce_pqc meets another version.
inline constexpr std::string_view kEnforcePqcText = "enforce_pqc requires tls_version \"tls1.3\"";

struct ConfigError {
  enum class Kind : std::uint8_t {
    MissingServices,
    MissingEndpoint,
    EndpointParse,
    UriParse,
    InvalidEndpointScheme,
    InvalidWebSocketEndpointScheme,
    WebSocketClientUnsupportedTransport,
    WebSocketServerUnsupportedTransport,
    WebSocketTlsConfiguration,
    WebSocketServerTlsMissing,
    ProxyTlsMissing,
    WebSocketServerTlsUnexpected,
    WebSocketInvalidServerName,
    WebSocketTlsHandshake,
    WebSocketTlsHandshakeTimeout,
    WebSocketHandshakeTimeout,
    WebSocketHandshakeStatus,
    WebSocketMissingAcceptHeader,
    WebSocketAcceptMismatch,
    WebSocketClientSend,
    TransportError,
    GrpcChannelUnsupportedTransport,
    GrpcServerUnsupportedTransport,
    Bind,
    WebSocketConnection,
    WebSocketHandshake,
    WebSocketRequest,
    UnixSocketUnsupported,
    UnixSocketMissingPath,
    UnixSocketTlsUnsupported,
    UnixSocketInvalidPath,
    HeaderNameParse,
    HeaderValueParse,
    RateLimitParse,
    TlsConfig,
    AuthError,
    AuthConfigError,
    ResolutionError,
    HandlerMissingGrpcSupport,
    HandlerMissingWebSocketSupport,
    Unknown,
    // Two refusals of settings the transport cannot act on, beside the variants above:
    // a proxy URL whose scheme is a SOCKS one ("proxy URL scheme {} is not supported; use an
    // http or https proxy"), and a server max_frame_size outside 1 to 15 MiB ("max_frame_size
    // of {} MiB is outside 1 to 15").
    UnsupportedProxyScheme,
    InvalidMaxFrameSize,
    // Basic credentials would cross a clear-text listener that is not loopback ("basic
    // authentication needs TLS on a listener that is not loopback").
    BasicAuthWithoutTls,
    // A control-plane server that verifies neither tokens nor client certificates would listen
    // off loopback ("a control-plane server without token verification or client certificates
    // must listen on a loopback address").
    UnverifiedControlServer,
    // A client buffer_size of 0: the request queue would hold nothing ("buffer_size must be at
    // least 1").
    InvalidBufferSize,
  };
  Kind kind = Kind::Unknown;
  /// WebSocketHandshakeStatus: the HTTP status.
  std::uint16_t status = 0;
  /// UnsupportedProxyScheme: the scheme; InvalidMaxFrameSize: the value.
  std::string value;
  /// The payload of the other error-carrying variants: its text, then its own causes.
  std::vector<std::string> payload;
  /// The payload's diagnostic form ("" when none).
  std::string payload_debug;
  std::optional<TlsConfigError> tls;
  std::optional<config::ConfigAuthError> auth_config;
  /// A connection failure because the peer lacks what enforce_pqc requires: final, never
  /// retried (see is_transient).
  bool pqc_refused = false;

  static ConfigError with(Kind k) { return ConfigError{k}; }
  /// carrying: a variant whose payload is an error with this chain (text first).
  static ConfigError carrying(Kind k, std::vector<std::string> chain, std::string debug = {});
  static ConfigError from(TlsConfigError e);
  static ConfigError from(config::ConfigAuthError e);
  static ConfigError from(const auth::AuthError& e);
  static ConfigError transport(const net::NetError& e);
  /// carrying_net: a variant whose payload is a network error (its text and causes), keeping
  /// whether it is a post-quantum refusal.
  static ConfigError carrying_net(Kind k, const net::NetError& e);
  static ConfigError handshake_status(std::uint16_t status);
  static ConfigError unsupported_proxy_scheme(std::string scheme);
  static ConfigError invalid_max_frame_size(std::uint32_t mib);

  /// The fixed text of the variant (WebSocketHandshakeStatus inserts "{code} {reason}").
  std::string text() const;
  /// The payload's chain: the wrapped error's text and its own causes; empty without one.
  std::vector<std::string> cause_chain() const;
  /// The variant name, with the payload's diagnostic form in parentheses when it has one.
  std::string debug_text() const;
  std::string_view name() const;
  /// refused_credentials: the node answered the upgrade with 401 or 403, a refusal of the
  /// credentials that the same credentials meet again.
  bool refused_credentials() const;
  bool operator==(const ConfigError&) const = default;
};

/// error_field renders an error for a log field: its text, then "\nCaused by:" and one
/// "  -> {cause}" line per cause.
std::string error_field(const ConfigError& e);

/// is_transient tells whether a connect attempt that failed with `e` is worth another one: the
/// connection-level failures (TransportError and the WebSocket handshake failures). A refusal of
/// the credentials (a 401 or 403 answer to the upgrade) is final, and so is a peer without the
/// post-quantum group that enforce_pqc requires.
bool is_transient(const ConfigError& e);

/// The log targets of the two transports' clients.
inline constexpr std::string_view kGrpcClientLogTarget = "kova_config::grpc::client";
inline constexpr std::string_view kWebSocketClientLogTarget = "kova_config::websocket::client";

/// is_transient_connect_error is is_transient that also logs its verdict under `target` (the
/// client of the transport that tried): WARN "transient connect error, retrying" or ERROR
/// "non-retryable connect error", each with the field `error`.
bool is_transient_connect_error(const ConfigError& e,
                                std::string_view target = kGrpcClientLogTarget);

}  // namespace parlanx::fabric::transport
