#pragma once
// ByteStream: a connected byte stream (TCP, TLS over any stream, a tunnel), the one shape that
// connectors yield, acceptors hand out and the HTTP/2 and HTTP/1.1 layers run over.
//
// A stream is used from its executor only, by at most one reader and one writer at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace parlanx::net {

/// What a TLS session tells about its peer once the handshake is done.
struct TlsPeerInfo {
  std::string version;               // "TLSv1.3"
  std::string alpn;                  // the agreed application protocol, "" without ALPN
  std::string group;                 // the key-exchange group, as negotiated_group() names it
  std::string server_name;           // the name the client asked for (SNI), "" when none
  std::string peer_certificate_der;  // the peer's certificate (DER), "" when it sent none
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual boost::asio::any_io_executor executor() const = 0;

  /// read_some reads at least one byte into `out`. At end of stream or on failure it returns 0
  /// and sets `ec` (boost's eof maps to std's end of file as "End of file").
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                                        std::error_code& ec) = 0;
  /// wait_readable returns once read_some would not wait: bytes have come, or the end, or a
  /// failure (which read_some then reports). It takes no bytes, so that a reader holds no buffer
  /// while its peer is silent. A stream that cannot tell (waits_readable() false) returns at once.
  virtual boost::asio::awaitable<void> wait_readable();
  /// waits_readable tells whether wait_readable waits for the peer (else it returns at once).
  virtual bool waits_readable() const { return false; }
  /// write_all writes every byte of `in`, or sets `ec`.
  virtual boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> in,
                                                 std::error_code& ec) = 0;
  /// write_gather writes every byte of `pieces`, in order, as write_all of their concatenation
  /// would (the same bytes on the wire), or sets `ec`. A stream may send them with fewer system
  /// calls than one write_all each; this default writes them as one buffer.
  virtual boost::asio::awaitable<void> write_gather(
      std::span<const std::span<const std::uint8_t>> pieces, std::error_code& ec);
  /// shutdown ends the sending side politely (TLS close_notify, then a TCP half-close).
  virtual boost::asio::awaitable<void> shutdown() = 0;
  /// close drops the connection at once; pending operations complete with an error.
  virtual void close() = 0;
  /// reset is close() that also discards what the kernel still holds to send (TCP: a reset),
  /// so that the peer learns of the end at once, not after what was queued before it.
  virtual void reset() { close(); }

  /// negotiated_alpn is the application protocol that TLS agreed on ("" without TLS or ALPN).
  virtual std::string negotiated_alpn() const { return {}; }
  /// negotiated_group is the key-exchange group TLS agreed on, by its registry name
  /// ("X25519MLKEM768", "x25519", "secp256r1", ...; "" without TLS).
  virtual std::string negotiated_group() const { return {}; }
  /// tls_peer describes the TLS session of this stream (the outermost one); nullopt without TLS.
  virtual std::optional<TlsPeerInfo> tls_peer() const { return std::nullopt; }
  /// peer_address is the remote end as "ip:port" ("[ip]:port" for IPv6), "" when unknown.
  virtual std::string peer_address() const = 0;
  /// bytes_acknowledged: how many bytes of this stream the peer's TCP has acknowledged so far
  /// (what it took into its own buffers); nullopt when the stream cannot tell. It moves while
  /// the peer reads, however much the kernel holds for it on this side. Callable from any
  /// thread; after close() it may tell nothing, or a number that means nothing.
  virtual std::optional<std::uint64_t> bytes_acknowledged() const { return std::nullopt; }
};

/// is_eof tells whether `ec` is the end-of-stream condition of a read.
bool is_eof(const std::error_code& ec);

}  // namespace parlanx::net
