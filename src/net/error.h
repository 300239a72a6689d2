#pragma once
// NetError: the one error type of the network layer. Failures are told apart by kind (TCP, TLS,
// HTTP/2, HTTP, timeout, settings), and an operating-system failure keeps its error code, so a
// caller can tell a broken pipe from a reset connection.
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace parlanx::net {

struct NetError {
  /// A TCP-level failure: resolving, connecting, binding, reading or writing a socket.
  struct Tcp {
    std::string op;  // "connect", "bind", "read", "write", ...
    std::error_code code;
  };
  /// A TLS failure: settings the library refuses, a handshake or certificate failure.
  struct Tls {
    std::string detail;
    /// The handshake failed because the peer lacks what enforce_pqc requires (the
    /// X25519MLKEM768 group, or TLS 1.3): asking again cannot help.
    bool pqc_refused = false;
  };
  /// An HTTP/2 protocol failure, or a peer that does not speak HTTP/2.
  struct Http2 {
    std::string detail;
  };
  /// An HTTP/1.1 failure: a malformed message, or an unexpected answer.
  struct Http {
    std::string detail;
  };
  /// An operation that did not finish within its time limit ("connect", "tls handshake", ...).
  struct Timeout {
    std::string what;
  };
  /// A setting that cannot be used (a bad address, an unknown TLS group, ...).
  struct Config {
    std::string detail;
  };
  /// The connection was closed (by either side) before the operation finished.
  struct Closed {
    std::string detail;
  };
  /// A CONNECT tunnel through a proxy failed; `cause` is the failure underneath, if any.
  struct Tunnel {
    std::string detail;
    std::string cause;
  };

  std::variant<Tcp, Tls, Http2, Http, Timeout, Config, Closed, Tunnel> kind;

  std::string text() const;
  /// cause_chain lists the wrapped failure of a Tunnel error.
  std::vector<std::string> cause_chain() const;

  bool is_tcp() const { return std::holds_alternative<Tcp>(kind); }
  bool is_tls() const { return std::holds_alternative<Tls>(kind); }
  bool is_http2() const { return std::holds_alternative<Http2>(kind); }
  bool is_timeout() const { return std::holds_alternative<Timeout>(kind); }
  /// pqc_refused tells a TLS failure for want of what enforce_pqc requires.
  bool pqc_refused() const {
    const auto* t = std::get_if<Tls>(&kind);
    return t != nullptr && t->pqc_refused;
  }
  /// os_error is the operating-system error kept by a TCP failure; empty otherwise.
  std::error_code os_error() const;

  static NetError tcp(std::string op, std::error_code code) { return {Tcp{std::move(op), code}}; }
  static NetError tls(std::string detail) { return {Tls{std::move(detail)}}; }
  static NetError tls_pqc_refused(std::string detail) { return {Tls{std::move(detail), true}}; }
  static NetError http2(std::string detail) { return {Http2{std::move(detail)}}; }
  static NetError http(std::string detail) { return {Http{std::move(detail)}}; }
  static NetError timeout(std::string what) { return {Timeout{std::move(what)}}; }
  static NetError config(std::string detail) { return {Config{std::move(detail)}}; }
  static NetError closed(std::string detail) { return {Closed{std::move(detail)}}; }
  static NetError tunnel(std::string detail, std::string cause = {}) {
    return {Tunnel{std::move(detail), std::move(cause)}};
  }
};

/// openssl_error_text drains the calling thread's OpenSSL error queue into one line ("" when
/// empty), each error followed by its detail in brackets when it has one.
std::string openssl_error_text();

}  // namespace parlanx::net
