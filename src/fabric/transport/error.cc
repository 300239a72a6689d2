/*
 * Turns each transport set-up failure into fixed text, a cause list, a diagnostic form and a retry
 * verdict. The factories store what they wrap in one of three places: the tls member, the
 * auth_config member, or a flattened payload list of strings. text() prints only the outer
 * message, while cause_chain() and debug_text() look first at the typed members and fall back to
 * the payload. Names and messages come from two tables indexed by the numeric value of the kind.
 * The retry functions at the end read only the kind, the HTTP status and the post-quantum flag.
 */
#include "fabric/transport/error.h"

#include "common/error.h"
#include "fabric/auth/error.h"
#include "fabric/config/write.h"
#include "log/log.h"
#include "net/error.h"

namespace parlanx::fabric::transport {

namespace {

// One table row: the variant name used in diagnostic output and the message text. A message that
// ends in a space or a colon and space is a prefix to which text() appends a value.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// Rows stand in the order of TlsConfigError::Kind, because lookups use the enumerator's value as
// the index. A kind added to the enum needs a row at the same position, or later kinds print the
// wrong name and text.
constexpr Entry kTlsEntries[] = {
    {"InvalidTlsVersion", "invalid tls version: "},
    {"InvalidPem", "invalid pem format"},
    {"InvalidFile", "error reading cert/key from file: "},
    {"FileIo", "file I/O error"},
    {"AuthError", "auth error"},
    {"ConfigAuthError", "auth config error"},
    {"TlsLibrary", "OpenSSL error"},
    {"ConfigBuilder", "config builder error: "},
    {"MissingServerCertAndKey", "missing server cert or key"},
    {"VerifierBuilder", "verifier builder error"},
    {"Unknown", "unknown error"},
    {"EnforcePqcWithoutTls", "enforce_pqc requires TLS, but the setting is insecure"},
};

// Indexed by ConfigError::Kind in the same way, so both lists must grow together and in the same
// order. Nothing checks this at compile time, and a kind beyond the last row would read past the
// array.
constexpr Entry kEntries[] = {
    {"MissingServices", "missing the grpc server service"},
    {"MissingEndpoint", "missing grpc endpoint"},
    {"EndpointParse", "endpoint parse error"},
    {"UriParse", "URI parse error"},
    {"InvalidEndpointScheme", "invalid endpoint scheme"},
    {"InvalidWebSocketEndpointScheme",
     "websocket transport requires endpoint scheme ws:// or wss://"},
    {"WebSocketClientUnsupportedTransport",
     "websocket client builder requires websocket transport"},
    {"WebSocketServerUnsupportedTransport",
     "websocket server builder requires websocket transport"},
    {"WebSocketTlsConfiguration", "websocket transport TLS configuration is invalid"},
    {"WebSocketServerTlsMissing",
     "websocket server TLS is required but no TLS configuration was provided"},
    {"ProxyTlsMissing", "HTTPS proxy URL requires a TLS configuration but none was provided"},
    {"WebSocketServerTlsUnexpected",
     "websocket server TLS configuration is set but endpoint scheme is not wss://"},
    {"WebSocketInvalidServerName", "websocket server SNI / certificate name is invalid"},
    {"WebSocketTlsHandshake", "websocket TLS handshake error"},
    {"WebSocketTlsHandshakeTimeout", "websocket TLS handshake timed out"},
    {"WebSocketHandshakeTimeout", "websocket protocol upgrade timed out"},
    {"WebSocketHandshakeStatus", "websocket handshake returned non-101 status: "},
    {"WebSocketMissingAcceptHeader",
     "websocket handshake response missing Sec-WebSocket-Accept header"},
    {"WebSocketAcceptMismatch",
     "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
    {"WebSocketClientSend", "websocket client send error"},
    {"TransportError", "transport error"},
    {"GrpcChannelUnsupportedTransport",
     "gRPC channel builder does not support websocket transport"},
    {"GrpcServerUnsupportedTransport", "gRPC server builder does not support websocket transport"},
    {"Bind", "bind error"},
    {"WebSocketConnection", "websocket connection error"},
    {"WebSocketHandshake", "websocket handshake error"},
    {"WebSocketRequest", "websocket request error"},
    {"UnixSocketUnsupported", "unix domain sockets are unsupported on this platform"},
    {"UnixSocketMissingPath", "unix domain socket endpoint requires a socket path"},
    {"UnixSocketTlsUnsupported", "unix domain sockets require tls.insecure=true"},
    {"UnixSocketInvalidPath", "invalid unix domain socket path"},
    {"HeaderNameParse", "header name parse error"},
    {"HeaderValueParse", "header value parse error"},
    {"RateLimitParse", "rate limit parse error"},
    {"TlsConfig", "TLS config error"},
    {"AuthError", "auth error"},
    {"AuthConfigError", "auth config error"},
    {"ResolutionError", "resolution error"},
    {"HandlerMissingGrpcSupport",
     "server handler does not provide gRPC routes, but transport is gRPC"},
    {"HandlerMissingWebSocketSupport",
     "server handler does not provide a websocket callback, but transport is websocket"},
    {"Unknown", "unknown error"},
    {"UnsupportedProxyScheme", "proxy URL scheme "},
    {"InvalidMaxFrameSize", "max_frame_size of "},
    {"BasicAuthWithoutTls", "basic authentication needs TLS on a listener that is not loopback"},
    {"UnverifiedControlServer",
     "a control-plane server without token verification or client certificates must listen on a "
     "loopback address"},
    {"InvalidBufferSize", "buffer_size must be at least 1"},
};

// Shows the internal error's first entry, quoted inside the variant name, when there is one. The
// emptiness test must come before front(), which is undefined on an empty container.
std::string auth_config_debug(const config::ConfigAuthError& e) {
  if (e.kind == config::ConfigAuthError::Kind::AuthInternalError && !e.internal.empty())
    return config::debug::wrap(e.debug_name(), config::debug::quoted(e.internal.front()));
  return e.debug_name();
}

}  // namespace

std::string_view TlsConfigError::name() const {
  return kTlsEntries[static_cast<int>(kind)].name;
}

// Three kinds carry free text that belongs to the message itself, so it is appended here. For the
// error-carrying kinds the detail is left out, since cause_chain() reports it and a log of both
// would print it twice.
std::string TlsConfigError::text() const {
  std::string out(kTlsEntries[static_cast<int>(kind)].text);
  if (kind == Kind::InvalidTlsVersion || kind == Kind::InvalidFile || kind == Kind::ConfigBuilder)
    out += detail;
  return out;
}

std::vector<std::string> TlsConfigError::cause_chain() const {
  switch (kind) {
    case Kind::ConfigAuthError:
      // The wrapped error's own message goes first and its causes follow, keeping the
      // outermost-first order. For example, a wrapped error with text A and causes B and C gives
      // A, B, C.
      if (auth_config) {
        std::vector<std::string> out{auth_config->text()};
        for (const auto& c : auth_config->cause_chain()) out.push_back(c);
        return out;
      }
      return {};
    case Kind::InvalidPem:
    case Kind::FileIo:
    case Kind::AuthError:
    case Kind::TlsLibrary:
    case Kind::VerifierBuilder: {
      // An empty detail means no payload was recorded, so detail_causes is ignored too and no
      // blank cause is reported.
      if (detail.empty()) return {};
      std::vector<std::string> out{detail};
      out.insert(out.end(), detail_causes.begin(), detail_causes.end());
      return out;
    }
    // This covers the kinds without a payload and the three whose detail is already part of
    // text().
    default:
      return {};
  }
}

// Unlike text(), this quotes the detail of every kind that can hold one. An invalid version "x"
// reads InvalidTlsVersion("x") here.
std::string TlsConfigError::debug_text() const {
  switch (kind) {
    case Kind::InvalidTlsVersion:
    case Kind::InvalidFile:
    case Kind::ConfigBuilder:
    case Kind::InvalidPem:
    case Kind::FileIo:
    case Kind::AuthError:
    case Kind::TlsLibrary:
    case Kind::VerifierBuilder:
      return config::debug::wrap(name(), config::debug::quoted(detail));
    case Kind::ConfigAuthError:
      return config::debug::wrap(name(), auth_config ? auth_config_debug(*auth_config) : "");
    default:
      return std::string(name());
  }
}

// The chain must start with the wrapped error's own text, because the first entry doubles as the
// diagnostic form when the caller passes none. With an empty chain and no debug text, both stay
// empty and debug_text() prints the bare name.
ConfigError ConfigError::carrying(Kind k, std::vector<std::string> chain, std::string debug) {
  ConfigError e{k};
  e.payload = std::move(chain);
  e.payload_debug = std::move(debug);
  if (e.payload_debug.empty() && !e.payload.empty())
    e.payload_debug = config::debug::quoted(e.payload.front());
  return e;
}

// Keeps the whole typed error instead of flattening it, so its kind and nested diagnostic form
// stay available.
ConfigError ConfigError::from(TlsConfigError t) {
  ConfigError e{Kind::TlsConfig};
  e.tls = std::move(t);
  return e;
}

ConfigError ConfigError::from(config::ConfigAuthError a) {
  ConfigError e{Kind::AuthConfigError};
  e.auth_config = std::move(a);
  return e;
}

// Flattened to strings, so this struct needs only a forward declaration of AuthError in the
// header. The diagnostic form has to be taken now, since the original error is not kept.
ConfigError ConfigError::from(const auth::AuthError& a) {
  std::vector<std::string> chain{a.text()};
  for (auto& c : a.cause_chain()) chain.push_back(std::move(c));
  return carrying(Kind::AuthError, std::move(chain), a.debug_text());
}

ConfigError ConfigError::transport(const net::NetError& n) {
  return carrying_net(Kind::TransportError, n);
}

ConfigError ConfigError::carrying_net(Kind k, const net::NetError& n) {
  std::vector<std::string> chain{n.text()};
  for (auto& c : n.cause_chain()) chain.push_back(std::move(c));
  // No debug text is passed, so the diagnostic form becomes the quoted network error text.
  ConfigError e = carrying(k, std::move(chain));
  // The flag has to be copied separately: once the network error is reduced to strings,
  // is_transient could no longer tell a post-quantum refusal from an ordinary connection failure.
  e.pqc_refused = n.pqc_refused();
  return e;
}

ConfigError ConfigError::handshake_status(std::uint16_t status) {
  ConfigError e{Kind::WebSocketHandshakeStatus};
  e.status = status;
  return e;
}

ConfigError ConfigError::unsupported_proxy_scheme(std::string scheme) {
  ConfigError e{Kind::UnsupportedProxyScheme};
  e.value = std::move(scheme);
  return e;
}

ConfigError ConfigError::invalid_max_frame_size(std::uint32_t mib) {
  ConfigError e{Kind::InvalidMaxFrameSize};
  e.value = std::to_string(mib);
  return e;
}

std::string_view ConfigError::name() const {
  return kEntries[static_cast<int>(kind)].name;
}

// The appended values complete the table's prefix. A size of 20 gives "max_frame_size of 20 MiB is
// outside 1 to 15".
std::string ConfigError::text() const {
  std::string out(kEntries[static_cast<int>(kind)].text);
  switch (kind) {
    case Kind::WebSocketHandshakeStatus:
      out += auth::status_with_reason(status);
      break;
    case Kind::UnsupportedProxyScheme:
      out += value + " is not supported; use an http or https proxy";
      break;
    case Kind::InvalidMaxFrameSize:
      out += value + " MiB is outside 1 to 15";
      break;
    default:
      break;
  }
  return out;
}

std::vector<std::string> ConfigError::cause_chain() const {
  // A PEM failure wrapped here yields "invalid pem format" and then the reader's message, while
  // text() says just "TLS config error". Without the typed member, the function falls through to
  // the payload list.
  if (kind == Kind::TlsConfig && tls) {
    std::vector<std::string> out{tls->text()};
    for (auto& c : tls->cause_chain()) out.push_back(std::move(c));
    return out;
  }
  if (kind == Kind::AuthConfigError && auth_config) {
    std::vector<std::string> out{auth_config->text()};
    for (auto& c : auth_config->cause_chain()) out.push_back(c);
    return out;
  }
  return payload;
}

// Nests one level per wrapped error, as in TlsConfig(InvalidPem("x")). The status is printed as a
// bare number, while a proxy scheme or frame size is quoted.
std::string ConfigError::debug_text() const {
  if (kind == Kind::TlsConfig && tls) return config::debug::wrap(name(), tls->debug_text());
  if (kind == Kind::AuthConfigError && auth_config)
    return config::debug::wrap(name(), auth_config_debug(*auth_config));
  if (kind == Kind::WebSocketHandshakeStatus)
    return config::debug::wrap(name(), std::to_string(status));
  if (kind == Kind::UnsupportedProxyScheme || kind == Kind::InvalidMaxFrameSize)
    return config::debug::wrap(name(), config::debug::quoted(value));
  if (!payload_debug.empty()) return config::debug::wrap(name(), payload_debug);
  return std::string(name());
}

std::string error_field(const ConfigError& e) {
  return common::error_chain(e);
}

bool is_transient(const ConfigError& e) {
  // Must come before the switch: a refusal carried as TransportError would otherwise count as
  // transient and be retried.
  if (e.pqc_refused) return false;
  switch (e.kind) {
    case ConfigError::Kind::WebSocketHandshakeStatus:
      // The server refused the credentials: asking again with the same ones cannot help.
      return e.status != 401 && e.status != 403;
    case ConfigError::Kind::WebSocketTlsHandshake:
    case ConfigError::Kind::WebSocketTlsHandshakeTimeout:
    case ConfigError::Kind::WebSocketHandshakeTimeout:
    case ConfigError::Kind::WebSocketMissingAcceptHeader:
    case ConfigError::Kind::WebSocketAcceptMismatch:
    case ConfigError::Kind::WebSocketClientSend:
    case ConfigError::Kind::TransportError:
    case ConfigError::Kind::WebSocketConnection:
    case ConfigError::Kind::WebSocketHandshake:
      return true;
    // Configuration errors land here, as the same settings would fail in the same way. A new kind
    // is therefore final until it is listed above.
    default:
      return false;
  }
}

// Logs once per call, so a retry loop should call it once per failed attempt; is_transient gives
// the same verdict silently.
bool is_transient_connect_error(const ConfigError& e, std::string_view target) {
  if (is_transient(e)) {
    log::warn(target, "transient connect error, retrying", {{"error", error_field(e)}});
    return true;
  }
  log::error(target, "non-retryable connect error", {{"error", error_field(e)}});
  return false;
}

// Tests the same two statuses that is_transient treats as final, so the two must change together.
// The kind is checked as well because status stays 0 for other errors.
bool ConfigError::refused_credentials() const {
  return kind == Kind::WebSocketHandshakeStatus && (status == 401 || status == 403);
}

}  // namespace parlanx::fabric::transport
