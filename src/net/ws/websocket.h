#pragma once
// WebSocket: one RFC 6455 connection over an upgraded byte stream (TCP, TLS, a tunnel), in the
// client or the server role.
//
// Reading is the caller's coroutine: read() yields whole messages and answers the peer's pings
// and close frame itself. Writing belongs to one write loop per connection, started with the
// object on the stream's executor: send(), ping() and close() queue frames for it, and the
// automatic replies of read() go ahead of queued messages. When the context runs on several
// threads, give the stream a strand as its executor.
//
//   auto ws = ...;                                   // from client_upgrade / server_upgrade
//   co_await ws.send_binary(bytes);
//   auto m = co_await ws.read();                     // a Message, or why the connection ended
//   co_await ws.close(close_code::kNormal);          // then read() until PeerClosed
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/stream.h"
#include "net/ws/error.h"
#include "net/ws/frame.h"
#include "rt/clock.h"

namespace parlanx::rt {
class JoinSet;
}

namespace parlanx::net::ws {

struct Settings {
  /// The largest message accepted from the peer (after reassembly); a longer one fails the
  /// connection with close code 1009 before its payload is stored.
  std::size_t max_message_size = kDefaultMaxMessageSize;
  /// The largest first message accepted from the peer (0: max_message_size), refused as a
  /// longer message is. A server whose clients open with a short greeting keeps a client it
  /// knows nothing of yet from making it store more.
  std::size_t max_first_message_size = 0;
  /// Kept until the first message has been read whole, or the socket is gone: a server's hold
  /// on a place for a connection that has not said who it is yet.
  std::shared_ptr<void> until_first_message;
  /// Frames waiting for the write loop; send() waits while this many are queued.
  std::size_t send_queue = 128;
  /// Automatic pongs waiting for the write loop; pings beyond these go unanswered.
  std::size_t max_pending_pongs = 8;
  /// The most bytes asked of the stream by one read.
  std::size_t read_chunk = 64 * 1024;
  /// How long the closing handshake may take: after this side's close frame, the wait for the
  /// peer's; after a close that fails the connection, the reading and dropping of what the peer
  /// still sends (so that closing does not reset the connection before the peer has read the
  /// close frame).
  rt::Duration close_timeout = std::chrono::seconds(5);
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
};

enum class MessageType { Text, Binary };

struct Message {
  MessageType type = MessageType::Binary;
  std::string data;
};

class WebSocket {
 public:
  /// Takes over `stream`, whose handshake is done; `buffered` holds bytes already read past the
  /// handshake (the first frames). Starts the write loop.
  WebSocket(std::unique_ptr<ByteStream> stream, Role role, Settings settings = {},
            std::string buffered = {});
  /// Aborts what still runs (see abort()), the write loop included.
  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;

  Role role() const;
  /// peer_address is the stream's remote end ("ip:port"), "" when unknown.
  const std::string& peer_address() const;

  /// read yields the next text or binary message, fragments joined. Pings are answered with
  /// pongs and pongs are dropped. The peer's close frame is answered (its code echoed, unless
  /// this side has sent its own close) and read yields PeerClosed; the end of the stream yields
  /// EndOfStream; a frame that breaks the protocol makes this side send a close frame with the
  /// matching code (1002, 1007, 1009) and yields Protocol. After any of these, read yields the
  /// same error again. One read at a time. A cancelled read (Asio per-operation cancellation,
  /// as rt::select does to the branches that lose) throws operation_aborted and loses nothing:
  /// the next read goes on where it stopped.
  boost::asio::awaitable<WsResult<Message>> read();

  /// send queues `data` as one message in one frame (masked in the client role), waiting while
  /// the send queue is full. Fails with Closed once a close frame has been queued, or with the
  /// failure that stopped the write loop.
  boost::asio::awaitable<WsResult<void>> send(MessageType type, std::string data);
  boost::asio::awaitable<WsResult<void>> send_binary(std::string data);
  boost::asio::awaitable<WsResult<void>> send_text(std::string data);
  /// ping queues a ping frame; its payload is at most 125 bytes.
  boost::asio::awaitable<WsResult<void>> ping(std::string payload = {});

  /// close queues a close frame with `code` and `reason` behind the queued messages; nothing
  /// can be sent after it. `code` must be one that may be sent and `reason` UTF-8 of at most
  /// 123 bytes. The closing handshake ends when read() yields PeerClosed (or the stream ends):
  /// then the write loop shuts the stream down.
  boost::asio::awaitable<WsResult<void>> close(std::uint16_t code = close_code::kNormal,
                                               std::string reason = {});

  /// finished completes once the write loop has ended: after the closing handshake (or its
  /// close_timeout), a write failure or abort(). Dropping the socket before then may reset the
  /// connection before the peer has read the close frame.
  boost::asio::awaitable<void> finished();

  /// abort drops the connection at once: no close frame, queued frames are dropped, the stream
  /// is closed on its executor, and pending operations end with Closed or an I/O error.
  void abort();
  /// reset is abort() that also resets the stream (ByteStream::reset): the peer learns of the
  /// end at once, not after what the kernel still held for it.
  void reset();
  /// bytes_acknowledged: what the peer's TCP has acknowledged of the connection so far (see
  /// ByteStream::bytes_acknowledged); any thread.
  std::optional<std::uint64_t> bytes_acknowledged() const;

  struct Core;

 private:
  struct Reader;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<rt::JoinSet> tasks_;  // the write loop, stopped when the socket goes
};

}  // namespace parlanx::net::ws
