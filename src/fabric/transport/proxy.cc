/*
 * Chooses the proxy for a destination and builds the connector that tunnels through it. proxy_for
 * takes the proxy from the configuration or the environment, applies the exemption list and
 * returns a parsed ProxyChoice or nothing. create_proxy_tunnel then stacks connectors from the
 * inside out: the given TCP connector, TLS to the proxy when its scheme is https, the tunnel, and
 * a wrapper that fills in the destination port. Set-up problems come back as ConfigError, except
 * an unusable server name, which shows up as a failure of each connection.
 */
#include "fabric/transport/proxy.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.h"
#include "crypto/encoding/base64.h"
#include "log/log.h"
#include "platform/env.h"

namespace parlanx::fabric::transport {

namespace {

constexpr std::string_view kProxyTarget = "kova_config::transport_common";
namespace urls = boost::urls;

// The first of the two variables that is set (an empty value counts as set).
std::optional<std::string> env_pair(const char* upper, const char* lower) {
  if (auto v = platform::get_env(upper)) return v;
  return platform::get_env(lower);
}

// Gives nothing for text that is no usable proxy URL, which callers treat as having no proxy.
// "proxy.example:3128" has no scheme, so it becomes http on port 3128. SOCKS schemes are accepted
// here and refused later by create_proxy_tunnel, so that such a setting causes an error and not a
// silent direct connection.
std::optional<ProxyChoice> parse_proxy(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto u = urls::parse_uri(full);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  std::string scheme(u->scheme());
  static constexpr std::string_view kAccepted[] = {"http",    "https",  "socks4",
                                                   "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kAccepted), std::end(kAccepted), scheme) == std::end(kAccepted))
    return std::nullopt;
  ProxyChoice c;
  c.scheme = scheme;
  // An IPv6 host is stored without brackets, and uri() puts them back.
  c.host = u->host_type() == urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                   : std::string(u->host());
  if (u->has_port() && !u->port().empty()) {
    // port_number() gives 0 for a port that does not fit 16 bits, so a 0 from text other than "0"
    // means an invalid port. "70000" is rejected this way.
    if (u->port_number() == 0 && u->port() != "0") return std::nullopt;
    c.port = u->port_number();
  } else {
    // Without a port, https gets 443, the SOCKS schemes 1080 and http 80.
    c.port = scheme == "https" ? 443 : (scheme.starts_with("socks") ? 1080 : 80);
  }
  // Only the presence of user information is kept, for a later warning; uri() therefore cannot
  // print it.
  c.url_had_credentials = u->has_userinfo();
  return c;
}

bool ip_entry_matches(std::string_view entry, const boost::asio::ip::address& host) {
  boost::system::error_code ec;
  if (entry.find('/') != std::string_view::npos) {
    if (host.is_v4()) {
      auto net = boost::asio::ip::make_network_v4(entry, ec);
      if (ec) return false;
      return boost::asio::ip::make_network_v4(host.to_v4(), net.prefix_length()).canonical() ==
             net.canonical();
    }
    auto net = boost::asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    auto h = host.to_v6();
    return boost::asio::ip::make_network_v6(h, net.prefix_length()).canonical() == net.canonical();
  }
  auto addr = boost::asio::ip::make_address(entry, ec);
  return !ec && addr == host;
}

// A tunnel connector that names the destination's scheme port when the endpoint names none.
class SchemePortConnector final : public net::Connector {
 public:
  explicit SchemePortConnector(std::shared_ptr<net::Connector> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<net::ByteStream>, net::NetError>> connect(
      const net::Target& target) override {
    // The copy lives in the coroutine frame, so the reference handed to the inner connector stays
    // valid while it is suspended.
    net::Target t = target;
    if (!t.port_given) t.port = t.scheme == "https" ? 443 : 80;
    // Marks the filled-in port as explicit for the connectors below.
    t.port_given = true;
    co_return co_await inner_->connect(t);
  }

 private:
  std::shared_ptr<net::Connector> inner_;
};

// A connector that fails every connection: a server name that can be neither sent nor checked.
class FailingConnector final : public net::Connector {
 public:
  explicit FailingConnector(std::string why) : why_(std::move(why)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<net::ByteStream>, net::NetError>> connect(
      const net::Target&) override {
    co_return std::unexpected(net::NetError::tls(why_));
  }

 private:
  std::string why_;
};

// Accepts dot-separated labels of 1 to 63 letters, digits, hyphens and underscores, with no hyphen
// at either end. One trailing dot is allowed, but it counts towards the 253-character limit.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  // The loop also runs when start equals the size, so that an empty last label is seen: "a.."
  // loses one dot, leaves "a." and fails.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string ProxyChoice::uri() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port) + "/";
}

// Tells whether a comma-separated exemption list covers the host. An IP host is compared by
// address or network, a name without regard to case. The entry "example.com" covers itself and
// "api.example.com", but not "badexample.com".
bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  bool host_is_ip = !ec;
  std::string h = common::text::to_ascii_lower(host);
  std::size_t from = 0;
  while (from <= no_proxy.size()) {
    auto comma = no_proxy.find(',', from);
    std::string_view entry =
        no_proxy.substr(from, comma == std::string_view::npos ? no_proxy.npos : comma - from);
    // Moving one past the end stops the loop after the last entry. It is advanced here, before the
    // tests, because the continue statements below would otherwise repeat the same entry.
    from = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (host_is_ip) {
      // Only address and network entries exempt an IP address: "*" and names do not.
      std::string_view e = entry;
      // The host arrives without brackets, so an entry like "[::1]" is stripped to compare equal.
      if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
      if (ip_entry_matches(e, ip)) return true;
      continue;
    }
    if (entry == "*") return true;
    std::string e = common::text::to_ascii_lower(entry);
    if (e == h) return true;
    // A leading dot covers the bare domain as well: ".example.com" matches "example.com".
    if (e.front() == '.' && h == e.substr(1)) return true;
    // The length test comes first because it keeps the index of the character before the suffix in
    // range.
    if (h.size() > e.size() && h.ends_with(e) &&
        (e.front() == '.' || h[h.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

// A configured URL serves both http and https destinations, and the environment, including its
// exemption list, is then not consulted. Even when that URL cannot be parsed, there is no fallback
// to the environment.
std::optional<ProxyChoice> proxy_for(const config::ProxyConfig& proxy,
                                     std::string_view destination) {
  std::optional<ProxyChoice> http, https;
  std::string no;
  if (proxy.url) {
    http = https = parse_proxy(*proxy.url);
  } else {
    // This variable marks a CGI process, where HTTP_PROXY can be set from a request's Proxy
    // header, so the environment is not used for proxies at all.
    if (platform::get_env("REQUEST_METHOD")) return std::nullopt;
    auto all = env_pair("ALL_PROXY", "all_proxy");
    auto h = env_pair("HTTP_PROXY", "http_proxy");
    auto hs = env_pair("HTTPS_PROXY", "https_proxy");
    no = env_pair("NO_PROXY", "no_proxy").value_or("");
    std::optional<ProxyChoice> all_choice = all ? parse_proxy(*all) : std::nullopt;
    http = h ? parse_proxy(*h) : std::nullopt;
    https = hs ? parse_proxy(*hs) : std::nullopt;
    // The general proxy fills in for a specific one that is unset, empty or unusable.
    if (!http) http = all_choice;
    if (!https) https = all_choice;
  }
  auto dest = urls::parse_uri(destination);
  if (!dest) return std::nullopt;
  std::string host = dest->host_type() == urls::host_type::ipv6
                         ? dest->host_ipv6_address().to_string()
                         : std::string(dest->host());
  if (!no.empty() && no_proxy_matches(no, host)) return std::nullopt;
  // The destination's scheme picks the proxy, not the proxy's own. Schemes other than http and
  // https get none.
  if (dest->scheme() == "http") return http;
  if (dest->scheme() == "https") return https;
  return std::nullopt;
}

// Joins the two with a colon and encodes them: "user" and "pass" give "Basic dXNlcjpwYXNz".
std::expected<std::string, ConfigError> basic_auth_header_value(std::string_view username,
                                                                std::string_view password) {
  std::string joined = std::string(username) + ":" + std::string(password);
  std::string value = "Basic " + crypto::encoding::base64::encode(joined);
  if (!is_header_value(value))
    return std::unexpected(ConfigError::carrying(ConfigError::Kind::HeaderValueParse,
                                                 {"failed to parse header value"}));
  return value;
}

void warn_about_plaintext_credentials() {
  log::warn(kProxyTarget, "Auth is enabled without TLS. This is not recommended.");
}

// Wraps a connector in TLS and offers "h2" through ALPN when http2 is set. An error is returned
// only if the TLS context cannot be built.
std::expected<std::shared_ptr<net::Connector>, ConfigError> build_https_connector(
    std::shared_ptr<net::Connector> inner, const ClientTlsConfig& tls,
    std::optional<std::string> server_name, bool http2) {
  std::vector<std::string> alpn;
  if (http2) alpn.push_back("h2");
  auto ctx = make_client_context(tls, std::move(alpn));
  if (!ctx) return std::unexpected(ConfigError::from(ctx.error()));
  if (server_name) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(*server_name, ec);
    // An IP address passes the first test and skips the DNS check. A name that is neither still
    // gives a successful result, whose connector then fails on each connect.
    if (ec && !is_dns_name(*server_name))
      return std::shared_ptr<net::Connector>(std::make_shared<FailingConnector>(
          "invalid server name \"" + *server_name + "\": neither a DNS name nor an IP address"));
  }
  return net::make_tls_connector(std::move(inner), *std::move(ctx), std::move(server_name),
                                 net::TlsWhen::ByScheme);
}

std::expected<std::shared_ptr<net::Connector>, ConfigError> create_proxy_tunnel(
    const ProxyChoice& choice, const config::ClientConfig& config,
    std::shared_ptr<net::Connector> tcp, bool http2) {
  log::info(kProxyTarget, "Creating proxy tunnel", {{"proxy_uri", choice.uri()}});
  // Checked before any TLS material is loaded, so an unsupported scheme is reported ahead of other
  // configuration problems.
  if (choice.scheme != "http" && choice.scheme != "https")
    return std::unexpected(ConfigError::unsupported_proxy_scheme(choice.scheme));
  if (choice.url_had_credentials)
    log::warn(kProxyTarget,
              "ignoring user information in the proxy URL; set the proxy username and password",
              {{"proxy_uri", choice.uri()}});
  const config::ProxyConfig& p = config.proxy;
  const bool plain = choice.scheme != "https";
  std::shared_ptr<net::Connector> inner = tcp;
  if (!plain) {
    auto tls = load_client_tls_config(p.tls_setting);
    if (!tls) return std::unexpected(tls.error());
    // Loading can succeed without yielding a configuration; an https proxy cannot be reached
    // without one.
    if (!*tls) return std::unexpected(ConfigError::with(ConfigError::Kind::ProxyTlsMissing));
    auto wrapped = build_https_connector(tcp, **tls, std::nullopt, http2);
    if (!wrapped) return std::unexpected(wrapped.error());
    inner = *std::move(wrapped);
  }
  net::TunnelHeaders headers;
  std::optional<std::string> authorization;
  // Both parts are needed; a username or password alone adds no authorization.
  if (p.username && p.password) {
    // The credentials travel on the hop to the proxy: in clear text unless it is reached over
    // TLS, whatever the endpoint's own TLS does.
    if (plain) warn_about_plaintext_credentials();
    auto value = basic_auth_header_value(*p.username, *p.password);
    if (!value) return std::unexpected(value.error());
    authorization = *value;
    // With credentials alone, the headers hold just the authorization value. Configured headers
    // replace this below, which is why the value is also kept in authorization.
    headers = *std::move(value);
  }
  if (!p.headers.empty()) {
    auto map = build_header_map(p.headers);
    if (!map) return std::unexpected(map.error());
    // build_header_map gives lower-case names, so an exact comparison is enough. A configured
    // proxy-authorization header wins over the username and password.
    bool has_auth = std::any_of(map->begin(), map->end(),
                                [](const auto& h) { return h.first == "proxy-authorization"; });
    if (authorization && !has_auth) map->emplace_back("proxy-authorization", *authorization);
    headers = *std::move(map);
  }
  net::Target proxy_target{choice.scheme, choice.host, choice.port, true};
  // The port wrapper goes outermost so that the tunnel connector already receives a destination
  // with an explicit port.
  return std::shared_ptr<net::Connector>(std::make_shared<SchemePortConnector>(
      net::make_tunnel_connector(std::move(inner), std::move(proxy_target), std::move(headers))));
}

}  // namespace parlanx::fabric::transport
