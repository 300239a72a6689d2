#pragma once
// ControllerError: the one error of the node's controller (its control channels, its service and
// the handling of control messages). Four cases wrap the error of a lower layer and give it as
// their cause; their own text never repeats the cause's.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

/// status_text is how a gRPC status shows in the controller's logs and error chains.
std::string status_text(const net::grpc::Status& s);

}  // namespace parlanx::fabric::controller
