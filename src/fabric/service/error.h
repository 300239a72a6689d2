#pragma once
// ServiceError: the one error of the fabric service and its applications; BindingsError: what
// the synchronous bindings give their callers, component errors flattened to text with their
// causes. Six service cases wrap the error of a lower layer and give it as their cause; their own
// text never repeats it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fabric/auth/error.h"
#include "fabric/config/component/component_id.h"
#include "fabric/controller/error.h"
#include "fabric/datapath/error.h"
#include "fabric/session/error.h"
#include "fabric/transport/error.h"

namespace parlanx::fabric::service {

struct ServiceError {
  struct NoServerOrClient {};
  struct GrpcConfigError {
    transport::ConfigError cause;
  };
  struct InvalidConfiguration {
    std::string detail;
  };
  struct IdError {
    config::component::ComponentIdError cause;
  };
  struct MissingAppName {};
  struct MissingIdentityProvider {};
  struct MissingIdentityVerifier {};
  struct AppAlreadyRegistered {};
  struct AppNotFound {
    std::string detail;
  };
  struct AuthError {
    auth::AuthError cause;
  };
  struct ConnectionError {
    std::string detail;
  };
  struct DisconnectError {
    std::string detail;
  };
  struct ClientAlreadyConnected {
    std::string endpoint;
  };
  struct ServerNotFound {
    std::string detail;
  };
  struct ConnectionNotFound {
    std::string endpoint;
  };
  struct ConnectionIdMismatch {
    std::string endpoint;
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
  };
  struct SubscriptionError {
    session::AckError cause;
  };
  struct UnsubscriptionError {
    session::AckError cause;
  };
  struct SetRouteError {
    std::string detail;
  };
  struct RemoveRouteError {
    std::string detail;
  };
  struct PublishError {
    std::string detail;
  };
  struct ReceiveTimeout {};
  struct ReceiveChannelClosed {};
  struct MessageDecodeError {
    std::string detail;
  };
  struct SendError {
    std::string detail;
  };
  struct SessionNotFound {};
  struct SessionNotMulticast {
    std::string detail;
  };
  /// The session error is kept (its own allocation) but not shown as a cause.
  struct SessionError {
    std::shared_ptr<const session::SessionError> error;
  };
  struct ControllerError {
    controller::ControllerError cause;
  };
  struct DataPathError {
    datapath::DataPathError cause;
  };
  struct StorageError {
    std::string detail;
  };
  struct StorageIo {
    std::error_code cause;
  };
  struct StorageHomeUnavailable {};
  struct DrainSignalMissing {};
  struct SessionCloseTimeout {};
  struct Unknown {};

  std::variant<NoServerOrClient, GrpcConfigError, InvalidConfiguration, IdError, MissingAppName,
               MissingIdentityProvider, MissingIdentityVerifier, AppAlreadyRegistered, AppNotFound,
               AuthError, ConnectionError, DisconnectError, ClientAlreadyConnected, ServerNotFound,
               ConnectionNotFound, ConnectionIdMismatch, SubscriptionError, UnsubscriptionError,
               SetRouteError, RemoveRouteError, PublishError, ReceiveTimeout, ReceiveChannelClosed,
               MessageDecodeError, SendError, SessionNotFound, SessionNotMulticast, SessionError,
               ControllerError, DataPathError, StorageError, StorageIo, StorageHomeUnavailable,
               DrainSignalMissing, SessionCloseTimeout, Unknown>
      kind;

  template <class T>
  ServiceError(T k)  // NOLINT: converting, so `std::unexpected(ServiceError::Unknown{})`
      requires std::is_constructible_v<decltype(kind), T> : kind(std::move(k)) {}
  // Copies, moves and destruction are compiled once, in the .cc file.
  ServiceError(const ServiceError&);
  ServiceError(ServiceError&&) noexcept;
  ServiceError& operator=(const ServiceError&);
  ServiceError& operator=(ServiceError&&) noexcept;
  ~ServiceError();

  /// from_session wraps a session error ("error in session").
  static ServiceError from_session(session::SessionError e);
  static ServiceError datapath(datapath::DataPathError e) {
    return ServiceError{DataPathError{std::move(e)}};
  }

  /// refused_credentials: the node refused the credentials of a link (see
  /// datapath::DataPathError::refused_credentials); the same credentials meet the same answer.
  bool refused_credentials() const;
  /// no_server_or_client: the service was run with nothing to serve or dial.
  bool no_server_or_client() const { return is<NoServerOrClient>(); }
  /// text: the case's own text, lower case, no full stop.
  std::string text() const;
  /// cause_chain: for the wrapping cases the wrapped error's text and its own causes.
  std::vector<std::string> cause_chain() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

/// render_with_causes: the text, then "\nCaused by:" and one "\n  -> {cause}" line per cause.
std::string render_with_causes(const ServiceError& e);

/// BindingsError: ten kinds; nine carry one message.
struct BindingsError {
  enum class Kind : std::uint8_t {
    ServiceError,
    SessionError,
    ReceiveError,
    SendError,
    AuthError,
    ConfigError,
    RpcError,
    Timeout,
    InvalidArgument,
    InternalError,
  };
  Kind kind = Kind::InternalError;
  std::string message;  // empty for Timeout

  /// from_service_error: ServiceError with the service error's text and causes.
  static BindingsError from_service_error(const ServiceError& e);
  /// from_auth_error: AuthError with the authentication error's text and causes.
  static BindingsError from_auth_error(const auth::AuthError& e);
  static BindingsError make(Kind k, std::string message) { return {k, std::move(message)}; }

  /// text: "service error: {}", "Session error: {}", ..., "Operation timed out".
  std::string text() const;
  /// debug_text: `ServiceError { message: "..." }`, or `Timeout`.
  std::string debug_text() const;
  bool operator==(const BindingsError&) const = default;
};

template <class T>
using BindingsResult = std::expected<T, BindingsError>;

}  // namespace parlanx::fabric::service
