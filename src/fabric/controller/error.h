#pragma once
// ControllerError: the one error of the node's controller (its control channels, its service and
// the handling of control messages). Four cases wrap the error of a lower layer and give it as
// their cause; their own text never repeats the cause's.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/error.h"
#include "fabric/datapath/error.h"
#include "fabric/proto/error.h"
#include "fabric/transport/error.h"
#include "net/grpc/status.h"

namespace parlanx::fabric::controller {

struct ControllerError {
  struct ConfigError {
    transport::ConfigError cause;
  };
  struct AlreadyStarted {};
  struct AlreadyStopped {};
  struct ShutdownTimeout {};
  struct Canceled {};
  struct GrpcError {
    net::grpc::Status status;
  };
  struct ClientAlreadyRunning {
    std::string endpoint;
  };
  struct ServerAlreadyRunning {
    std::string endpoint;
  };
  struct MalformedName {
    std::string detail;
  };
  struct Datapath {
    datapath::DataPathError cause;
  };
  struct DatapathSendError {
    std::string detail;
  };
  struct MessageError {
    proto::MessageError cause;
  };
  struct PayloadMissing {};

  std::variant<ConfigError, AlreadyStarted, AlreadyStopped, ShutdownTimeout, Canceled, GrpcError,
               ClientAlreadyRunning, ServerAlreadyRunning, MalformedName, Datapath,
               DatapathSendError, MessageError, PayloadMissing>
      kind;

  template <class T>
  ControllerError(T k)  // NOLINT: converting, so `std::unexpected(ControllerError::Canceled{})`
      requires std::is_constructible_v<decltype(kind), T> : kind(std::move(k)) {}
  // Copies, moves and destruction are compiled once, in the .cc file: inline, every file that
  // handles a ControllerError would instantiate them across all of its cases.
  ControllerError(const ControllerError&);
  ControllerError(ControllerError&&) noexcept;
  ControllerError& operator=(const ControllerError&);
  ControllerError& operator=(ControllerError&&) noexcept;
  ~ControllerError();

  /// text: the case's own text ("configuration error", "grpc error", "malformed name: {}" ...).
  std::string text() const;
  /// cause_chain: for the wrapping cases the wrapped error's text and its own causes; a gRPC
  /// status shows as "status: {code name}, message: \"{message}\"".
  std::vector<std::string> cause_chain() const;
  /// debug_text: the case name, with the payload in parentheses when it has one.
  std::string debug_text() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
};

template <class T>
using ControllerResult = std::expected<T, ControllerError>;

/// CommandError: why one connection or route of a configuration command failed, or why a
/// subscription change was not acknowledged. Its text is the error message that connection's or
/// route's acknowledgement carries to the control plane.
struct CommandError {
  struct EmptyLinkId {};
  /// No connection has the link id (a route without one shows "<none>").
  struct LinkNotFound {
    std::optional<std::string> link_id;
  };
  /// A route of a reconciliation whose link id names no connection.
  struct ConnectionNotFound {};
  struct InvalidConfig {
    common::json::JsonError cause;
  };
  /// A setting the control plane may not give: a file path or an insecure flag.
  struct RefusedField {
    std::string field;
  };
  /// The configuration's own text: the server wants credentials nobody configured locally.
  struct MissingCredentials {
    std::string text;
  };
  struct NoLinkDialer {};
  struct ConnectFailed {
    datapath::DataPathError cause;
  };
  /// A route whose name the datapath cannot take (ControllerError::MalformedName).
  struct InvalidRoute {
    ControllerError cause;
  };
  struct AckTimedOut {};
  struct AckChannelClosed {};
  /// The datapath refused the subscription change, with its reason.
  struct AckRejected {
    std::string detail;
  };
  struct DatapathSend {
    ControllerError cause;
  };
  struct SubscribeFailed {
    std::shared_ptr<const CommandError> cause;
  };
  struct UnsubscribeFailed {
    std::shared_ptr<const CommandError> cause;
  };

  std::variant<EmptyLinkId, LinkNotFound, ConnectionNotFound, InvalidConfig, RefusedField,
               MissingCredentials, NoLinkDialer, ConnectFailed, InvalidRoute, AckTimedOut,
               AckChannelClosed, AckRejected, DatapathSend, SubscribeFailed, UnsubscribeFailed>
      kind;

  template <class T>
  CommandError(T k)  // NOLINT: converting, as ControllerError
      requires std::is_constructible_v<decltype(kind), T> : kind(std::move(k)) {}
  CommandError(const CommandError&);
  CommandError(CommandError&&) noexcept;
  CommandError& operator=(const CommandError&);
  CommandError& operator=(CommandError&&) noexcept;
  ~CommandError();

  /// subscribe_failed and unsubscribe_failed wrap `cause` in the route step that failed.
  static CommandError subscribe_failed(CommandError cause);
  static CommandError unsubscribe_failed(CommandError cause);

  /// text: the acknowledgement's error message ("link_id cannot be empty", "Failed to
  /// subscribe: subscription ack timed out" ...); a wrapping case ends with its cause's text.
  std::string text() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

/// status_text is how a gRPC status shows in the controller's logs and error chains.
std::string status_text(const net::grpc::Status& s);

}  // namespace parlanx::fabric::controller
