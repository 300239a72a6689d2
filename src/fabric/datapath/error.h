#pragma once
// DataPathError: the one error of the fabric datapath. Its display texts, debug texts and chain
// texts (display text with the causes below it) are the system's own.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fabric/datapath/header_mac_error.h"
#include "fabric/proto/error.h"
#include "fabric/proto/messages.h"
#include "fabric/transport/error.h"
#include "net/grpc/status.h"

namespace parlanx::fabric::datapath {

struct DataPathError {
  struct ConnectionError {
    /// Why, when the raiser knows (a dial that did not finish in time); shown as its cause.
    std::string cause;
  };
  struct DisconnectionError {
    std::uint64_t conn = 0;
  };
  struct GrpcError {
    net::grpc::Status status;
  };
  /// Why a link negotiation failed, as the other end is told: the exchange could not be made
  /// now (a time-out, the transport, the node's own fault), it broke the exchange's rules, or
  /// the node's link rules refused what it offered (no hybrid key under enforce_pqc, no link
  /// key under strict header MACs).
  enum class NegotiationFailure { Unavailable, Malformed, RulesRefused };
  struct NegotiationError {
    std::string detail;
    /// The status of the peer's answer when reading it failed (the text holds it too).
    std::optional<net::grpc::Code> status;
    NegotiationFailure failure = NegotiationFailure::Unavailable;
  };
  struct UnknownMsgType {};
  struct InvalidMessage {
    proto::MessageError error;
  };
  struct InvalidNameIdFormat {
    std::string text;
  };
  struct InvalidNameFormat {
    std::string text;
  };
  struct NoMatchEncoded {
    std::array<std::uint64_t, 3> components{};
    std::string id_text;  // the name's fourth component as text
  };
  struct SubscriptionNotFound {
    std::shared_ptr<const proto::Name> name;
  };
  struct SubscriptionIdNotFound {
    std::uint64_t id = 0;
  };
  struct IdNotFound {
    std::string id_text;
  };
  struct ConnectionNotFound {
    std::uint64_t conn = 0;
  };
  struct ConnectionIdNotFound {
    std::uint64_t conn = 0;
  };
  struct MalformedMessage {
    proto::MessageError error;
  };
  struct ProcessingError {
    proto::MessageError error;
  };
  struct ConnectionSendError {};
  struct ConnectionTableAddError {};
  /// The failure of one message: its cause and the message itself, handed back to the caller.
  struct MessageProcessingError {
    std::shared_ptr<const DataPathError> source;
    std::shared_ptr<proto::Message> msg;
  };
  /// A set-up error: the transport's own error, kept as it is, or a refusal of the datapath's
  /// by its display text. Either shows as the cause of "configuration error".
  struct ConfigurationError {
    std::variant<transport::ConfigError, std::string> cause;
  };
  struct RemoteSubscriptionAckTimeout {
    std::uint32_t retries = 0;
  };
  struct RemoteSubscriptionAckError {
    std::string detail;
  };
  struct AlreadyClosedError {};
  struct ShuttingDownError {};
  struct ShutdownTimeoutError {};
  struct HeaderIntegrity {
    HeaderMacError error;
  };
  struct HeaderMacAwaitingLinkNegotiation {
    std::uint64_t conn = 0;
  };
  struct LinkKeyGeneration {};
  struct TtlExpired {};

  using Kind =
      std::variant<ConnectionError, DisconnectionError, GrpcError, NegotiationError, UnknownMsgType,
                   InvalidMessage, InvalidNameIdFormat, InvalidNameFormat, NoMatchEncoded,
                   SubscriptionNotFound, SubscriptionIdNotFound, IdNotFound, ConnectionNotFound,
                   ConnectionIdNotFound, MalformedMessage, ProcessingError, ConnectionSendError,
                   ConnectionTableAddError, MessageProcessingError, ConfigurationError,
                   RemoteSubscriptionAckTimeout, RemoteSubscriptionAckError, AlreadyClosedError,
                   ShuttingDownError, ShutdownTimeoutError, HeaderIntegrity,
                   HeaderMacAwaitingLinkNegotiation, LinkKeyGeneration, TtlExpired>;
  Kind kind;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }

  /// refused_credentials: the node refused the link's credentials, which a gRPC link keeps as
  /// its status (UNAUTHENTICATED, PERMISSION_DENIED: an HTTP 401 or 403 among them), on a call
  /// or on the link negotiation's first read, and a WebSocket link as the status of its upgrade.
  bool refused_credentials() const;
  /// The display text ("connection not found: 7").
  std::string text() const;
  /// The display texts of the causes, outermost first (empty for a variant without a cause).
  std::vector<std::string> cause_chain() const;
  /// The chain text of log events: the display text, then "Caused by:" and one "  -> " line
  /// per cause.
  std::string chain_text() const;
  /// The debug text: the variant name with its fields ("ConnectionNotFound(7)").
  std::string debug_text() const;

  /// processing wraps `source` and the message it concerns.
  static DataPathError processing(DataPathError source, proto::Message msg);
  static DataPathError negotiation(std::string detail,
                                   NegotiationFailure failure = NegotiationFailure::Unavailable) {
    return DataPathError{NegotiationError{std::move(detail), std::nullopt, failure}};
  }
  static DataPathError connection_not_found(std::uint64_t conn) {
    return DataPathError{ConnectionNotFound{conn}};
  }
  /// take_message gives back the message of a MessageProcessingError (nullopt otherwise).
  std::optional<proto::Message> take_message();
};

/// ack_error_text is the text a subscription acknowledgement carries for `e`: its display text,
/// and for RemoteSubscriptionAckError also the detail the peer sent (its display text alone
/// would lose it).
std::string ack_error_text(const DataPathError& e);
/// ack_detail is what a remote acknowledgement error said (its detail), or the display text of
/// any other error: the payload a wrapping RemoteSubscriptionAckError carries.
std::string ack_detail(const DataPathError& e);

template <class T>
using DataPathResult = std::expected<T, DataPathError>;

/// The texts the strict header-MAC rules fail with.
inline constexpr std::string_view kStrictMacNotInstalled =
    "strict header MAC required but link HMAC session is not installed";
inline constexpr std::string_view kEmptyHmacStrict =
    "empty HMAC is not allowed in strict verification mode";

}  // namespace parlanx::fabric::datapath
