/*
 * Turns fabric errors into text and into the flatter BindingsError that callers of the blocking
 * interface receive. A ServiceError holds one alternative of a variant: text() gives its own
 * message and cause_chain() lists the causes beneath it. The from_ functions join these into a
 * single string under a kind, after which the typed alternative is gone. BindingsError then
 * renders itself through a table indexed by that kind.
 */
#include "fabric/service/error.h"

#include "common/error.h"
#include "common/overloaded.h"
#include "common/text.h"

namespace parlanx::fabric::service {

ServiceError::ServiceError(const ServiceError&) = default;
ServiceError::ServiceError(ServiceError&&) noexcept = default;
ServiceError& ServiceError::operator=(const ServiceError&) = default;
// Moves are noexcept, so a std::vector of these errors can move its elements when it grows instead
// of copying them.
ServiceError& ServiceError::operator=(ServiceError&&) noexcept = default;
ServiceError::~ServiceError() = default;

namespace {

std::string quoted_message(const std::string& s) {
  // Control characters are left raw apart from the short forms for tab, line feed and carriage
  // return, so a message with line breaks stays on one line in debug_text.
  static constexpr common::text::EscapeStyle kStyle{
      .control = common::text::EscapeStyle::Control::Raw,
      .short_forms = common::text::kTabLineReturn};
  return common::text::escaped(s, kStyle);
}

}  // namespace

ServiceError ServiceError::from_session(session::SessionError e) {
  // The unqualified SessionError is the alternative nested in ServiceError, and
  // session::SessionError is the error it wraps. The pointer is shared and const, so copies of a
  // ServiceError refer to one unchanging session error.
  return ServiceError{SessionError{std::make_shared<const session::SessionError>(std::move(e))}};
}

// Gives the top message only: an alternative with a cause, such as DataPathError, says "datapath
// error" and leaves the rest to cause_chain().
std::string ServiceError::text() const {
  using E = ServiceError;
  // There is no catch-all case, so a new alternative does not compile until it gets a message
  // here. The lambdas that return a literal spell out std::string because std::visit needs the
  // same return type from each case.
  return std::visit(
      common::Overloaded{
          [](const E::NoServerOrClient&) -> std::string {
            return "no server or client configured";
          },
          [](const E::GrpcConfigError&) -> std::string { return "grpc configuration error"; },
          [](const E::InvalidConfiguration& e) { return "invalid configuration: " + e.detail; },
          [](const E::IdError&) -> std::string { return "id error"; },
          [](const E::MissingAppName&) -> std::string { return "application name missing"; },
          [](const E::MissingIdentityProvider&) -> std::string {
            return "identity provider missing";
          },
          [](const E::MissingIdentityVerifier&) -> std::string {
            return "identity verifier missing";
          },
          [](const E::AppAlreadyRegistered&) -> std::string { return "app already registered"; },
          [](const E::AppNotFound& e) { return "app not found: " + e.detail; },
          [](const E::AuthError&) -> std::string { return "provider auth error"; },
          [](const E::ConnectionError& e) { return "connection error: " + e.detail; },
          [](const E::DisconnectError& e) { return "disconnect error: " + e.detail; },
          [](const E::ClientAlreadyConnected& e) {
            return "client already connected: " + e.endpoint;
          },
          [](const E::ServerNotFound& e) { return "server not found: " + e.detail; },
          [](const E::ConnectionNotFound& e) { return "connection not found: " + e.endpoint; },
          [](const E::ConnectionIdMismatch& e) {
            // For endpoint "a" with expected 3 and found 5 this reads "different id found for
            // connection a: expected 3, found 5".
            return "different id found for connection " + e.endpoint + ": expected " +
                   std::to_string(e.expected) + ", found " + std::to_string(e.found);
          },
          [](const E::SubscriptionError&) -> std::string { return "error sending subscription"; },
          [](const E::UnsubscriptionError&) -> std::string {
            return "error sending unsubscription";
          },
          [](const E::SetRouteError& e) { return "error on set route: " + e.detail; },
          [](const E::RemoveRouteError& e) { return "error on remove route: " + e.detail; },
          [](const E::PublishError& e) { return "error publishing message: " + e.detail; },
          [](const E::ReceiveTimeout&) -> std::string {
            return "receive timeout waiting for item";
          },
          [](const E::ReceiveChannelClosed&) -> std::string { return "receive channel closed"; },
          [](const E::MessageDecodeError& e) { return "message decode failure: " + e.detail; },
          [](const E::SendError& e) { return "error sending message: " + e.detail; },
          [](const E::SessionNotFound&) -> std::string { return "session not found"; },
          [](const E::SessionNotMulticast& e) {
            return "to be able to call invite/remove, session must be multicast: " + e.detail;
          },
          [](const E::SessionError&) -> std::string { return "error in session"; },
          [](const E::ControllerError&) -> std::string { return "controller error"; },
          [](const E::DataPathError&) -> std::string { return "datapath error"; },
          [](const E::StorageError& e) { return "storage error: " + e.detail; },
          [](const E::StorageIo&) -> std::string { return "storage I/O error"; },
          [](const E::StorageHomeUnavailable&) -> std::string {
            return "storage home directory unavailable";
          },
          [](const E::DrainSignalMissing&) -> std::string { return "drain signal missing"; },
          [](const E::SessionCloseTimeout&) -> std::string {
            return "timed out while waiting for sessions to close";
          },
          [](const E::Unknown&) -> std::string { return "unknown error"; },
      },
      kind);
}

std::vector<std::string> ServiceError::cause_chain() const {
  using E = ServiceError;
  // The last case is a catch-all that gives an empty list; the cases above it win for their own
  // types, because a non-template overload is preferred to a generic one. Unlike in text(), a new
  // alternative that carries a cause compiles without a case here and then shows no cause, so add
  // one by hand.
  return std::visit(
      common::Overloaded{
          [](const E::GrpcConfigError& e) { return common::chain_of(e.cause); },
          [](const E::IdError& e) { return std::vector<std::string>{e.cause.text()}; },
          [](const E::AuthError& e) { return common::chain_of(e.cause); },
          [](const E::SubscriptionError& e) { return std::vector<std::string>{e.cause.text()}; },
          [](const E::UnsubscriptionError& e) { return std::vector<std::string>{e.cause.text()}; },
          [](const E::ControllerError& e) { return common::chain_of(e.cause); },
          [](const E::DataPathError& e) { return common::chain_of(e.cause); },
          [](const E::StorageIo& e) { return std::vector<std::string>{e.cause.message()}; },
          [](const auto&) { return std::vector<std::string>{}; },
      },
      kind);
}

// The same rendering that from_service_error stores as its message, for callers that keep the
// ServiceError.
std::string render_with_causes(const ServiceError& e) {
  return common::error_chain(e);
}

// The alternative survives only as text, so questions such as refused_credentials() or
// no_server_or_client() have to be asked before converting. init_global_services does this when it
// decides whether to keep a service.
BindingsError BindingsError::from_service_error(const ServiceError& e) {
  return {Kind::ServiceError, common::error_chain(e)};
}

// Same flattening for an auth error, under the AuthError kind.
BindingsError BindingsError::from_auth_error(const auth::AuthError& e) {
  return {Kind::AuthError, common::error_chain(e)};
}

namespace {

// `name` is what debug_text() prints, `prefix` is what text() puts before the message.
struct KindNames {
  const char* name;
  const char* prefix;
};
// Indexed by the numeric value of BindingsError::Kind without a bounds check, so the rows must
// stay in the enum's order, and a new kind needs its row at the same position. Timeout has an
// empty prefix because text() returns before using it.
constexpr KindNames kKindNames[] = {
    {"ServiceError", "service error: "},
    {"SessionError", "Session error: "},
    {"ReceiveError", "Receive error: "},
    {"SendError", "Send error: "},
    {"AuthError", "Authentication error: "},
    {"ConfigError", "Configuration error: "},
    {"RpcError", "RPC error: "},
    {"Timeout", ""},
    {"InvalidArgument", "Invalid argument: "},
    {"InternalError", "Internal error: "},
};

}  // namespace

std::string BindingsError::text() const {
  // A timeout has a fixed sentence and its message is not shown. Other kinds join prefix and
  // message: InvalidArgument with "bad name" gives "Invalid argument: bad name".
  if (kind == Kind::Timeout) return "Operation timed out";
  return kKindNames[static_cast<std::size_t>(kind)].prefix + message;
}

std::string BindingsError::debug_text() const {
  const auto& k = kKindNames[static_cast<std::size_t>(kind)];
  // Timeout prints as its bare name, without the message field. global_bindings_state uses this
  // form to put the failed initialisation's error, kind included, inside its own message.
  if (kind == Kind::Timeout) return k.name;
  return std::string(k.name) + " { message: " + quoted_message(message) + " }";
}

// Only these two alternatives pass the question on to their cause. Any other gives false,
// including AuthError, so false does not mean that authentication succeeded.
bool ServiceError::refused_credentials() const {
  if (const auto* datapath = get<DataPathError>()) return datapath->cause.refused_credentials();
  if (const auto* grpc = get<GrpcConfigError>()) return grpc->cause.refused_credentials();
  return false;
}

}  // namespace parlanx::fabric::service
