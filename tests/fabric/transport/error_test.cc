// The set-up errors: their texts, causes and diagnostic forms, and which of them a connect
// retries.
#include <gtest/gtest.h>

#include "fabric/auth/error.h"
#include "fabric/transport/error.h"
#include "log/capture.h"
#include "net/error.h"

namespace parlanx::fabric::transport {
namespace {

using Kind = ConfigError::Kind;
using TKind = TlsConfigError::Kind;
using AKind = config::ConfigAuthError::Kind;

// Each row renders one error in three ways. In the longest chain a TLS error wraps an auth config
// error, which wraps the empty username: text() gives only "TLS config error", cause_chain() lists
// the two inner texts, and debug_text() nests the three variant names.
TEST(TransportErrors, TextsCausesAndDiagnosticForms) {
  const struct {
    const char* name;
    ConfigError error;
    // The error's own line. A wrapped error never shows up in it; a value such as a status code or
    // a proxy scheme may.
    std::string text;
    // The texts below the error's own, outermost first; empty when nothing is wrapped. An internal
    // auth error adds two entries, its own text and then that of the AuthError it was made from.
    std::vector<std::string> causes;
    // The variant's name, with what it carries in parentheses: nested errors by their own debug
    // form, strings in quotes, a status as a bare number. An empty string still shows its quotes,
    // as in InvalidTlsVersion("").
    std::string debug;
  } kCases[] = {
      {"unit",
       ConfigError::with(Kind::MissingEndpoint),
       "missing grpc endpoint",
       {},
       "MissingEndpoint"},
      {"wrapping TLS prints its own text only",
       ConfigError::from(TlsConfigError::with(TKind::MissingServerCertAndKey)),
       "TLS config error",
       {"missing server cert or key"},
       "TlsConfig(MissingServerCertAndKey)"},
      {"the longest chain",
       ConfigError::from(
           TlsConfigError{TKind::ConfigAuthError,
                          {},
                          {},
                          config::ConfigAuthError{AKind::AuthBasicEmptyUsername, {}}}),
       "TLS config error",
       {"auth config error", "username cannot be empty"},
       "TlsConfig(ConfigAuthError(AuthBasicEmptyUsername))"},
      {"auth config",
       ConfigError::from(config::ConfigAuthError{AKind::AuthBasicEmptyUsername, {}}),
       "auth config error",
       {"username cannot be empty"},
       "AuthConfigError(AuthBasicEmptyUsername)"},
      {"internal auth error keeps the AuthError as its cause",
       ConfigError::from(
           auth::internal_error(auth::AuthError::JwtMissingDecodingKeyOrKeyResolver{})),
       "auth config error",
       {"internal auth error", "missing decoding key or autoresolve is disabled"},
       "AuthConfigError(AuthInternalError(\"missing decoding key or autoresolve is disabled\"))"},
      {"a status with its reason",
       ConfigError::handshake_status(404),
       "websocket handshake returned non-101 status: 404 Not Found",
       {},
       "WebSocketHandshakeStatus(404)"},
      {"a status without one",
       ConfigError::handshake_status(599),
       "websocket handshake returned non-101 status: 599 <unknown status code>",
       {},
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
      {"a SOCKS proxy",
       ConfigError::unsupported_proxy_scheme("socks5"),
       "proxy URL scheme socks5 is not supported; use an http or https proxy",
       {},
       "UnsupportedProxyScheme(\"socks5\")"},
      {"a frame size out of range",
       ConfigError::invalid_max_frame_size(16),
       "max_frame_size of 16 MiB is outside 1 to 15",
       {},
       "InvalidMaxFrameSize(\"16\")"},
  };
  // The three forms are checked with EXPECT, so a row that differs in one of them still reports
  // the other two, and the later rows still run.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.cause_chain(), c.causes);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
  // error_field joins the text and the causes into one string for a log field: the text, a "Caused
  // by:" line, then the cause behind an arrow. The classification test below expects this same
  // form in the log entry.
  EXPECT_EQ(error_field(ConfigError::from(TlsConfigError::with(TKind::MissingServerCertAndKey))),
            "TLS config error\nCaused by:\n  -> missing server cert or key");
}

// A row's position matters as much as its text, since the check below compares it with the
// enumerator's value. A new variant needs a row at the matching place, and one added at the end of
// an enum also has to become the `last` passed to the check.
TEST(TransportErrors, EveryVariantHasItsFixedText) {
  // Every variant, the capitals kept as the system writes them; those that insert a value are
  // shown with one.
  const std::pair<ConfigError, std::string_view> kTexts[] = {
      {ConfigError::with(Kind::MissingServices), "missing the grpc server service"},
      {ConfigError::with(Kind::MissingEndpoint), "missing grpc endpoint"},
      {ConfigError::with(Kind::EndpointParse), "endpoint parse error"},
      {ConfigError::with(Kind::UriParse), "URI parse error"},
      {ConfigError::with(Kind::InvalidEndpointScheme), "invalid endpoint scheme"},
      {ConfigError::with(Kind::InvalidWebSocketEndpointScheme),
       "websocket transport requires endpoint scheme ws:// or wss://"},
      {ConfigError::with(Kind::WebSocketClientUnsupportedTransport),
       "websocket client builder requires websocket transport"},
      {ConfigError::with(Kind::WebSocketServerUnsupportedTransport),
       "websocket server builder requires websocket transport"},
      {ConfigError::with(Kind::WebSocketTlsConfiguration),
       "websocket transport TLS configuration is invalid"},
      {ConfigError::with(Kind::WebSocketServerTlsMissing),
       "websocket server TLS is required but no TLS configuration was provided"},
      {ConfigError::with(Kind::ProxyTlsMissing),
       "HTTPS proxy URL requires a TLS configuration but none was provided"},
      {ConfigError::with(Kind::WebSocketServerTlsUnexpected),
       "websocket server TLS configuration is set but endpoint scheme is not wss://"},
      {ConfigError::with(Kind::WebSocketInvalidServerName),
       "websocket server SNI / certificate name is invalid"},
      {ConfigError::with(Kind::WebSocketTlsHandshake), "websocket TLS handshake error"},
      {ConfigError::with(Kind::WebSocketTlsHandshakeTimeout), "websocket TLS handshake timed out"},
      {ConfigError::with(Kind::WebSocketHandshakeTimeout), "websocket protocol upgrade timed out"},
      {ConfigError::handshake_status(401),
       "websocket handshake returned non-101 status: 401 Unauthorized"},
      {ConfigError::with(Kind::WebSocketMissingAcceptHeader),
       "websocket handshake response missing Sec-WebSocket-Accept header"},
      {ConfigError::with(Kind::WebSocketAcceptMismatch),
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {ConfigError::with(Kind::WebSocketClientSend), "websocket client send error"},
      {ConfigError::with(Kind::TransportError), "transport error"},
      {ConfigError::with(Kind::GrpcChannelUnsupportedTransport),
       "gRPC channel builder does not support websocket transport"},
      {ConfigError::with(Kind::GrpcServerUnsupportedTransport),
       "gRPC server builder does not support websocket transport"},
      {ConfigError::with(Kind::Bind), "bind error"},
      {ConfigError::with(Kind::WebSocketConnection), "websocket connection error"},
      {ConfigError::with(Kind::WebSocketHandshake), "websocket handshake error"},
      {ConfigError::with(Kind::WebSocketRequest), "websocket request error"},
      {ConfigError::with(Kind::UnixSocketUnsupported),
       "unix domain sockets are unsupported on this platform"},
      {ConfigError::with(Kind::UnixSocketMissingPath),
       "unix domain socket endpoint requires a socket path"},
      {ConfigError::with(Kind::UnixSocketTlsUnsupported),
       "unix domain sockets require tls.insecure=true"},
      {ConfigError::with(Kind::UnixSocketInvalidPath), "invalid unix domain socket path"},
      {ConfigError::with(Kind::HeaderNameParse), "header name parse error"},
      {ConfigError::with(Kind::HeaderValueParse), "header value parse error"},
      {ConfigError::with(Kind::RateLimitParse), "rate limit parse error"},
      {ConfigError::with(Kind::TlsConfig), "TLS config error"},
      {ConfigError::with(Kind::AuthError), "auth error"},
      {ConfigError::with(Kind::AuthConfigError), "auth config error"},
      {ConfigError::with(Kind::ResolutionError), "resolution error"},
      {ConfigError::with(Kind::HandlerMissingGrpcSupport),
       "server handler does not provide gRPC routes, but transport is gRPC"},
      {ConfigError::with(Kind::HandlerMissingWebSocketSupport),
       "server handler does not provide a websocket callback, but transport is websocket"},
      {ConfigError::with(Kind::Unknown), "unknown error"},
      {ConfigError::unsupported_proxy_scheme("socks5"),
       "proxy URL scheme socks5 is not supported; use an http or https proxy"},
      {ConfigError::invalid_max_frame_size(16), "max_frame_size of 16 MiB is outside 1 to 15"},
      {ConfigError::with(Kind::BasicAuthWithoutTls),
       "basic authentication needs TLS on a listener that is not loopback"},
      {ConfigError::with(Kind::UnverifiedControlServer),
       "a control-plane server without token verification or client certificates must listen on "
       "a loopback address"},
      {ConfigError::with(Kind::InvalidBufferSize), "buffer_size must be at least 1"},
  };
  // Each table holds every variant, in the order of the declaration.
  auto check = [](const auto& table, auto last) {
    // Enumerators count from 0, so a table that reaches `last` has last + 1 rows. ASSERT leaves
    // the lambda on a mismatch, before a missing or extra row makes each later position report a
    // failure of its own.
    ASSERT_EQ(std::size(table), static_cast<std::size_t>(last) + 1);
    for (std::size_t i = 0; i < std::size(table); ++i) {
      const auto& [error, text] = table[i];
      // Names the variant in a failure message, which would otherwise show only numbers and texts.
      SCOPED_TRACE(std::string(error.name()));
      // Together with the size check this proves that no variant is missing or listed twice: row i
      // must hold the kind with value i, for each i from 0 to `last`. Two swapped rows fail at
      // both of their positions.
      EXPECT_EQ(static_cast<std::size_t>(error.kind), i);
      // Only the fixed text is compared here; causes and debug forms are covered by the test
      // above.
      EXPECT_EQ(error.text(), text);
    }
  };
  // The last enumerator fixes the expected length. A variant declared after it would go unnoticed
  // until this argument is moved on.
  check(kTexts, Kind::InvalidBufferSize);

  // Carrying a detail does not mean showing it. The version, the file path and the builder's
  // message are inserted into the text, whereas the details given to invalid_pem and tls_library
  // stay out of it, so "no items found" and "bad" appear nowhere in the expected texts.
  const std::pair<TlsConfigError, std::string_view> kTlsTexts[] = {
      {TlsConfigError::invalid_version("TLS1.3"), "invalid tls version: TLS1.3"},
      {TlsConfigError::invalid_pem("no items found"), "invalid pem format"},
      {TlsConfigError::with(TKind::InvalidFile, "/no/such"),
       "error reading cert/key from file: /no/such"},
      {TlsConfigError::with(TKind::FileIo), "file I/O error"},
      {TlsConfigError::with(TKind::AuthError), "auth error"},
      {TlsConfigError::with(TKind::ConfigAuthError), "auth config error"},
      {TlsConfigError::tls_library("bad"), "OpenSSL error"},
      {TlsConfigError::with(TKind::ConfigBuilder, "no suite"), "config builder error: no suite"},
      {TlsConfigError::with(TKind::MissingServerCertAndKey), "missing server cert or key"},
      {TlsConfigError::with(TKind::VerifierBuilder), "verifier builder error"},
      {TlsConfigError::with(TKind::Unknown), "unknown error"},
      {TlsConfigError::with(TKind::EnforcePqcWithoutTls),
       "enforce_pqc requires TLS, but the setting is insecure"},
  };
  // The lambda is generic in both parameters, so the same check serves the TLS kinds, whose
  // numbering starts again from 0.
  check(kTlsTexts, TKind::EnforcePqcWithoutTls);
}

// The kind alone does not decide the verdict. An upgrade answered 200 is retried, but 401 and 403
// are not; a transport error is retried for a refused connection or a general TLS failure, but not
// when the server refused the post-quantum handshake, since repeating the attempt would meet the
// same refusal.
TEST(TransportErrors, TransientClassificationLogsItsVerdict) {
  const struct {
    const char* name;
    ConfigError error;
    // The expected return value, which also selects the level and the message that the call has to
    // log.
    bool transient;
  } kCases[] = {
      {"transport", ConfigError::carrying(Kind::TransportError, {"connection refused"}), true},
      {"websocket handshake", ConfigError::with(Kind::WebSocketHandshake), true},
      {"websocket connection", ConfigError::carrying(Kind::WebSocketConnection, {"reset"}), true},
      {"upgrade answered 200", ConfigError::handshake_status(200), true},
      {"upgrade answered 401: the credentials are refused", ConfigError::handshake_status(401),
       false},
      {"upgrade answered 403", ConfigError::handshake_status(403), false},
      {"missing endpoint", ConfigError::with(Kind::MissingEndpoint), false},
      {"TLS config", ConfigError::from(TlsConfigError::with(TKind::InvalidPem)), false},
      {"auth", ConfigError::from(auth::AuthError::GetTokenError{}), false},
      {"auth config", ConfigError::from(config::ConfigAuthError{AKind::AuthBasicEmptyUsername, {}}),
       false},
      {"bind", ConfigError::carrying(Kind::Bind, {"address in use"}), false},
      {"a server without the post-quantum group that enforce_pqc requires",
       ConfigError::transport(net::NetError::tls_pqc_refused("the server refused the handshake")),
       false},
      {"the same over WebSocket",
       ConfigError::carrying_net(
           Kind::WebSocketClientSend,
           net::NetError::tls_pqc_refused("the server refused the handshake")),
       false},
      {"another TLS failure", ConfigError::transport(net::NetError::tls("handshake failed")), true},
  };
  // Each row makes one call and then examines both its return value and the log entry it left
  // behind.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row counts only its own entries. A capture shared by
    // the rows would add them up, and the counts of exactly 0 or 1 would fail from the second row
    // of the same verdict on.
    log::ScopedCapture capture;
    // The call has to come before the counts, because the log entry is a side effect of asking for
    // the verdict.
    EXPECT_EQ(is_transient_connect_error(c.error), c.transient);
    // Both messages are counted in every row, the expected one as 1 and the other as 0, so an
    // entry logged twice, or a verdict logged under both messages, fails too.
    EXPECT_EQ(capture.count(log::Level::Warn, "transient connect error, retrying"),
              c.transient ? 1u : 0u);
    // Giving up is logged as an error, while a retry is only a warning.
    EXPECT_EQ(capture.count(log::Level::Error, "non-retryable connect error"),
              c.transient ? 0u : 1u);
    // Looks the entry up by the message that fits the verdict, to read its fields.
    auto e = capture.find(c.transient ? "transient connect error, retrying"
                                      : "non-retryable connect error");
    // Guards the dereference below. ASSERT ends the whole test, so the remaining rows are skipped
    // when an entry is missing.
    ASSERT_TRUE(e.has_value());
    // The field must hold the full chain and not just the error's own text: for the first row that
    // is "transport error" followed by its cause "connection refused", without which the log would
    // not tell why the connect failed.
    EXPECT_EQ(e->field("error"), error_field(c.error));
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport
