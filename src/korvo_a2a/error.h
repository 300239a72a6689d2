#pragma once
// A2aError: the errors of the A2A channels. An A2A error is what the protocol carries (a JSON-RPC
// style code, a message and optional details); the cases the channel makes itself keep the
// network failure or the refusal behind them. The display text is the message alone.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/error.h"

namespace parlanx::korvo_a2a {

enum class AccessError { Unsupported, NotAuthorized, InvalidInput, StorageFailure };

/// access_error_text: "operation not supported", "not authorized", "invalid input",
/// "storage failure".
std::string_view access_error_text(AccessError error);

struct A2aError {
  static constexpr int kInvalidParams = -32602;
  static constexpr int kInternal = -32603;

  /// An error value as the protocol carries it: from the peer (a JSON-RPC error, an HTTP error
  /// body, a gRPC status) or an answer that could not be read ("invalid A2A response: ...").
  struct Protocol {
    int code = kInternal;
    std::string message;
    std::optional<std::string> details;  // never set by the errors made here
    /// The call reached no peer: nobody answered where it was sent.
    bool unanswered = false;
  };
  /// -32602 "KOVA locators use A2AChannelBuilder (local node + KOVA name), not
  /// A2AChannel::connect"
  struct KovaLocator {};
  /// -32603 "https:// A2A gRPC needs origin TLS, ...": refused before any connection.
  struct GrpcOverHttps {};
  /// -32603 "gRPC endpoint error: {cause}"
  struct GrpcEndpoint {
    net::NetError cause;
  };
  /// -32603 "gRPC connect error: {cause}"
  struct GrpcConnect {
    net::NetError cause;
  };
  /// -32603 "failed to build HTTP client: {cause}"
  struct HttpClient {
    net::NetError cause;
  };
  /// -32603, an HTTP request that failed underneath: the cause's text.
  struct HttpRequest {
    net::NetError cause;
  };
  /// -32603 "KORVO auth error: {refusal}": the access policy refused the call.
  struct Refused {
    AccessError refusal;
  };

  std::variant<Protocol, KovaLocator, GrpcOverHttps, GrpcEndpoint, GrpcConnect, HttpClient,
               HttpRequest, Refused>
      kind;

  /// internal is a Protocol error with code -32603.
  static A2aError internal(std::string message) {
    return A2aError{Protocol{kInternal, std::move(message), std::nullopt}};
  }

  /// code is the JSON-RPC style code of the error.
  int code() const;
  /// text is the display text: the message alone.
  std::string text() const;
  /// unanswered: the call reached no peer, so asking again the same way meets the same silence.
  bool unanswered() const;
  /// details are the details a Protocol error carries.
  std::optional<std::string> details() const;
  /// cause_chain is the network failure a case keeps, if any.
  std::vector<std::string> cause_chain() const;
};

}  // namespace parlanx::korvo_a2a
