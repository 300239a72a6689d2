/*
 * Sends GET and form POST requests to an identity provider and reads its discovery document.
 * IdpClient::make builds one TLS context that the requests share; get and post_form only assemble
 * a request and pass it to Impl::send, which makes a connector and a client for that one call.
 * discover works through get and accepts a token endpoint only at the issuer's own origin. The
 * encoding and decoding functions keep no state: form_urlencode supplies the body of post_form,
 * and decode_body_text turns reply bytes into UTF-8.
 */
#include "fabric/auth/idp_client.h"

#include <boost/asio/this_coro.hpp>

#include "common/json/document.h"
#include "common/text.h"
#include "crypto/encoding/base64.h"
#include "net/connector.h"
#include "net/http/client.h"
#include "net/tls/context.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

struct IdpClient::Impl {
  IdpClientOptions options;
  net::tls::TlsContext tls;

  asio::awaitable<std::expected<net::http::Response, net::NetError>> send(std::string url,
                                                                          net::http::Request req) {
    auto ex = co_await asio::this_coro::executor;
    net::TcpConnectorOptions tcp;
    tcp.clock = options.clock;
    auto connector = net::make_tls_connector(net::make_tcp_connector(ex, tcp), tls, std::nullopt,
                                             net::TlsWhen::ByScheme);
    net::http::ClientOptions co;
    // An explicit timeout is used as given, even zero; only an unset one becomes the default.
    co.timeout = options.timeout ? *options.timeout : rt::Duration(kDefaultIdpTimeout);
    co.user_agent = options.user_agent;
    co.clock = options.clock;
    co.max_body = 1024 * 1024;
    net::http::Client client(std::move(connector), co);
    co_return co_await client.request(std::move(url), std::move(req));
  }
};

AuthResult<std::shared_ptr<const IdpClient>> IdpClient::make(IdpClientOptions options) {
  net::tls::ClientOptions to;
  to.use_system_roots = true;
  auto tls = net::tls::make_client_context(to);
  if (!tls) return std::unexpected(AuthError::HttpError{tls.error().text()});
  auto impl = std::make_shared<Impl>(Impl{std::move(options), *std::move(tls)});
  return std::make_shared<const IdpClient>(std::move(impl));
}

asio::awaitable<std::expected<net::http::Response, net::NetError>> IdpClient::get(
    std::string url, std::optional<std::string> authorization) const {
  net::http::Request req;
  req.method = "GET";
  req.headers.emplace_back("Accept", "application/json");
  if (authorization) req.headers.emplace_back("Authorization", std::move(*authorization));
  co_return co_await impl_->send(std::move(url), std::move(req));
}

// form is a reference that is read when the coroutine body runs, not when the function is called,
// so the caller must keep it alive until then; awaiting the call directly does that.
asio::awaitable<std::expected<net::http::Response, net::NetError>> IdpClient::post_form(
    std::string url, const FormFields& form, std::optional<std::string> authorization) const {
  net::http::Request req;
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  if (authorization) req.headers.emplace_back("Authorization", std::move(*authorization));
  req.body = form_urlencode(form);
  co_return co_await impl_->send(std::move(url), std::move(req));
}

namespace {
void append_encoded(std::string& out, std::string_view s) {
  common::text::append_percent_encoded(out, s, common::text::PercentKeep::Form);
}
}  // namespace

std::string form_urlencode(const FormFields& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

// Encoding both parts first keeps the joining colon unambiguous: identifier "a:b" and secret "c d"
// are joined as "a%3Ab:c+d", so the one bare colon separates them.
std::string basic_client_authorization(std::string_view client_id, std::string_view secret) {
  std::string joined;
  append_encoded(joined, client_id);
  joined += ':';
  append_encoded(joined, secret);
  return "Basic " + crypto::encoding::base64::encode(joined);
}

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Turns UTF-16 bytes into UTF-8, holding a high surrogate in lead until the next unit shows
// whether the two form a pair. No input is refused: a surrogate without its partner becomes
// U+FFFD.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  std::optional<std::uint32_t> lead;
  std::size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(in[i]);
    auto b1 = static_cast<unsigned char>(in[i + 1]);
    std::uint32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        common::text::append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The held surrogate has no partner, but the current unit may still be valid, so it goes on
      // to the checks below: D83D 0041 gives U+FFFD and then "A".
      common::text::append_utf8(out, kReplacement);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      common::text::append_utf8(out, kReplacement);
    } else {
      common::text::append_utf8(out, unit);
    }
  }
  // A waiting surrogate and an odd last byte together give one U+FFFD, not two.
  if (lead || i < in.size()) common::text::append_utf8(out, kReplacement);
  return out;
}

