#pragma once
// WsError: the one error type of the WebSocket layer: the opening handshakes of both sides, the
// framing, and the byte stream underneath. Texts live in error.cc.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/error.h"

namespace parlanx::net::ws {

/// The ways a peer can break RFC 6455. Each has its close code and its text in error.cc.
enum class Violation : std::uint8_t {
  ReservedBits,         // a reserved bit set (no extension is ever agreed)
  ReservedOpcode,       // opcode 3-7 or 11-15
  UnmaskedFromClient,   // a server got an unmasked frame
  MaskedFromServer,     // a client got a masked frame
  FragmentedControl,    // a control frame without FIN
  ControlTooLong,       // a control payload over 125 bytes
  LoneContinuation,     // a continuation frame with no message to continue
  MessageInterrupted,   // a new text or binary frame inside a fragmented message
  LengthNotShortest,    // an extended length that fits a shorter form
  LengthTopBit,         // a 64-bit length with its most significant bit set
  MessageTooBig,        // a message over the size limit (1009)
  TextNotUtf8,          // a text message that is not UTF-8 (1007)
  CloseOneByte,         // a close payload of one byte
  CloseCodeNotAllowed,  // a close code that may not be sent
  CloseReasonNotUtf8,   // a close reason that is not UTF-8 (1007)
};

struct WsError {
  /// The byte stream failed while reading or writing.
  struct Io {
    NetError cause;
  };
  /// The peer broke RFC 6455 (a malformed or forbidden frame, a message over the size limit,
  /// a text message that is not UTF-8). The connection is failed with `close_code`. `opcode`
  /// is the frame's, and `value` the number the violation names (a length, a limit, a code).
  struct Protocol {
    Violation violation;
    std::uint16_t close_code;
    std::uint8_t opcode = 0;
    std::uint64_t value = 0;
    std::string detail() const;
  };
  /// The peer sent a close frame: the closing handshake. `code` is absent when the frame
  /// carried no status code.
  struct PeerClosed {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  /// The byte stream ended without a close frame.
  struct EndOfStream {};
  /// This side has ended the connection (a close frame was sent, or it was aborted), so
  /// nothing more can be sent or read.
  struct Closed {};
  /// A caller's value that cannot go on the wire (a header value with a line break, a control
  /// payload over 125 bytes, a close code that may not be sent).
  struct InvalidArgument {
    std::string detail;
  };
  /// The server answered the upgrade request with a status other than 101.
  struct HandshakeStatus {
    int status;
  };
  /// The 101 answer has no Sec-WebSocket-Accept header.
  struct MissingAcceptHeader {};
  /// The 101 answer's Sec-WebSocket-Accept does not belong to the key that was sent.
  struct AcceptMismatch {};
  /// An HTTP head (or a body before an upgrade) that cannot be read. `status` is the answer a
  /// server gives for it: 400, 413 (body too large) or 431 (head too large).
  struct BadHttp {
    int status;
    std::string detail;
  };
  /// The server answered the upgrade request with `status` and the client asked for the
  /// connection to end with it.
  struct Refused {
    int status;
  };
  /// An operation did not finish within its time limit.
  struct Timeout {
    std::string what;
  };

  std::variant<Io, Protocol, PeerClosed, EndOfStream, Closed, InvalidArgument, HandshakeStatus,
               MissingAcceptHeader, AcceptMismatch, BadHttp, Refused, Timeout>
      kind;

  std::string text() const;
  /// causes lists the wrapped byte-stream failure of an Io error.
  std::vector<std::string> causes() const;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  /// is_closed tells the ends of a connection that are no failure: the peer's close frame, the
  /// stream's end, or this side having closed it.
  bool is_closed() const { return is<PeerClosed>() || is<EndOfStream>() || is<Closed>(); }

  static WsError io(NetError cause) { return {Io{std::move(cause)}}; }
  /// protocol is a Protocol error with the close code that belongs to `violation`.
  static WsError protocol(Violation violation, std::uint8_t opcode = 0, std::uint64_t value = 0);
  static WsError invalid(std::string detail) { return {InvalidArgument{std::move(detail)}}; }
  static WsError bad_http(int status, std::string detail) {
    return {BadHttp{status, std::move(detail)}};
  }
};

template <class T>
using WsResult = std::expected<T, WsError>;

/// status_text is a status code, a blank and its standard reason phrase ("404 Not Found"), or
/// the code and "<unknown status code>" for a code without one.
std::string status_text(int status);
/// reason_phrase is the standard reason phrase of `status`, "" when it has none.
std::string_view reason_phrase(int status);

}  // namespace parlanx::net::ws
