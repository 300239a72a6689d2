// The set-up errors: their texts, causes and diagnostic forms, and which of them a connect
// retries.
#include <gtest/gtest.h>

#include "fabric/auth/error.h"
#include "fabric/transport/error.h"
#include "log/capture.h"

namespace parlanx::fabric::transport {
namespace {

using Kind = ConfigError::Kind;
using TKind = TlsConfigError::Kind;
using AKind = config::ConfigAuthError::Kind;

TEST(TransportErrors, TextsCausesAndDiagnosticForms) {
  const struct {
    const char* name;
    ConfigError error;
    std::string text;
    std::vector<std::string> causes;
    std::string debug;
  } kCases[] = {
      {"unit", ConfigError::with(Kind::MissingEndpoint), "missing grpc endpoint", {}, "MissingEndpoint"},
      {"wrapping TLS prints its own text only",
       ConfigError::from(TlsConfigError::with(TKind::MissingServerCertAndKey)),
       "TLS config error",
       {"missing server cert or key"},
       "TlsConfig(MissingServerCertAndKey)"},
      {"the longest chain",
       ConfigError::from(TlsConfigError{TKind::ConfigAuthError, {}, {},
                                        config::ConfigAuthError{AKind::AuthBasicEmptyUsername, {}}}),
       "TLS config error",
       {"auth config error", "username cannot be empty"},
       "TlsConfig(ConfigAuthError(AuthBasicEmptyUsername))"},
      {"auth config", ConfigError::from(config::ConfigAuthError{AKind::AuthBasicEmptyUsername, {}}),
       "auth config error",
       {"username cannot be empty"},
       "AuthConfigError(AuthBasicEmptyUsername)"},
      {"internal auth error keeps the AuthError as its cause",
       ConfigError::from(auth::internal_error(auth::AuthError::JwtMissingDecodingKeyOrKeyResolver{})),
       "auth config error",
       {"internal auth error", "missing decoding key or autoresolve is disabled"},
       "AuthConfigError(AuthInternalError(\"missing decoding key or autoresolve is disabled\"))"},
      {"a status with its reason", ConfigError::handshake_status(404),
       "websocket handshake returned non-101 status: 404 Not Found", {}, "WebSocketHandshakeStatus(404)"},
      {"a status without one", ConfigError::handshake_status(599),
       "websocket handshake returned non-101 status: 599 <unknown status code>", {},
       "WebSocketHandshakeStatus(599)"},
      {"an empty version text keeps the blank",
       ConfigError::from(TlsConfigError::invalid_version("")),
       "TLS config error",
       {"invalid tls version: "},
       "TlsConfig(InvalidTlsVersion(\"\"))"},
      {"transport keeps the tunnel's text",
       ConfigError::carrying(Kind::TransportError, {"tunnel error: unsuccessful"}),
       "transport error",
       {"tunnel error: unsuccessful"},
       "TransportError(\"tunnel error: unsuccessful\")"},
      {"a connection error carries its I/O error",
       ConfigError::carrying(Kind::WebSocketConnection, {"connection reset by peer"}),
       "websocket connection error",
       {"connection reset by peer"},
       "WebSocketConnection(\"connection reset by peer\")"},
      {"a SOCKS proxy", ConfigError::unsupported_proxy_scheme("socks5"),
       "proxy URL scheme socks5 is not supported; use an http or https proxy", {},
       "UnsupportedProxyScheme(\"socks5\")"},
      {"a frame size out of range", ConfigError::invalid_max_frame_size(16),
       "max_frame_size of 16 MiB is outside 1 to 15", {}, "InvalidMaxFrameSize(\"16\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.cause_chain(), c.causes);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
  EXPECT_EQ(error_field(ConfigError::from(TlsConfigError::with(TKind::MissingServerCertAndKey))),
            "TLS config error\nCaused by:\n  -> missing server cert or key");
}

TEST(TransportErrors, EveryVariantHasItsFixedText) {
  // A sample across the table, the capitals kept as the system writes them.
  const std::pair<Kind, std::string_view> kTexts[] = {
      {Kind::MissingServices, "missing the grpc server service"},
      {Kind::InvalidWebSocketEndpointScheme,
       "websocket transport requires endpoint scheme ws:// or wss://"},
      {Kind::ProxyTlsMissing, "HTTPS proxy URL requires a TLS configuration but none was provided"},
      {Kind::WebSocketInvalidServerName, "websocket server SNI / certificate name is invalid"},
      {Kind::WebSocketAcceptMismatch,
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {Kind::GrpcChannelUnsupportedTransport,
       "gRPC channel builder does not support websocket transport"},
      {Kind::UnixSocketTlsUnsupported, "unix domain sockets require tls.insecure=true"},
      {Kind::HandlerMissingWebSocketSupport,
       "server handler does not provide a websocket callback, but transport is websocket"},
      {Kind::Unknown, "unknown error"},
  };
  for (const auto& [k, t] : kTexts) EXPECT_EQ(ConfigError::with(k).text(), t);
  EXPECT_EQ(TlsConfigError::invalid_version("TLS1.3").text(), "invalid tls version: TLS1.3");
  EXPECT_EQ(TlsConfigError::with(TKind::VerifierBuilder).text(), "verifier builder error");
}

TEST(TransportErrors, TransientClassificationLogsItsVerdict) {
  const struct {
    const char* name;
    ConfigError error;
    bool transient;
  } kCases[] = {
      {"transport", ConfigError::carrying(Kind::TransportError, {"connection refused"}), true},
      {"websocket handshake", ConfigError::with(Kind::WebSocketHandshake), true},
      {"websocket connection", ConfigError::carrying(Kind::WebSocketConnection, {"reset"}), true},
      {"upgrade answered 200", ConfigError::handshake_status(200), true},
      {"upgrade answered 401: the credentials are refused", ConfigError::handshake_status(401), false},
      {"upgrade answered 403", ConfigError::handshake_status(403), false},
      {"missing endpoint", ConfigError::with(Kind::MissingEndpoint), false},
      {"TLS config", ConfigError::from(TlsConfigError::with(TKind::InvalidPem)), false},
      {"auth", ConfigError::from(auth::AuthError::GetTokenError{}), false},
      {"auth config", ConfigError::from(config::ConfigAuthError{AKind::AuthBasicEmptyUsername, {}}),
       false},
      {"bind", ConfigError::carrying(Kind::Bind, {"address in use"}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    EXPECT_EQ(is_transient_connect_error(c.error), c.transient);
    EXPECT_EQ(capture.count(log::Level::Warn, "transient connect error, retrying"),
              c.transient ? 1u : 0u);
    EXPECT_EQ(capture.count(log::Level::Error, "non-retryable connect error"),
              c.transient ? 0u : 1u);
    auto e = capture.find(c.transient ? "transient connect error, retrying"
                                      : "non-retryable connect error");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->field("error"), error_field(c.error));
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport
