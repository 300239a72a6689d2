/*
 * Turns the WebSocket layer's errors into text and assigns close codes to protocol violations. A
 * violation first passes through the factory, which picks the close code and stores the opcode and
 * number beside it; wording is put together only when the text is asked for, from those stored
 * values. Numeric HTTP statuses go through one lookup table, so a failed handshake and a refused
 * upgrade describe the same status in the same words. The functions keep no state between calls.
 */
#include "net/ws/error.h"

namespace parlanx::net::ws {

std::string WsError::text() const {
  // One overload per alternative of the variant and no generic one, so an alternative added to
  // `kind` without a text here stops the build instead of yielding an empty message.
  struct Visitor {
    std::string operator()(const Io& e) const { return "websocket I/O error: " + e.cause.text(); }
    std::string operator()(const Protocol& e) const {
      // The text is built from the violation, but leaves out the close code; a caller that wants
      // to report it reads `close_code` itself.
      return "websocket protocol error: " + e.detail();
    }
    std::string operator()(const PeerClosed& e) const {
      // A close frame without a status code cannot carry a reason either, since the code comes
      // first in its payload, so the reason is not looked at here.
      if (!e.code) return "websocket closed by peer";
      std::string out = "websocket closed by peer with code " + std::to_string(*e.code);
      // The brackets appear only when there is something to put in them: code 1001 with the reason
      // "bye" ends in "with code 1001 (bye)", and without a reason in "with code 1001".
      if (!e.reason.empty()) out += " (" + e.reason + ")";
      return out;
    }
    std::string operator()(const EndOfStream&) const {
      return "websocket connection ended without a close frame";
    }
    std::string operator()(const Closed&) const { return "websocket connection already closed"; }
    std::string operator()(const InvalidArgument& e) const {
      return "invalid websocket argument: " + e.detail;
    }
    std::string operator()(const HandshakeStatus& e) const {
      // The phrase is looked up from the number, not taken from the server's answer: 404 gives
      // "404 Not Found" whatever the server wrote on its status line.
      return "websocket handshake returned non-101 status: " + status_text(e.status);
    }
    std::string operator()(const MissingAcceptHeader&) const {
      return "websocket handshake response missing Sec-WebSocket-Accept header";
    }
    std::string operator()(const AcceptMismatch&) const {
      return "websocket handshake response Sec-WebSocket-Accept did not match the sent key";
    }
    std::string operator()(const BadHttp& e) const { return "malformed HTTP message: " + e.detail; }
    std::string operator()(const Refused& e) const {
      return "websocket upgrade refused with status " + status_text(e.status);
    }
    // `what` is the start of the sentence, so it must name the operation in a form that reads well
    // before "timed out".
    std::string operator()(const Timeout& e) const { return e.what + " timed out"; }
  };
  return std::visit(Visitor{}, kind);
}

namespace {

// Gives the name used inside violation texts. A number without a name still yields something
// readable, so 0x3 becomes "opcode 3".
std::string opcode_name(std::uint8_t op) {
  switch (op) {
    case 0x0:
      return "continuation";
    case 0x1:
      return "text";
    case 0x2:
      return "binary";
    case 0x8:
      return "close";
    case 0x9:
      return "ping";
    case 0xA:
      return "pong";
    default:
      return "opcode " + std::to_string(op);
  }
}

}  // namespace

WsError WsError::protocol(Violation violation, std::uint8_t opcode, std::uint64_t value) {
  // 1002, protocol error, covers the framing violations; only the size limit and the two UTF-8
  // checks below replace it. A new violation therefore gets 1002 unless it is added here.
  std::uint16_t code = 1002;
  if (violation == Violation::MessageTooBig) code = 1009;
  if (violation == Violation::TextNotUtf8 || violation == Violation::CloseReasonNotUtf8)
    code = 1007;
  // Aggregate initialisation: the values must follow the order in which Protocol declares its
  // fields.
  return {Protocol{violation, code, opcode, value}};
}

// Which of `opcode` and `value` matter depends on the violation; cases that use neither ignore
// what was stored. Whoever raises a violation must pass the number its text prints, or the message
// shows the default 0.
std::string WsError::Protocol::detail() const {
  switch (violation) {
    case Violation::ReservedBits:
      return "reserved bits set";
    case Violation::ReservedOpcode:
      return "reserved opcode " + std::to_string(opcode);
    case Violation::UnmaskedFromClient:
      return "unmasked frame from a client";
    case Violation::MaskedFromServer:
      return "masked frame from a server";
    case Violation::FragmentedControl:
      return "fragmented " + opcode_name(opcode) + " frame";
    case Violation::ControlTooLong:
      // Here `value` is the length the frame declared: a ping of 130 bytes reads "ping frame
      // payload of 130 bytes (at most 125)".
      return opcode_name(opcode) + " frame payload of " + std::to_string(value) +
             " bytes (at most 125)";
    case Violation::LoneContinuation:
      return "continuation frame outside a fragmented message";
    case Violation::MessageInterrupted:
      return "new " + opcode_name(opcode) + " frame inside a fragmented message";
    case Violation::LengthNotShortest:
      return "frame length not in its shortest form";
    case Violation::LengthTopBit:
      return "frame length with its most significant bit set";
    case Violation::MessageTooBig:
      // Here `value` is the configured limit, not the size of the message that exceeded it.
      return "message over the limit of " + std::to_string(value) + " bytes";
    case Violation::TextNotUtf8:
      return "text message is not valid UTF-8";
    case Violation::CloseOneByte:
      return "close frame with a one-byte payload";
    case Violation::CloseCodeNotAllowed:
      // Here `value` is the close code the peer sent, for example 1005.
      return "close code " + std::to_string(value) + " not allowed";
    case Violation::CloseReasonNotUtf8:
      return "close reason is not valid UTF-8";
  }
  // The switch has no default, which lets a compiler warn about an enumerator left out; this line
  // is reached only by a value that matches no case.
  return "unknown violation";
}

std::vector<std::string> WsError::cause_chain() const {
  if (const auto* io = std::get_if<Io>(&kind)) {
    std::vector<std::string> out{io->cause.text()};
    for (auto& c : io->cause.cause_chain()) out.push_back(std::move(c));
    return out;
  }
  return {};
}

// The views returned refer to string literals, so they stay valid for the whole run and callers
// may keep them without copying.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An empty view, not a null-like marker, is the sign of an unlisted code; status_text tests
      // for it with empty().
      return "";
  }
}

// Accepts any integer, listed or not: 599 gives "599 <unknown status code>", so the number is
// never lost from a message.
std::string status_text(int status) {
  std::string_view reason = reason_phrase(status);
  return std::to_string(status) + " " +
         (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

}  // namespace parlanx::net::ws