// windows-1252 (which the standard also uses for latin1, iso-8859-1 and ascii).
std::string decode_windows_1252(std::string_view in) {
  static constexpr std::uint16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (unsigned char c : in) {
    // Outside 0x80 to 0x9F a byte's value is its code point; inside, the subtraction gives an
    // index from 0 to 31, which fits the table.
    if (c >= 0x80 && c < 0xA0) {
      common::text::append_utf8(out, kHigh[c - 0x80]);
    } else {
      common::text::append_utf8(out, c);
    }
  }
  return out;
}

// Quotes are stripped along with the blanks so that charset="UTF-8" and charset=utf-8 give the
// same label.
std::string lower_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"')) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && lower_trim(param.substr(0, eq)) == "charset") {
      return lower_trim(param.substr(eq + 1));
    }
    // next counts from the start of rest, so adding pos + 1 turns it into a position in
    // content_type: in "a;b=1;c=2" pos is 1, next is 3 and the new pos is 5.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // Each mark is cut off before decoding, or the text would begin with U+FEFF.
  if (body.starts_with("\xEF\xBB\xBF")) return common::text::from_utf8_lossy(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  std::string label = content_type ? charset_of(*content_type).value_or("utf-8") : "utf-8";
  // A bare utf-16 label is read as little-endian; big-endian data under that label is recognised
  // only by its mark, tested above.
  if (label == "utf-16le" || label == "utf-16") return decode_utf16(body, false);
  if (label == "utf-16be") return decode_utf16(body, true);
  static constexpr std::string_view kSingleByte[] = {
      "windows-1252", "cp1252", "x-cp1252",   "iso-8859-1",  "iso8859-1",      "iso_8859-1",
      "iso88591",     "latin1", "l1",         "ascii",       "us-ascii",       "ansi_x3.4-1968",
      "cp819",        "ibm819", "iso-ir-100", "csisolatin1", "iso_8859-1:1987"};
  for (auto l : kSingleByte) {
    if (label == l) return decode_windows_1252(body);
  }
  return common::text::from_utf8_lossy(body);
}

// The three references are used inside the coroutine, issuer_origin even after the request has
// been awaited, so the caller must keep them alive until it ends.
asio::awaitable<AuthResult<Discovered>> discover(const IdpClient& http, const std::string& issuer,
                                                 const UrlOrigin& issuer_origin) {
  std::string url = issuer + "/.well-known/openid-configuration";
  auto response = co_await http.get(std::move(url));
  if (!response) co_return std::unexpected(AuthError::HttpError{response.error().text()});
  // With exceptions off, a parse failure comes back as a discarded value, which is tested next.
  auto doc = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    co_return std::unexpected(
        AuthError::HttpError{"error decoding response body: the body is not JSON"});
  }
  auto te = doc.is_object() ? doc.find("token_endpoint") : doc.end();
  if (!doc.is_object() || te == doc.end() || !te->is_string()) {
    co_return std::unexpected(AuthError::OidcDiscoveryMissingTokenEndpoint{});
  }
  Discovered out;
  out.token_endpoint = te->get<std::string>();
  auto endpoint = parse_url_origin(out.token_endpoint);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // Without this test a discovery document could name a token endpoint on another host and the
  // caller would be given it.
  if (!same_origin(issuer_origin, *endpoint)) {
    co_return std::unexpected(
        AuthError::OidcDiscoveryUrlOriginMismatch{"token_endpoint", out.token_endpoint});
  }
  // This endpoint is optional: a missing or non-string member leaves it unset and is no error.
  auto ae = doc.find("authorization_endpoint");
  if (ae != doc.end() && ae->is_string()) out.authorization_endpoint = ae->get<std::string>();
  co_return out;
}

}  // namespace parlanx::fabric::auth
