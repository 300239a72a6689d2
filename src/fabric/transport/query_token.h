#pragma once
// The query-token layer of the WebSocket server: a bearer token carried as the "token" query
// parameter of an upgrade request becomes its authorization header before JWT validation runs,
// and leaves the request target, so that nothing behind the layer (and no log line) sees it.
#include <optional>
#include <string>
#include <string_view>

#include "net/ws/handshake.h"

namespace parlanx::fabric::transport {

/// The query parameter that may carry the bearer token.
inline constexpr std::string_view kQueryTokenParam = "token";

/// extract_query_token finds the token in `query` (the text after "?"): pairs split at "&",
/// name and value at the first "="; names are percent-decoded ("%" and two hex digits only,
/// "+" stays) and a name that is not UTF-8 ends the search with nothing; the first pair named
/// "token" with a non-empty value gives the decoded value, or nothing when that is not UTF-8.
std::optional<std::string> extract_query_token(std::string_view query);

/// strip_query_token is `target` (path and query) without every pair whose percent-decoded
/// name is "token", so that an encoded spelling cannot keep the token in the target; a query
/// left empty drops the "?" too.
std::string strip_query_token(std::string_view target);

/// redact_query_token is `target` with the value of every token pair written "<redacted>":
/// the form in which a target may be logged.
std::string redact_query_token(std::string_view target);

/// apply_query_token runs the layer on one request: without an authorization header, a usable
/// token becomes "authorization: Bearer <token>" and the target loses its token pairs. A token
/// that would make an invalid header value leaves the request unchanged.
void apply_query_token(net::ws::UpgradeRequest& request);

}  // namespace parlanx::fabric::transport
