#pragma once
// IdpClient: the HTTP client of the requests to an identity provider (discovery, token
// endpoint). Every request has a whole-request time limit, follows no redirect, and uses TLS
// with the system's trust anchors for https URLs.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/auth/error.h"
#include "fabric/auth/url.h"
#include "net/error.h"
#include "net/http/message.h"
#include "rt/clock.h"

namespace parlanx::fabric::auth {

/// The time limit of a request to an identity provider when the settings give none.
inline constexpr std::chrono::seconds kDefaultIdpTimeout{10};

struct IdpClientOptions {
  std::optional<rt::Duration> timeout;  // unset: kDefaultIdpTimeout
  std::string user_agent = "parlanx/0.1";
  rt::Clock* clock = nullptr;  // null: the system clock
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

class IdpClient {
 public:
  /// make prepares the client (its TLS context); a failure is HttpError.
  static AuthResult<std::shared_ptr<const IdpClient>> make(IdpClientOptions options);

  /// get sends a GET, with `authorization` as the Authorization header when given.
  boost::asio::awaitable<std::expected<net::http::Response, net::NetError>> get(
      std::string url, std::optional<std::string> authorization = std::nullopt) const;
  /// post_form sends `form` as application/x-www-form-urlencoded, with `authorization` as the
  /// Authorization header when given.
  boost::asio::awaitable<std::expected<net::http::Response, net::NetError>> post_form(
      std::string url, const FormFields& form, std::optional<std::string> authorization) const;

  struct Impl;
  explicit IdpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

/// form_urlencode writes name=value pairs joined by "&", each part form-urlencoded (unreserved
/// characters kept, a blank as "+", everything else as %XX).
std::string form_urlencode(const FormFields& form);

/// basic_client_authorization is RFC 6749 section 2.3.1's client authentication: "Basic " and
/// the base64 of the form-urlencoded identifier, ":" and the form-urlencoded secret.
std::string basic_client_authorization(std::string_view client_id, std::string_view secret);

/// decode_body_text decodes a reply body by the charset of its Content-Type, as the WHATWG
/// Encoding Standard's decode does: a byte-order mark overrides the label, UTF-8 is the default
/// (also for labels of encodings not handled here: only UTF-8, UTF-16LE/BE and windows-1252 with
/// its aliases are), and malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

/// What a discovery found.
struct Discovered {
  std::string token_endpoint;
  std::optional<std::string> authorization_endpoint;  // when the member is a string
};

/// discover GETs `issuer` + "/.well-known/openid-configuration" (plain concatenation) and reads
/// "token_endpoint", whatever the status: HttpError when the request fails or the body is not
/// JSON, OidcDiscoveryMissingTokenEndpoint without a string member, UrlParseError when it is no
/// URL, OidcDiscoveryUrlOriginMismatch when its origin is not the issuer's.
boost::asio::awaitable<AuthResult<Discovered>> discover(const IdpClient& http,
                                                        const std::string& issuer,
                                                        const UrlOrigin& issuer_origin);

}  // namespace parlanx::fabric::auth
