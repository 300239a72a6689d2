// The checks of a client endpoint made before any network activity: transport choice, target
// URI, headers, rate limit, the WebSocket endpoint and validation.
#include <gtest/gtest.h>

#include "fabric/transport/endpoint.h"

namespace parlanx::fabric::transport {
namespace {

using Kind = ConfigError::Kind;

// Turns a result into the kind of its error, or nullopt on success, so one EXPECT_EQ against a
// table's `error` column checks both outcomes: `{}` in a row means the call must succeed.
std::optional<Kind> kind_of(const std::expected<void, ConfigError>& r) {
  return r ? std::nullopt : std::optional<Kind>(r.error().kind);
}
// Drops the value of a successful result. A case that cares about the value has to look at the
// result itself, after this check.
template <class T>
std::optional<Kind> kind_of(const std::expected<T, ConfigError>& r) {
  // error() may be read only when no value is held, hence the test of `r` first. The explicit
  // optional gives both arms of the conditional a common type, which nullopt and a bare Kind lack.
  return r ? std::nullopt : std::optional<Kind>(r.error().kind);
}

TEST(TransportEndpoint, TransportChoiceIsExact) {
  EXPECT_TRUE(is_websocket_endpoint("ws://host:8080/path"));
  EXPECT_TRUE(is_websocket_endpoint("wss://host"));
  EXPECT_FALSE(is_websocket_endpoint("WS://host"));
  EXPECT_FALSE(is_websocket_endpoint("http://ws://x"));
  EXPECT_FALSE(is_websocket_endpoint(""));
  EXPECT_FALSE(is_websocket_endpoint("ws:/host"));
}

TEST(TransportEndpoint, TargetUri) {
  const struct {
    const char* endpoint;
    std::optional<Kind> error;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
  } kCases[] = {
      {"http://10.0.0.1:46357", {}, "http", "10.0.0.1", 46357},
      {"https://node", {}, "https", "node", std::nullopt},
      {"https://[::1]:9/a", {}, "https", "::1", 9},
      {"host:46357", {}, "", "host", std::nullopt},
      {"127.0.0.1:46357", {}, "", "127.0.0.1", std::nullopt},
      {"unix://", Kind::UnixSocketMissingPath, "", "", {}},
      {"unix:///tmp/sock", {}, "unix", "localhost", {}},
      {"unix://tmp/sock", {}, "unix", "localhost", {}},
      {"ws:///path", Kind::UriParse, "", "", {}},
      {"http:// bad", Kind::UriParse, "", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    auto r = parse_endpoint_uri(c.endpoint);
    EXPECT_EQ(kind_of(r), c.error);
    // A failed result has no value to dereference. Whether the failure was the expected one has
    // been settled by the line above.
    if (!r) continue;
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->host, c.host);
    if (c.scheme == "unix") {
      EXPECT_EQ(r->path_and_query, "/tmp/sock");
      continue;
    }
    // The rows without a scheme hold nullopt although their text shows 46357, so the port is
    // compared only where a scheme was given.
    if (!c.scheme.empty()) {
      EXPECT_EQ(r->port, c.port);
    }
  }
}

// Names and values follow different rules and fail with different kinds: a tab may stand in a
// value, but a line feed or DEL may not, and a name may be neither empty nor contain a blank.
TEST(TransportEndpoint, Headers) {
  const struct {
    const char* name;
    config::HeaderMap headers;
    std::optional<Kind> error;
  } kCases[] = {
      {"empty", {}, {}},
      {"a tab in a value", {{"X-Trace", "a\tb"}}, {}},
      {"a blank in a name", {{"X Trace", "v"}}, Kind::HeaderNameParse},
      {"an empty name", {{"", "v"}}, Kind::HeaderNameParse},
      {"a line feed in a value", {{"x-a", "a\nb"}}, Kind::HeaderValueParse},
      {"DEL in a value", {{"x-a", "a\x7f"}}, Kind::HeaderValueParse},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(build_header_map(c.headers)), c.error);
  }
  // An accepted name comes back in lower case, which the table cannot show because kind_of
  // discards the map.
  auto m = build_header_map({{"X-Trace", "1"}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0].first, "x-trace");
}

// The number of parts picks the kind: "100" and "1/2/3" are not two parts and give Unknown, while
// "/" is two empty parts and fails as a number. The largest count taken is 2^64 - 1; one more
// overflows.
TEST(TransportEndpoint, RateLimit) {
  const struct {
    const char* text;
    std::optional<Kind> error;
    std::uint64_t count, period;
  } kCases[] = {
      {"100/1", {}, 100, 1},
      {"+5/10", {}, 5, 10},
      {"18446744073709551615/1", {}, 18446744073709551615ull, 1},
      {"100", Kind::Unknown, 0, 0},
      {"1/2/3", Kind::Unknown, 0, 0},
      {"a/1", Kind::RateLimitParse, 0, 0},
      {"-5/1", Kind::RateLimitParse, 0, 0},
      {"/", Kind::RateLimitParse, 0, 0},
      {"+/1", Kind::RateLimitParse, 0, 0},
      {"18446744073709551616/1", Kind::RateLimitParse, 0, 0},
      // A limit no limiter can enforce is refused rather than ignored.
      {"0/1", Kind::RateLimitParse, 0, 0},
      {"5/0", Kind::RateLimitParse, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rate_limit(c.text);
    EXPECT_EQ(kind_of(r), c.error);
    // Rows that expect an error carry 0, 0 as filler, which is not compared.
    if (r) {
      EXPECT_EQ(*r, (std::pair{c.count, c.period}));
    }
  }
  // Both number failures share the kind RateLimitParse, so only the cause tells a bad digit from
  // an overflow.
  EXPECT_EQ(parse_rate_limit("x/1").error().cause_chain(),
            std::vector<std::string>{"invalid digit found in string"});
  EXPECT_EQ(parse_rate_limit("18446744073709551616/1").error().cause_chain(),
            std::vector<std::string>{"number too large to fit in target type"});
}

// One parsed URI serves each call, as the settings changed in between leave the endpoint alone.
// Options that were not configured must stay empty instead of taking a default.
TEST(TransportEndpoint, ChannelSettings) {
  auto c = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
  auto uri = parse_endpoint_uri(c.endpoint);
  auto none = configure_endpoint(c, *uri);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->options.connect_timeout);
  EXPECT_FALSE(none->options.request_timeout);
  EXPECT_FALSE(none->options.keepalive_interval);

  c.connect_timeout = config::Duration::seconds(3);
  // Zero durations are still a present setting: the interval must become an optional holding 0,
  // not the empty one seen above.
  c.keepalive =
      config::KeepaliveConfig{config::Duration{}, config::Duration{}, config::Duration{}, true};
  c.rate_limit = "100/1";
  // Only scheme, host and port survive into the origin option; the path is cut off.
  c.origin = "https://origin.test:8443/ignored";
  auto set = configure_endpoint(c, *uri);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->options.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(set->options.keepalive_interval, rt::Duration(0)) << "zero durations still set";
  EXPECT_TRUE(set->options.keepalive_while_idle);
  EXPECT_EQ(set->options.origin, "https://origin.test:8443");
  EXPECT_EQ(set->options.rate_limit->first, 100u);

  // Two bad settings at once reveal the order of the checks. "x" has no slash, so the rate limit
  // gives Unknown, and the origin's UriParse shows only after the limit is reset.
  c.rate_limit = "x";
  c.origin = "::bad";
  EXPECT_EQ(kind_of(configure_endpoint(c, *uri)), Kind::Unknown) << "the rate limit first";
  c.rate_limit.reset();
  EXPECT_EQ(kind_of(configure_endpoint(c, *uri)), Kind::UriParse);
}

TEST(TransportEndpoint, WebSocketEndpoint) {
  auto a = parse_websocket_endpoint("ws://node:8080/link?x=1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->host, "node");
  EXPECT_EQ(a->authority, "node:8080");
  EXPECT_EQ(a->port, 8080);
  // `path` leaves out the query, which stays available in `uri.path_and_query`.
  EXPECT_EQ(a->path, "/link");
  EXPECT_EQ(a->uri.path_and_query, "/link?x=1");
  EXPECT_FALSE(a->secure);
  // With neither port nor path in the text, wss supplies 443 and the path becomes "/".
  auto b = parse_websocket_endpoint("wss://node");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->port, 443);
  EXPECT_EQ(b->path, "/");
  EXPECT_TRUE(b->secure);
  // Here the scheme is right and the host is missing, so the URI is at fault. The three below are
  // refused for their scheme: a different one, one in capitals, and one without the slashes.
  EXPECT_EQ(kind_of(parse_websocket_endpoint("ws:///path")), Kind::UriParse);
  EXPECT_EQ(kind_of(parse_websocket_endpoint("http://node")), Kind::InvalidWebSocketEndpointScheme);
  EXPECT_EQ(kind_of(parse_websocket_endpoint("WSS://node")), Kind::InvalidWebSocketEndpointScheme);
  EXPECT_EQ(kind_of(parse_websocket_endpoint("ws:node")), Kind::InvalidWebSocketEndpointScheme);
}

// The version is compared exactly, so "TLS1.3" and a trailing blank both fail, but only when
// enforce_pqc is on; otherwise even "anything" passes. Schemes are case-sensitive too, and an
// endpoint without one is accepted.
TEST(TransportEndpoint, Validate) {
  // The empty endpoint is paired with a TLS setting that would fail as well, so the kind returned
  // shows which check runs first.
  auto c = config::ClientConfig::with_endpoint("");
  c.tls_setting.config.enforce_pqc = true;
  c.tls_setting.config.tls_version = "tls1.2";
  EXPECT_EQ(kind_of(validate(c)), Kind::MissingEndpoint) << "the endpoint first";
  const struct {
    const char* endpoint;
    const char* version;
    bool pqc;
    std::optional<Kind> error;
  } kCases[] = {
      {"http://a:1", "tls1.2", true, Kind::TlsConfig},
      {"http://a:1", "TLS1.3", true, Kind::TlsConfig},
      {"http://a:1", "tls1.3 ", true, Kind::TlsConfig},
      {"http://a:1", "tls1.3", true, {}},
      {"http://a:1", "anything", false, {}},
      {"ftp://a", "tls1.3", false, Kind::InvalidEndpointScheme},
      {"HTTP://a", "tls1.3", false, Kind::InvalidEndpointScheme},
      {"Unix://a", "tls1.3", false, Kind::InvalidEndpointScheme},
      {"host:1", "tls1.3", false, {}},
      {"unix:///run/node.sock", "tls1.3", false, {}},
      {"http://a://b", "tls1.3", false, {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.endpoint);
    auto cfg = config::ClientConfig::with_endpoint(k.endpoint);
    cfg.tls_setting.config.tls_version = k.version;
    cfg.tls_setting.config.enforce_pqc = k.pqc;
    auto r = validate(cfg);
    EXPECT_EQ(kind_of(r), k.error);
    // The kind alone would not say which TLS rule was broken, so the first cause is compared as
    // well.
    if (k.error == Kind::TlsConfig) {
      EXPECT_EQ(r.error().cause_chain().front(),
                "invalid tls version: enforce_pqc requires tls_version \"tls1.3\"");
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport
