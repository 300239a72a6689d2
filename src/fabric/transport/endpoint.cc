/*
 * Parses and checks the textual parts of a client configuration: endpoint URIs, headers, rate
 * limit and durations. validate() is a cheap first pass that does not parse the URI; the parse
 * functions then give a TargetUri or WebSocketEndpoint, and configure_endpoint() joins a parsed
 * target with the channel options. Failures come back as ConfigError values. Schemes are compared
 * exactly, in lower case, throughout.
 */
#include "fabric/transport/endpoint.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.h"
#include "fabric/transport/tls_config.h"

namespace parlanx::fabric::transport {

namespace {

namespace urls = boost::urls;

ConfigError uri_error(std::string_view why) {
  return ConfigError::carrying(ConfigError::Kind::UriParse, {std::string(why)});
}

std::optional<TargetUri> from_view(const urls::url_view& u) {
  TargetUri t;
  t.scheme = std::string(u.scheme());
  if (u.host_type() == urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
  } else {
    t.host = std::string(u.host());
  }
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t value = 0;
    std::string_view p = u.port();
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || ptr != p.data() + p.size() || value > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(value);
  }
  t.authority = std::string(u.encoded_host_and_port());
  t.path_and_query = std::string(u.encoded_path());
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  if (t.path_and_query.empty() || t.path_and_query.front() == '?') t.path_and_query.insert(0, "/");
  return t;
}

// The integer parser's error texts.
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  return std::nullopt;
}

}  // namespace

// A duration too long for rt::Duration becomes its maximum. The comparison is made in 128 bits,
// before narrowing, so a huge setting cannot wrap into a short or negative one.
rt::Duration to_rt(const config::Duration& d) {
  const unsigned __int128 n = d.total_nanos();
  const auto max = static_cast<unsigned __int128>(rt::Duration::max().count());
  return rt::Duration(static_cast<rt::Duration::rep>(n > max ? max : n));
}

bool is_websocket_endpoint(std::string_view endpoint) {
  auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = endpoint.substr(0, sep);
  return scheme == "ws" || scheme == "wss";
}

// Without a scheme the separator is left out too: the bare authority host:50051 gives
// "host:50051/".
std::string TargetUri::text() const {
  return (scheme.empty() ? "" : scheme + "://") + authority + path_and_query;
}

std::expected<TargetUri, ConfigError> parse_endpoint_uri(std::string_view endpoint) {
  if (endpoint.starts_with("unix://")) {
    std::string path(endpoint.substr(7));
    if (path.empty())
      return std::unexpected(ConfigError::with(ConfigError::Kind::UnixSocketMissingPath));
    if (!path.starts_with('/')) path.insert(0, "/");
    std::string text = "unix://localhost" + path;
    auto u = urls::parse_uri(text);
    if (!u)
      return std::unexpected(
          ConfigError::carrying(ConfigError::Kind::UnixSocketInvalidPath, {u.error().message()}));
    auto t = from_view(*u);
    if (!t)
      return std::unexpected(
          ConfigError::carrying(ConfigError::Kind::UnixSocketInvalidPath, {"invalid port"}));
    return *t;
  }
  if (endpoint.find("://") == std::string_view::npos) {
    // No scheme: a bare authority ("host:port") or a relative reference. Either is a URI
    // without a scheme, which the caller refuses by its scheme.
    if (auto a = urls::parse_authority(endpoint); a) {
      TargetUri t;
      t.authority = std::string(endpoint);
      t.host = std::string(a->host());
      t.path_and_query = "/";
      return t;
    }
    if (auto r = urls::parse_relative_ref(endpoint); r) {
      TargetUri t;
      t.path_and_query = std::string(r->encoded_path());
      return t;
    }
    return std::unexpected(uri_error("invalid format"));
  }
  auto u = urls::parse_uri(endpoint);
  if (!u) return std::unexpected(uri_error(u.error().message()));
  if (!u->has_authority() || u->encoded_host().empty())
    return std::unexpected(uri_error("scheme without authority"));
  auto t = from_view(*u);
  if (!t) return std::unexpected(uri_error("invalid port"));
  return *t;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // The unsigned char parameter matters: std::isalnum is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  return std::all_of(name.begin(), name.end(), [&](unsigned char c) {
    return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Refuses control characters except tab, so a carriage return or line feed cannot end the header
// early. An empty value and bytes from 0x80 up pass.
bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::expected<HeaderList, ConfigError> build_header_map(const config::HeaderMap& headers) {
  HeaderList out;
  for (const auto& [name, value] : headers) {
    if (!is_header_name(name))
      return std::unexpected(ConfigError::carrying(
          ConfigError::Kind::HeaderNameParse, {"invalid HTTP header name"}, "InvalidHeaderName"));
    if (!is_header_value(value))
      return std::unexpected(ConfigError::carrying(ConfigError::Kind::HeaderValueParse,
                                                   {"failed to parse header value"},
                                                   "InvalidHeaderValue"));
    std::string key = common::text::to_ascii_lower(name);
    // Names are compared in lower case and the later entry wins, moving to the end: X-Id: a
    // followed by x-id: b leaves one entry, x-id: b.
    std::erase_if(out, [&](const auto& h) { return h.first == key; });
    out.emplace_back(std::move(key), value);
  }
  return out;
}

// Reads "count/seconds": "100/60" gives {100, 60}. The split keeps empty parts, so "100/" has two
// parts and fails as a number, while "100" and "1/2/3" fail on the number of parts with Unknown.
std::expected<std::pair<std::uint64_t, std::uint64_t>, ConfigError> parse_rate_limit(
    std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    auto slash = text.find('/', from);
    parts.push_back(text.substr(from, slash == std::string_view::npos ? text.npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() != 2) return std::unexpected(ConfigError::with(ConfigError::Kind::Unknown));
  std::uint64_t values[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (auto why = parse_u64(parts[static_cast<std::size_t>(i)], values[i]))
      return std::unexpected(ConfigError::carrying(ConfigError::Kind::RateLimitParse, {*why}));
  }
  if (values[0] == 0 || values[1] == 0)
    return std::unexpected(
        ConfigError::carrying(ConfigError::Kind::RateLimitParse,
                              {"a rate limit needs a count and a period of at least 1"}));
  return std::pair{values[0], values[1]};
}

// Starts from default options and overwrites those the configuration sets; a zero connect or
// request timeout counts as not set.
std::expected<ChannelEndpoint, ConfigError> configure_endpoint(const config::ClientConfig& c,
                                                               TargetUri uri) {
  ChannelEndpoint out{std::move(uri), {}};
  auto& o = out.options;
  if (c.buffer_size) {
    // Unlike an absent size, which keeps the default, an explicit zero is an error. Sizes above
    // 2^30 are cut to it: 5000000000 becomes 1073741824.
    if (*c.buffer_size == 0)
      return std::unexpected(ConfigError::with(ConfigError::Kind::InvalidBufferSize));
    o.buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(*c.buffer_size, 1u << 30));
  }
  if (c.keepalive) {
    o.keepalive_interval = to_rt(c.keepalive->http2_keepalive);
    o.keepalive_timeout = to_rt(c.keepalive->timeout);
    o.keepalive_while_idle = c.keepalive->keep_alive_while_idle;
  }
  if (!c.connect_timeout.is_zero()) o.connect_timeout = to_rt(c.connect_timeout);
  if (!c.request_timeout.is_zero()) o.request_timeout = to_rt(c.request_timeout);
  if (c.rate_limit) {
    auto r = parse_rate_limit(*c.rate_limit);
    if (!r) return std::unexpected(r.error());
    // The period is capped at 2^40 seconds before the cast to a signed type, where a very large
    // value could turn negative.
    o.rate_limit = std::pair{r->first, std::chrono::seconds(static_cast<std::int64_t>(
                                           std::min<std::uint64_t>(r->second, 1ull << 40)))};
  }
  if (c.origin) {
    auto u = urls::parse_uri(*c.origin);
    if (!u) return std::unexpected(uri_error(u.error().message()));
    o.origin = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  }
  return out;
}

std::expected<WebSocketEndpoint, ConfigError> parse_websocket_endpoint(std::string_view endpoint) {
  auto u = urls::parse_uri(endpoint);
  if (!u) return std::unexpected(uri_error(u.error().message()));
  // Tested ahead of the scheme, so an empty host is reported as a URI error whatever the scheme. A
  // URI with no authority at all, such as ws:/x, falls to the scheme error below.
  if (u->has_authority() && u->encoded_host().empty())
    return std::unexpected(uri_error("empty authority"));
  std::string_view scheme = u->scheme();
  if ((scheme != "ws" && scheme != "wss") || !u->has_authority())
    return std::unexpected(ConfigError::with(ConfigError::Kind::InvalidWebSocketEndpointScheme));
  auto t = from_view(*u);
  if (!t) return std::unexpected(uri_error("invalid port"));
  WebSocketEndpoint ws;
  ws.secure = scheme == "wss";
  ws.host = t->host;
  ws.authority = std::string(u->encoded_host_and_port());
  // The query is not in path; it remains in uri.path_and_query.
  ws.path = std::string(u->encoded_path());
  if (ws.path.empty()) ws.path = "/";
  ws.port = t->port.value_or(ws.secure ? 443 : 80);
  ws.uri = std::move(*t);
  return ws;
}

std::expected<void, ConfigError> check_endpoint_scheme(std::string_view endpoint) {
  auto sep = endpoint.find("://");
  // Text without "://" passes here, so "host:50051" gets through validate() and is refused later
  // by connect_grpc().
  if (sep == std::string_view::npos) return {};
  auto s = endpoint.substr(0, sep);
  if (s == "ws" || s == "wss" || s == "http" || s == "https" || s == "unix") return {};
  return std::unexpected(ConfigError::with(ConfigError::Kind::InvalidEndpointScheme));
}

std::expected<void, ConfigError> validate(const config::ClientConfig& c) {
  if (c.endpoint.empty())
    return std::unexpected(ConfigError::with(ConfigError::Kind::MissingEndpoint));
  const auto& tls = c.tls_setting.config;
  // Runs whatever the scheme, so an unsuitable TLS version fails even for an http endpoint, and is
  // reported ahead of a bad scheme.
  if (auto r = check_enforce_pqc(tls.enforce_pqc, tls.tls_version); !r)
    return std::unexpected(ConfigError::from(r.error()));
  return check_endpoint_scheme(c.endpoint);
}

}  // namespace parlanx::fabric::transport
